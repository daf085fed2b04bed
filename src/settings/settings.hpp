#pragma once
// User settings: ordinary rows of the settings table, and the three cloud API
// keys, which live only in the keychain. The page sees a has-key flag and a
// hint, never a key.
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "db/sqlite.hpp"
#include "secrets/keychain.hpp"

namespace settings {

// Defaults of the local-engine settings while no row is stored: the
// environment variable's value unchanged when set, else the built-in value.
std::string default_ollama_url();   // OLLAMA_URL, else http://127.0.0.1:11434
std::string default_embed_model();  // BREVANTO_EMBED_MODEL, else nomic-embed-text
std::string default_gen_model();    // BREVANTO_GEN_MODEL, else qwen3:8b

struct AppSettings {
  std::string ollama_url;
  std::string gen_model;
  std::string embed_model;
  bool cloud_enabled = false;
  std::string cloud_provider;
  std::string claude_model;
  std::string openai_model;
  std::string google_model;
  bool has_claude_key = false;
  std::string claude_key_hint;
  bool has_openai_key = false;
  std::string openai_key_hint;
  bool has_google_key = false;
  std::string google_key_hint;
  bool has_logo = false;
  std::optional<std::string> logo_filename;
  std::optional<std::string> logo_reset_at;
  std::string version;  // the program's version, for the settings view's footer
  // The languages scanned pages are read in, as Tesseract codes, in order.
  std::vector<std::string> ocr_languages;
};

struct SaveSettingsInput {
  std::string ollama_url;
  std::string gen_model;
  std::string embed_model;
  bool cloud_enabled = false;
  std::string cloud_provider;
  std::string claude_model;
  std::string openai_model;
  std::string google_model;
  std::optional<std::string> claude_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> google_api_key;
  // Absent: keep the stored list. The caller checks that each is installed.
  std::optional<std::vector<std::string>> ocr_languages;
};

// The recognition languages while none are chosen.
inline constexpr const char* kDefaultOcrLanguage = "eng";

inline constexpr const char* kDefaultCloudProvider = "anthropic";
inline constexpr const char* kDefaultClaudeModel = "claude-opus-4-8";
inline constexpr const char* kDefaultOpenaiModel = "gpt-5";
inline constexpr const char* kDefaultGoogleModel = "gemini-2.5-pro";

base::Json to_json(const AppSettings& s);

// "…" and the last four characters for a key longer than three characters.
std::string key_hint(const std::string& key);

// Reads every setting with its default; never fails. The key flags and hints
// stay unset: a command that needs a key reads that one key itself.
AppSettings read_settings(const db::Connection& conn);

// read_settings plus the three has-key flags and hints from `keychain`, for the page.
AppSettings read_settings_for_page(const db::Connection& conn, secrets::Keychain& keychain);
// The embedding model setting with its default, as read_settings has it,
// without reading anything else (the keychain least of all).
std::string embed_model(const db::Connection& conn);

// Absent: nothing. Empty: remove the item. Otherwise store the trimmed value.
base::Status apply_secret(secrets::Keychain& keychain, const std::string& account,
                          const std::optional<std::string>& value);

// The body of "save_settings"; the caller holds the Db lock throughout. The
// rows are written in one transaction, then the keys into `keychain`.
base::Result<AppSettings> save_settings(const db::Connection& conn, secrets::Keychain& keychain,
                                        const SaveSettingsInput& input);

}  // namespace settings
