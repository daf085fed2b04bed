/*
 * Routes every keychain read, write and removal through one process-wide Keychain: the one
 * installed by use_keychain, else the system's. lookup turns a failed find into "Keychain
 * unavailable: " plus its cause, and get folds that failure into absence too. set and remove word
 * their errors by kind. migrate moves the three API keys out of the settings table, deleting each
 * row only after its value is stored.
 */
#include "secrets/secrets.hpp"

#include <atomic>

#include "db/db.hpp"

namespace secrets {
namespace {

// Null until use_keychain runs, and while null every call falls back to system_keychain().
std::atomic<Keychain*> g_keychain{nullptr};

std::string unavailable(const std::string& message) { return "Keychain unavailable: " + message; }

}  // namespace

void use_keychain(Keychain& k) { g_keychain.store(&k); }

Keychain& keychain() {
  Keychain* k = g_keychain.load();
  return k != nullptr ? *k : system_keychain();
}

base::Result<std::optional<std::string>> lookup(const std::string& account) {
  auto found = keychain().find(account);
  if (!found) return base::fail(unavailable(found.error()));
  // No item and an empty item both come back as nullopt, never as an error.
  if (!*found || (*found)->empty()) return std::optional<std::string>();
  return *found;
}

std::optional<std::string> get(const std::string& account) {
  auto found = lookup(account);
  if (!found) return std::nullopt;
  return *found;
}

base::Status set(const std::string& account, const std::string& value) {
  auto stored = keychain().store(account, value);
  if (stored) return {};
  if (stored.error().kind == KeychainError::Kind::Unavailable) return base::fail(unavailable(stored.error().message));
  return base::fail("Could not save to the system keychain: " + stored.error().message);
}

base::Status remove(const std::string& account) {
  auto removed = keychain().remove(account);
  if (removed) return {};
  if (removed.error().kind == KeychainError::Kind::Unavailable) return base::fail(unavailable(removed.error().message));
  return base::fail("Could not remove from the system keychain: " + removed.error().message);
}

void migrate(const db::Connection& conn) {
  for (const char* account : {kClaudeAccount, kOpenaiAccount, kGoogleAccount}) {
    auto value = db::get_setting(conn, account);
    if (!value) continue;
    // An empty row holds no key, so it is dropped without touching the keychain.
    if (value->empty()) {
      // The old row is retried at the next start.
      base::discard(db::delete_setting(conn, account));
      continue;
    }
    // The old row is retried at the next start.
    if (set(account, *value)) base::discard(db::delete_setting(conn, account));
  }
}

}  // namespace secrets
