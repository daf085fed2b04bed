/*
 * Keeps items in a map guarded by one mutex that every call takes. find records each account asked
 * for before it checks refusal, so reads() also lists refused lookups. peek skips both the record
 * and the refusal.
 */
#include "secrets/keychain.hpp"

namespace secrets {
namespace {
constexpr const char* kRefused = "access to the keychain was refused";
// Refusal reports Unavailable, the kind a locked or absent keychain gives, rather than Failed.
KeychainError refused() { return {KeychainError::Kind::Unavailable, kRefused}; }
}  // namespace

base::Result<std::optional<std::string>> MemoryKeychain::find(const std::string& account) {
  std::lock_guard<std::mutex> l(mutex_);
  reads_.push_back(account);
  if (refuse_) return base::fail(kRefused);
  auto it = items_.find(account);
  // A missing account is an empty optional, not an error.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

KeychainResult<void> MemoryKeychain::store(const std::string& account, const std::string& value) {
  std::lock_guard<std::mutex> l(mutex_);
  if (refuse_) return std::unexpected(refused());
  items_[account] = value;
  return {};
}

KeychainResult<void> MemoryKeychain::remove(const std::string& account) {
  std::lock_guard<std::mutex> l(mutex_);
  if (refuse_) return std::unexpected(refused());
  // Erasing an absent key does nothing, so removing a missing item succeeds.
  items_.erase(account);
  return {};
}

void MemoryKeychain::set_refusing(bool refuse) {
  std::lock_guard<std::mutex> l(mutex_);
  refuse_ = refuse;
}

std::optional<std::string> MemoryKeychain::peek(const std::string& account) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryKeychain::reads() const {
  std::lock_guard<std::mutex> l(mutex_);
  return reads_;
}

}  // namespace secrets
