// Reading and saving the settings; the keychain holds the API keys.
#include <algorithm>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "rag/reader.hpp"
#include "settings/settings.hpp"

namespace app::commands {
using base::Json;
using base::Result;

namespace {

// English names of the languages a firm is likely to install; others show their code.
constexpr std::pair<std::string_view, std::string_view> kLanguageNames[] = {
    {"eng", "English"}, {"deu", "German"}, {"fra", "French"}, {"spa", "Spanish"}, {"ita", "Italian"},
    {"por", "Portuguese"}, {"nld", "Dutch"}, {"pol", "Polish"}, {"ces", "Czech"}, {"slk", "Slovak"},
    {"dan", "Danish"}, {"swe", "Swedish"}, {"nor", "Norwegian"}, {"fin", "Finnish"}, {"isl", "Icelandic"},
    {"rus", "Russian"}, {"ukr", "Ukrainian"}, {"ell", "Greek"}, {"tur", "Turkish"}, {"hun", "Hungarian"},
    {"ron", "Romanian"}, {"bul", "Bulgarian"}, {"hrv", "Croatian"}, {"srp", "Serbian"}, {"slv", "Slovenian"},
    {"lit", "Lithuanian"}, {"lav", "Latvian"}, {"est", "Estonian"}, {"gle", "Irish"}, {"cym", "Welsh"},
    {"cat", "Catalan"}, {"eus", "Basque"}, {"glg", "Galician"}, {"lat", "Latin"}, {"ara", "Arabic"},
    {"heb", "Hebrew"}, {"fas", "Persian"}, {"hin", "Hindi"}, {"ben", "Bengali"}, {"urd", "Urdu"},
    {"chi_sim", "Chinese (Simplified)"}, {"chi_tra", "Chinese (Traditional)"}, {"jpn", "Japanese"},
    {"kor", "Korean"}, {"vie", "Vietnamese"}, {"tha", "Thai"}, {"ind", "Indonesian"}, {"msa", "Malay"},
    {"deu_latf", "German (Fraktur)"},
};

// Scans the table in order. A code not in it comes back unchanged, so "xyz" is shown as "xyz".
std::string language_name(std::string_view code) {
  for (const auto& [c, name] : kLanguageNames) {
    if (c == code) return std::string(name);
  }
  return std::string(code);
}

}  // namespace

// Fails on an empty list, and otherwise on the first code not installed; duplicate codes pass.
// Only the error message passes the code through utf8_lossy.
base::Status check_ocr_languages(const std::vector<std::string>& codes) {
  if (codes.empty()) return base::fail("Choose at least one language to read scanned pages in.");
  // The installed list is fetched once and then searched for each code.
  const std::vector<std::string> installed = rag::installed_languages();
  for (const std::string& code : codes) {
    if (std::find(installed.begin(), installed.end(), code) == installed.end()) {
      return base::fail("The language \"" + base::utf8_lossy(code) +
                        "\" is not installed for reading scanned pages.");
    }
  }
  return {};
}

// Needs no context or arguments: it lists what is installed, with English names.
Result<Json> list_ocr_languages(Context&, const Args&) {
  std::vector<std::string> codes = rag::installed_languages();
  // English first, as the default; the others by name.
  std::stable_sort(codes.begin(), codes.end(), [](const std::string& a, const std::string& b) {
    // When exactly one of the two is "eng", that one sorts first; when neither is, they are
    // ordered by their English names, and codes missing from the table are ordered by the code
    // itself. For example, fra, deu, eng sorts to eng, fra (French), deu (German).
    if ((a == "eng") != (b == "eng")) return a == "eng";
    return language_name(a) < language_name(b);
  });
  Json out = Json::array();
  // Each entry pairs the code with its display name, which is the form check_ocr_languages later
  // expects back as codes.
  for (const std::string& code : codes) out.push_back(Json{{"code", code}, {"name", language_name(code)}});
  return out;
}

Result<Json> get_settings(Context& ctx, const Args&) {
  auto conn = TRY(lock_db(ctx));
  // The keychain is passed so that the page's view of the settings can take it into account, and
  // the Db lock is held throughout.
  return settings::to_json(settings::read_settings_for_page(*conn, ctx.state.keychain()));
}

Result<Json> save_settings(Context& ctx, const Args& args) {
  const auto [in] = TRY(read_save_settings_args(args));
  // The languages are checked only when the input carries a list, and before the lock is taken, so
  // a bad list fails without touching the database.
  if (in.ocr_languages) TRY(check_ocr_languages(*in.ocr_languages));

  // Held for the whole save, keychain calls included, so a save never
  // interleaves with other database commands.
  auto conn = TRY(lock_db(ctx));
  // Returns the settings as save_settings reports them after the save, converted to JSON for the
  // page.
  return settings::to_json(TRY(settings::save_settings(*conn, ctx.state.keychain(), in)));
}

Result<SaveSettingsArgs> read_save_settings_args(const Args& args) {
  // The settings must come as an "input" object. The eight model, URL and cloud fields are
  // required, while the three API keys and the language list may be absent and are then read as
  // empty optionals.
  Args input = TRY(args.object("input"));
  SaveSettingsArgs out;
  settings::SaveSettingsInput& in = out.input;
  in.ollama_url = TRY(input.text("ollamaUrl"));
  in.gen_model = TRY(input.text("genModel"));
  in.embed_model = TRY(input.text("embedModel"));
  in.cloud_enabled = TRY(input.boolean("cloudEnabled"));
  in.cloud_provider = TRY(input.text("cloudProvider"));
  in.claude_model = TRY(input.text("claudeModel"));
  in.openai_model = TRY(input.text("openaiModel"));
  in.google_model = TRY(input.text("googleModel"));
  in.claude_api_key = TRY(input.optional_text("claudeApiKey"));
  in.openai_api_key = TRY(input.optional_text("openaiApiKey"));
  in.google_api_key = TRY(input.optional_text("googleApiKey"));
  in.ocr_languages = TRY(input.optional_text_list("ocrLanguages"));
  return out;
}

}  // namespace app::commands
