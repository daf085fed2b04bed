#pragma once
// The system keychain seen as a store of text items addressed by account name
// under one fixed service. One implementation per platform, plus an in-memory
// one for unit tests.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace secrets {

inline constexpr const char* kService = "Brevanto";

// Why a write or a removal failed. secrets::set and secrets::remove word
// their sentence by the kind; the message is the keychain layer's own.
struct KeychainError {
  enum class Kind {
    Unavailable,  // the keychain could not be asked (no service, locked)
    Failed,       // it was asked and did not make the change
  };
  Kind kind;
  std::string message;
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's value, or nullopt when the keychain holds no such item. Every
  // other outcome is an error carrying the keychain layer's sentence: no
  // service to ask, or an item in a locked keychain whose unlocking was
  // dismissed or refused. Such an item is never reported as missing.
  virtual base::Result<std::optional<std::string>> find(const std::string& account) = 0;
  // Creates or overwrites the item.
  virtual KeychainResult<void> store(const std::string& account, const std::string& value) = 0;
  // Removing an item that does not exist succeeds.
  virtual KeychainResult<void> remove(const std::string& account) = 0;
};

// The platform's keychain (Secret Service on Linux, Security framework on macOS).
Keychain& system_keychain();

// Items kept in process memory. `refuse` makes every call fail as a locked or
// missing keychain would.
class MemoryKeychain final : public Keychain {
 public:
  base::Result<std::optional<std::string>> find(const std::string& account) override;
  KeychainResult<void> store(const std::string& account, const std::string& value) override;
  KeychainResult<void> remove(const std::string& account) override;

  void set_refusing(bool refuse);
  std::optional<std::string> peek(const std::string& account) const;
  // The accounts find() was asked for, in order (peek() does not count).
  std::vector<std::string> reads() const;

 private:
  mutable std::mutex mutex_;                   // guards items_, refuse_ and reads_
  std::map<std::string, std::string> items_;
  bool refuse_ = false;
  std::vector<std::string> reads_;
};

}  // namespace secrets
