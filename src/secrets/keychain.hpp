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

struct KeychainError {
  enum class Kind { Unavailable, Failed };
  Kind kind;
  std::string message;  // the keychain layer's own words
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // nullopt when no item exists; an error when the keychain could not be asked.
  virtual KeychainResult<std::optional<std::string>> find(const std::string& account) = 0;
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
  KeychainResult<std::optional<std::string>> find(const std::string& account) override;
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
