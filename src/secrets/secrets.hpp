#pragma once
// The program's only door to the keychain: the database key and the three
// cloud API keys. Nothing here keeps state: every call is given the keychain
// it works on (the system's, or an in-memory one in tests).
#include <optional>
#include <string>

#include "base/result.hpp"
#include "db/sqlite.hpp"
#include "secrets/keychain.hpp"

namespace secrets {

inline constexpr const char* kDbKeyAccount = "db_encryption_key";
inline constexpr const char* kClaudeAccount = "claude_api_key";
inline constexpr const char* kOpenaiAccount = "openai_api_key";
inline constexpr const char* kGoogleAccount = "google_api_key";
// A restore's keys: the new database key until it has replaced the one above,
// and the replaced database's key until the next start.
inline constexpr const char* kDbKeyRestoringAccount = "db_encryption_key_restoring";
inline constexpr const char* kDbKeyPreRestoreAccount = "db_encryption_key_pre_restore";

// Absent when there is no item, when it is empty, and on any keychain failure.
std::optional<std::string> get(Keychain& keychain, const std::string& account);

// Tells "no item" (nullopt) from a failure ("Keychain unavailable: " + cause),
// a locked keychain whose unlock was dismissed or refused included. An empty
// item reads as nullopt.
base::Result<std::optional<std::string>> lookup(Keychain& keychain, const std::string& account);

base::Status set(Keychain& keychain, const std::string& account, const std::string& value);
// `delete` in the contract; a C++ keyword.
base::Status remove(Keychain& keychain, const std::string& account);

// Moves API keys that older versions kept in the settings table into the
// keychain; a row is deleted only once its key is safely stored.
void migrate(Keychain& keychain, const db::Connection& conn);

}  // namespace secrets
