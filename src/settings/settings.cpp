/*
 * Builds the settings the page shows from settings-table rows, environment defaults and the
 * keychain, and saves them back. read_settings gives each row its default and splits the stored
 * OCR language list. read_settings_for_page adds whether each cloud key exists and a short hint of
 * it. save_settings normalizes the provider, trims text fields, writes the rows in one
 * transaction, applies each key with apply_secret, then answers with a fresh read of the page's
 * view.
 */
#include "settings/settings.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "base/version.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"

namespace settings {
namespace {

// The value unchanged when the variable is set to valid UTF-8, else nullopt.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable, or one that is not valid UTF-8, lets the caller fall back to its built-in
  // default.
  if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string trim(const std::string& s) { return std::string(base::trim(s)); }

std::string setting_or(const db::Connection& conn, const char* key, const std::string& fallback) {
  // A stored empty row is returned as is; only a missing row takes the fallback.
  return db::get_setting(conn, key).value_or(fallback);
}

// The environment is read only when no row is stored.
std::string setting_or_else(const db::Connection& conn, const char* key, std::string (*fallback)()) {
  auto v = db::get_setting(conn, key);
  return v ? *v : fallback();
}

// Any value but exactly "true", a missing row included, reads as false.
bool setting_true(const db::Connection& conn, const char* key) { return db::get_setting(conn, key) == "true"; }

}  // namespace

std::string default_ollama_url() { return env_text("OLLAMA_URL").value_or("http://127.0.0.1:11434"); }
std::string default_embed_model() { return env_text("BREVANTO_EMBED_MODEL").value_or("nomic-embed-text"); }
std::string default_gen_model() { return env_text("BREVANTO_GEN_MODEL").value_or("qwen3:8b"); }

std::string key_hint(const std::string& key) {
  // Count characters, not bytes, so a hint never splits a UTF-8 sequence.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // A byte whose top two bits are 10 continues a UTF-8 sequence; every other byte starts a
    // character.
    if ((static_cast<unsigned char>(key[i]) & 0xc0) != 0x80) starts.push_back(i);
  }
  // A key of three characters or fewer gets no hint, so it is never shown whole.
  if (starts.size() <= 3) return "";
  // The fourth start from the end begins the last four characters: for "sk-abcd1234" (11
  // characters) that is index 7, giving "…1234".
  return "\u2026" + key.substr(starts[starts.size() - 4]);
}

base::Json to_json(const AppSettings& s) {
  using base::Json;
  Json j = Json::object();
  j["ollamaUrl"] = s.ollama_url;
  j["genModel"] = s.gen_model;
  j["embedModel"] = s.embed_model;
  j["cloudEnabled"] = s.cloud_enabled;
  j["cloudProvider"] = s.cloud_provider;
  j["claudeModel"] = s.claude_model;
  j["openaiModel"] = s.openai_model;
  j["googleModel"] = s.google_model;
  j["hasClaudeKey"] = s.has_claude_key;
  j["claudeKeyHint"] = s.claude_key_hint;
  j["hasOpenaiKey"] = s.has_openai_key;
  j["openaiKeyHint"] = s.openai_key_hint;
  j["hasGoogleKey"] = s.has_google_key;
  j["googleKeyHint"] = s.google_key_hint;
  j["hasLogo"] = s.has_logo;
  j["logoFilename"] = s.logo_filename ? Json(*s.logo_filename) : Json(nullptr);
  j["logoResetAt"] = s.logo_reset_at ? Json(*s.logo_reset_at) : Json(nullptr);
  j["version"] = s.version;
  j["ocrLanguages"] = s.ocr_languages;
  return j;
}

AppSettings read_settings(const db::Connection& conn) {
  AppSettings s;
  s.ollama_url = setting_or_else(conn, "ollama_url", default_ollama_url);
  s.gen_model = setting_or_else(conn, "gen_model", default_gen_model);
  s.embed_model = embed_model(conn);
  s.cloud_enabled = setting_true(conn, "cloud_enabled");
  s.cloud_provider = setting_or(conn, "cloud_provider", kDefaultCloudProvider);
  s.claude_model = setting_or(conn, "claude_model", kDefaultClaudeModel);
  s.openai_model = setting_or(conn, "openai_model", kDefaultOpenaiModel);
  s.google_model = setting_or(conn, "google_model", kDefaultGoogleModel);

  s.has_logo = setting_true(conn, "has_logo");
  s.logo_filename = db::get_setting(conn, "logo_filename");
  s.logo_reset_at = db::get_setting(conn, "logo_reset_at");
  s.version = std::string(base::program_version());
  // Stored as the codes joined by "+", as the reader takes them.
  const std::string languages = setting_or(conn, "ocr_languages", kDefaultOcrLanguage);
  for (std::string_view rest = languages; !rest.empty();) {
    // find gives npos when no '+' remains, so the min makes the last code run to the end.
    const std::size_t plus = std::min(rest.find('+'), rest.size());
    // Empty codes, as in "eng++deu" or after a leading '+', are skipped.
    if (plus > 0) s.ocr_languages.emplace_back(rest.substr(0, plus));
    // Steps past the code and its '+', clamped to the view: "eng+deu" yields "eng", leaves "deu",
    // then yields that and empties.
    rest.remove_prefix(std::min(plus + 1, rest.size()));
  }
  // An empty row, or one of only '+' signs, still yields the default language.
  if (s.ocr_languages.empty()) s.ocr_languages.emplace_back(kDefaultOcrLanguage);
  return s;
}

AppSettings read_settings_for_page(const db::Connection& conn, secrets::Keychain& keychain) {
  AppSettings s = read_settings(conn);
  const struct {
    const char* account;
    bool& has_key;
    std::string& hint;
  } keys[] = {{secrets::kClaudeAccount, s.has_claude_key, s.claude_key_hint},
              {secrets::kOpenaiAccount, s.has_openai_key, s.openai_key_hint},
              {secrets::kGoogleAccount, s.has_google_key, s.google_key_hint}};
  for (const auto& k : keys) {
    const auto key = secrets::get(keychain, k.account);
    // A failed keychain read shows as no key, since secrets::get folds failure into absence.
    k.has_key = key.has_value();
    k.hint = key ? key_hint(*key) : "";
  }
  return s;
}
std::string embed_model(const db::Connection& conn) { return setting_or_else(conn, "embed_model", default_embed_model); }

base::Status apply_secret(secrets::Keychain& keychain, const std::string& account,
                          const std::optional<std::string>& value) {
  if (!value) return {};
  if (value->empty()) return secrets::remove(keychain, account);
  // Trimming follows the emptiness check, so a key of only spaces is stored as an empty item,
  // which lookup reads as no item.
  return secrets::set(keychain, account, trim(*value));
}

base::Result<AppSettings> save_settings(const db::Connection& conn, secrets::Keychain& keychain,
                                        const SaveSettingsInput& in) {
  // Any other provider name, an empty one included, is saved as the default.
  const std::string provider =
      (in.cloud_provider == "anthropic" || in.cloud_provider == "openai" || in.cloud_provider == "google")
          ? in.cloud_provider
          : kDefaultCloudProvider;
  const std::pair<const char*, std::string> rows[] = {
      {"ollama_url", trim(in.ollama_url)},
      {"gen_model", trim(in.gen_model)},
      {"embed_model", trim(in.embed_model)},
      {"cloud_enabled", in.cloud_enabled ? "true" : "false"},
      {"cloud_provider", provider},
      {"claude_model", trim(in.claude_model)},
      {"openai_model", trim(in.openai_model)},
      {"google_model", trim(in.google_model)},
  };
  // The rows are saved together or not at all; the keychain, which has no
  // transactions, is written once they are.
  TRY(db::in_transaction(conn, [&]() -> base::Status {
    for (const auto& [key, value] : rows) TRY(db::set_setting(conn, key, value));
    // An absent or empty list leaves the stored row as it was.
    if (in.ocr_languages && !in.ocr_languages->empty()) {
      std::string joined;
      // Joins with '+' the way read_settings splits: {"eng","deu"} becomes "eng+deu".
      for (const std::string& code : *in.ocr_languages) joined += (joined.empty() ? "" : "+") + code;
      TRY(db::set_setting(conn, "ocr_languages", joined));
    }
    return {};
  }));

  // A key that fails returns its error with the rows already committed and any earlier key already
  // written.
  TRY(apply_secret(keychain, secrets::kClaudeAccount, in.claude_api_key));
  TRY(apply_secret(keychain, secrets::kOpenaiAccount, in.openai_api_key));
  TRY(apply_secret(keychain, secrets::kGoogleAccount, in.google_api_key));
  // Rereads storage instead of echoing the input, so the page gets the trimmed values and
  // normalized provider.
  return read_settings_for_page(conn, keychain);
}

}  // namespace settings
