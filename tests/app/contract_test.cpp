// The page ↔ core contract (contract/contract.json) held against the core: the
// route table, the argument keys each command reads, the shapes of real
// answers and event payloads, the defaults, sentences and file types the page
// relies on. The page checks its side against the same file (ui/src/contract.gen.ts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "base/poison_lock.hpp"
#include "db/db.hpp"
#include "engine/engine_fixtures.hpp"
#include "engine/process.hpp"
#include "export/pdf_probe.hpp"
#include "rag/extract.hpp"
#include "secrets/secrets.hpp"
#include "support/pdf.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;

// Parsed once, on first use, through a function-local static; if the file does not parse, the
// exception escapes to whichever test asked first.
const Json& contract() {
  static const Json parsed = [] {
    auto j = base::parse_json(read_file(fs::path(BREVANTO_SOURCE_DIR) / "contract" / "contract.json"));
    if (!j) throw std::runtime_error("contract/contract.json: " + j.error());
    return *j;
  }();
  return parsed;
}
// Maps each command name to its description, with the keys "mode", "readsFiles", "args" and
// "result" used below.
const Json& commands() { return contract().at("commands"); }

// ---- the description's types (its "about" says how they read) ---------------

struct Type {
  std::string base;
  bool list = false;
  bool nullable = false;
};
// A trailing "?" is removed before "[]", so "text[]?" reads as a nullable list of text. "text?[]"
// reads as a list whose base is "text?", which makes each element nullable instead.
Type parse_type(std::string t) {
  Type out;
  out.nullable = t.ends_with('?');
  if (out.nullable) t.pop_back();
  out.list = t.ends_with("[]");
  if (out.list) t.resize(t.size() - 2);
  out.base = std::move(t);
  return out;
}

// Empty when `value` is a `type` as the core writes it: records with exactly
// their keys in their order; else what is wrong, and where.
std::string shape_error(const std::string& type, const Json& value, const std::string& where) {
  const Type t = parse_type(type);
  // A nullable type accepts null before its list or record form is checked.
  if (t.nullable && value.is_null()) return {};
  if (t.list) {
    if (!value.is_array()) return where + ": expected a list, got " + value.dump();
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Elements are checked against the base type only, and their path grows by an index, as in
      // "list_documents[2].name".
      if (auto bad = shape_error(t.base, value[i], where + "[" + std::to_string(i) + "]"); !bad.empty()) return bad;
    }
    return {};
  }
  const auto fail = [&] { return where + ": expected " + type + ", got " + value.dump(); };
  // Primitive names are tried first, then enums, then records. A name that is none of these throws
  // from at() rather than returning an error sentence.
  if (t.base == "null") return value.is_null() ? "" : fail();
  if (t.base == "text" || t.base == "path") return value.is_string() ? "" : fail();
  if (t.base == "integer") return value.is_number_integer() ? "" : fail();
  if (t.base == "number") return value.is_number() ? "" : fail();
  if (t.base == "boolean") return value.is_boolean() ? "" : fail();
  if (const Json& enums = contract().at("enums"); enums.contains(t.base)) {
    const Json& values = enums.at(t.base);
    // Enum members are compared as JSON values, so the string "1" does not match a listed number
    // 1.
    return std::find(values.begin(), values.end(), value) != values.end() ? "" : fail();
  }
  const Json& shape = contract().at("records").at(t.base);
  if (!value.is_object()) return fail();
  std::vector<std::string> want, got;
  for (const auto& [key, _] : shape.items()) want.push_back(key);
  for (const auto& [key, _] : value.items()) got.push_back(key);
  // The two key lists are compared in the order items() yields them. A missing key, an extra key
  // or a key out of place reports both lists before any field is checked.
  if (want != got) return where + ": keys " + Json(got).dump() + ", described " + Json(want).dump();
  for (const auto& [key, field] : shape.items()) {
    if (auto bad = shape_error(field, value.at(key), where + "." + key); !bad.empty()) return bad;
  }
  return {};
}

// A value of the type that the core must take, and one of the wrong JSON kind.
Json sample(const std::string& type, const fs::path& dir) {
  // Builds the smallest valid value. Record types are looked up under "inputs", not "records", and
  // filled field by field; a list gets one element; nullable types still get a non-null value.
  // Paths point at a file that does not exist.
  const Type t = parse_type(type);
  Json one;
  if (t.base == "text") one = "x";
  else if (t.base == "path") one = (dir / "absent.txt").string();
  else if (t.base == "integer" || t.base == "number") one = 1;
  else if (t.base == "boolean") one = false;
  else {
    one = Json::object();
    for (const auto& [key, field] : contract().at("inputs").at(t.base).items()) one[key] = sample(field, dir);
  }
  return t.list ? Json::array({one}) : one;
}
// Scalar text or path gets the number 5; every other type gets the string "x", which is wrong for
// numbers, booleans, lists and records.
Json wrong_kind(const std::string& type) {
  const Type t = parse_type(type);
  if (!t.list && (t.base == "text" || t.base == "path")) return 5;
  return "x";
}

class Contract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::setup(state_, testing_support::test_environment(dir_.path(), keychain_)));
    // Events are collected under a mutex because task commands may emit them from other threads.
    router_ = std::make_unique<app::Router>(state_, app::EventSink{[this](std::string_view name, const Json& payload) {
      std::lock_guard<std::mutex> lock(events_mutex_);
      events_.emplace_back(std::string(name), payload);
    }});
  }
  void TearDown() override {
    router_.reset();
    engine::stop(*state_.engine_process());
  }
  // Each name is recorded so the shapes test can demand that every described command was called.
  base::Result<Json> call(const std::string& name, Json args) {
    called_.insert(name);
    return router_->call(name, std::move(args));
  }
  void set(const std::string& key, const std::string& value) {
    auto conn = state_.db()->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::set_setting(**conn, key, value));
  }
  // Calls and checks the answer against the command's described result.
  Json expect_answer(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    // A failed call yields JSON null, so callers that index into the answer see no value.
    if (!r) return nullptr;
    // The described result is a type string read with parse_type, such as a record name or a list
    // of one.
    EXPECT_EQ(shape_error(commands().at(name).at("result"), *r, name), "");
    return *r;
  }

  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  app::AppState state_;
  std::unique_ptr<app::Router> router_;
  std::set<std::string> called_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, Json>> events_;  // guarded by events_mutex_
};

// Checks both directions: every described command is in the table with its mode and readsFiles
// flag (false when not described), and every table entry is described.
TEST_F(Contract, RouteTableHoldsExactlyTheDescribedCommandsAndModes) {
  std::set<std::string> described;
  for (const auto& [name, command] : commands().items()) {
    described.insert(name);
    const app::Command* c = app::find_command(name);
    if (c == nullptr) {
      ADD_FAILURE() << "described command \"" << name << "\" is not in the route table";
      continue;
    }
    EXPECT_EQ(c->mode == app::Mode::Sync ? "sync" : "task", command.at("mode").get<std::string>()) << name;
    EXPECT_EQ(c->reads_files, command.value("readsFiles", false)) << name;
  }
  for (const auto& c : app::command_table()) {
    EXPECT_TRUE(described.contains(std::string(c.name))) << "\"" << c.name << "\" is missing from contract/contract.json";
  }
}

// Each command is called with its described arguments with one key left out
// or of the wrong kind, and with all of them: the first two must fail naming
// that key, the last must get past argument decoding. A key the core reads
// under another name, a key it does not read, or a type it reads differently
// all fail here.
TEST_F(Contract, EachCommandReadsTheDescribedArgumentKeys) {
  // Points the engine at a port with nothing listening, so calls that get past decoding reach no
  // engine.
  DeadPort dead(/*listening=*/false);
  set("ollama_url", dead.url());
  for (const auto& [name, command] : commands().items()) {
    const Json& described = command.at("args");
    // A command without arguments has nothing to leave out or spoil.
    if (described.empty()) continue;
    Json full = Json::object();
    for (const auto& [key, type] : described.items()) full[key] = sample(type, dir_.path());
    const std::string suffix = " for command \"" + name + "\"";

    // (argument, field of an input or "") and its type
    std::vector<std::tuple<std::string, std::string, std::string>> keys;
    // Holds each argument, and also each field of an argument whose type is an input record. For
    // example, an argument of an input type with fields a and b gives three entries.
    for (const auto& [key, type] : described.items()) {
      keys.emplace_back(key, "", type);
      const Json& inputs = contract().at("inputs");
      if (inputs.contains(parse_type(type).base)) {
        for (const auto& [field, ftype] : inputs.at(parse_type(type).base).items()) keys.emplace_back(key, field, ftype);
      }
    }
    for (const auto& [key, field, type] : keys) {
      const std::string named = field.empty() ? "argument \"" + key + "\""
                                              : "field \"" + field + "\" of argument \"" + key + "\"";
      // A reference into the full arguments, put back after the wrong-kind call so each later call
      // starts from the complete set.
      Json& slot = field.empty() ? full[key] : full[key][field];
      const Json kept = slot;
      slot = wrong_kind(type);
      auto r = call(name, full);
      EXPECT_FALSE(r) << name << ": " << named << " of the wrong kind was taken";
      if (!r) {
        EXPECT_TRUE(r.error().starts_with("invalid " + named + suffix)) << r.error();
      }
      slot = kept;

      // A nullable key is only checked for the wrong kind, not for being left out.
      if (parse_type(type).nullable) continue;
      // A copy, so that full keeps every key for the next entry and the final call.
      Json without = full;
      if (field.empty()) without.erase(key);
      else without[key].erase(field);
      r = call(name, without);
      EXPECT_FALSE(r) << name << ": taken without " << named;
      if (!r) {
        EXPECT_EQ(r.error(), "missing required " + named + suffix);
      }
    }
    auto r = call(name, full);
    // The full call may still fail for other reasons, such as the absent file or the dead engine.
    // Its error just must not name this command's arguments, as decoding errors do.
    if (!r) {
      EXPECT_EQ(r.error().find(suffix), std::string::npos) << "the described arguments were refused: " << r.error();
    }
  }
}

// Every command answers on a real application state, with the stand-in engine
// and a loopback release server, and every answer and event payload has its
// described shape.
TEST_F(Contract, RealAnswersAndEventsHaveTheDescribedShapes) {
  StandInEngine engine;
  set("ollama_url", engine.url());
  // A loopback release server serves an engine archive, and the environment's release is pointed
  // at it by the archive's SHA-256, so the engine setup commands can run.
  engine_testing::ReleaseServer release;
  const std::string archive = engine_testing::engine_archive(dir_.path() / "work");
  app::Environment env = state_.env();
  env.release = release.at(engine_testing::sha256_hex(dir_.path() / "work", archive));
  state_.set_environment(std::move(env));
  release.serve(engine_testing::archive_name(), {.body = archive});

  const fs::path text = dir_.path() / "brief.txt";
  std::ofstream(text) << "The indemnification cap is twelve months of fees. The carve-outs are uncapped.";
  const fs::path logo = dir_.path() / "logo.png";
  std::ofstream(logo, std::ios::binary) << pdf_probe::png(4, 4, 3, 200, 30, 30);

  // Later calls use the matter and document ids, so the order of these calls matters.
  const std::string matter = expect_answer("create_matter", {{"name", "M"}}).value("id", "");
  const Json imported = expect_answer("import_documents", {{"matterId", matter}, {"paths", {text.string()}}});
  ASSERT_EQ(imported.size(), 1u);
  const std::string doc = imported[0]["id"];
  EXPECT_GT(imported[0]["chunkCount"].get<int>(), 0) << "indexed with the stand-in engine";
  expect_answer("list_matters", Json::object());
  expect_answer("list_documents", {{"matterId", matter}});
  expect_answer("reindex_document", {{"documentId", doc}});
  EXPECT_EQ(expect_answer("get_document_view", {{"documentId", doc}, {"snippet", "twelve months"}})["mode"], "full");
  const Json asked = expect_answer("ask", {{"matterId", matter}, {"question", "What is the cap?"}, {"useCloud", false}});
  EXPECT_FALSE(asked["assistant"]["citations"].empty()) << asked.dump();
  EXPECT_EQ(expect_answer("list_messages", {{"matterId", matter}}).size(), 2u);
  // With the source file gone, the view falls back to the stored chunks.
  fs::remove(text);
  EXPECT_EQ(expect_answer("get_document_view", {{"documentId", doc}, {"snippet", nullptr}})["mode"], "chunks");

  const fs::path pdf = dir_.path() / "terms.pdf";
  std::ofstream(pdf, std::ios::binary) << testing_support::make_pdf({{.lines = {"The indemnification cap is twelve months."}},
                                                                     {.lines = {"Carve-outs are uncapped."}}});
  const Json pdf_doc = expect_answer("import_documents", {{"matterId", matter}, {"paths", {pdf.string()}}});
  ASSERT_EQ(pdf_doc.size(), 1u);
  const Json page = expect_answer("get_document_page", {{"documentId", pdf_doc[0]["id"]}, {"page", 2}, {"scale", 1.0},
                                                         {"ordinal", nullptr}, {"snippet", nullptr}});
  EXPECT_EQ(page["pageCount"], 2);
  // The import has already finished, so there is nothing to cancel.
  EXPECT_EQ(expect_answer("cancel_import", {{"documentId", pdf_doc[0]["id"]}}), false) << "its import has ended";
  const Json languages = expect_answer("list_ocr_languages", Json::object());
  ASSERT_FALSE(languages.empty());
  EXPECT_EQ(languages[0], (Json{{"code", "eng"}, {"name", "English"}})) << "installed by the setup, listed first";

  // The settings answer becomes the save input once the keys that are only reported are removed,
  // with an OpenAI key added.
  Json input = expect_answer("get_settings", Json::object());
  for (const char* flag : {"hasClaudeKey", "claudeKeyHint", "hasOpenaiKey", "openaiKeyHint", "hasGoogleKey",
                           "googleKeyHint", "hasLogo", "logoFilename", "logoResetAt", "version"}) {
    input.erase(flag);
  }
  input["openaiApiKey"] = "sk-test-1234";
  expect_answer("save_settings", {{"input", input}});
  EXPECT_EQ(expect_answer("set_logo", {{"path", logo.string()}})["hasLogo"], true);
  expect_answer("reset_logo", Json::object());
  expect_answer("test_ollama", Json::object());
  expect_answer("test_cloud", {{"provider", "anthropic"}, {"apiKey", nullptr}});
  expect_answer("export_matter_pdf", {{"matterId", matter}, {"destPath", (dir_.path() / "report.pdf").string()}});
  EXPECT_EQ(expect_answer("get_engine_status", Json::object()), "alreadyRunning");
  expect_answer("pull_required_models", Json::object());
  expect_answer("run_engine_setup", Json::object());
  const fs::path backups = dir_.path() / "backups";
  fs::create_directories(backups);
  const std::string backup = (backups / "firm.brevanto-backup").string();
  const Json saved = expect_answer("export_backup", {{"destPath", backup}, {"passphrase", "correct horse battery staple"}});
  EXPECT_GE(saved.value("matterCount", 0), 1);
  // Restoring brings back the rows exported just above, so the document and matter ids can still
  // be deleted afterwards.
  expect_answer("restore_backup", {{"path", backup}, {"passphrase", "correct horse battery staple"}});
  expect_answer("delete_document", {{"documentId", doc}});
  expect_answer("delete_matter", {{"matterId", matter}});
  EXPECT_FALSE(expect_answer("list_audit_log", {{"limit", nullptr}}).empty());

  // Calls made anywhere in this test, including through expect_answer, count.
  for (const auto& [name, _] : commands().items()) {
    EXPECT_TRUE(called_.contains(name)) << "no answer of \"" << name << "\" is checked here: add a call above";
  }
  std::set<std::string> seen;
  // Held while reading, because the sink lambda appends to events_ under the same mutex.
  std::lock_guard<std::mutex> lock(events_mutex_);
  for (const auto& [name, payload] : events_) {
    seen.insert(name);
    ASSERT_TRUE(contract().at("events").contains(name)) << "undescribed event \"" << name << "\"";
    EXPECT_EQ(shape_error(contract().at("events").at(name), payload, name), "");
  }
  // Every described event must have been emitted at least once by the calls above.
  for (const auto& [name, _] : contract().at("events").items()) EXPECT_TRUE(seen.contains(name)) << name;
}

TEST_F(Contract, FreshSettingsAreTheDescribedDefaults) {
  // The three variables supply defaults; the description is of a core without them.
  for (const char* name : {"OLLAMA_URL", "BREVANTO_EMBED_MODEL", "BREVANTO_GEN_MODEL"}) ::unsetenv(name);
  auto settings = call("get_settings", Json::object());
  ASSERT_TRUE(settings) << settings.error();
  // "version" is removed before comparing against the described defaults.
  settings->erase("version");
  EXPECT_EQ(*settings, contract().at("defaultSettings"));
}

// The page matches these exact sentences by name from "errors", so any change to a sentence must
// be made in contract.json as well.
TEST_F(Contract, TheSentencesThePageReliesOn) {
  const Json& errors = contract().at("errors");
  const struct {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"get_document_view", {{"documentId", "gone"}, {"snippet", nullptr}}, "documentGone"},
      {"reindex_document", {{"documentId", "gone"}}, "documentGone"},
      {"export_matter_pdf", {{"matterId", "gone"}, {"destPath", (dir_.path() / "r.pdf").string()}}, "matterGone"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), errors.at(c.error).get<std::string>()) << c.command;
  }
  // With no key passed and none saved, test_cloud still succeeds and puts the sentence in
  // "detail".
  auto r = call("test_cloud", {{"provider", "openai"}, {"apiKey", nullptr}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["detail"], errors.at("noSavedKey"));
  // The poisoned-lock sentence in the contract must equal the core's constant.
  EXPECT_EQ(errors.at("poisonedLock"), base::kPoisonedLock);
}

// The document dialog offers a type exactly when the core reads it.
TEST(ContractDialogs, DocumentDialogOffersWhatTheCoreReads) {
  // Only the exact "Unsupported file type" error counts as refused. Any other failure, such as a
  // fake PDF that holds only "text", means the core does read that type.
  TempDir dir;
  std::set<std::string> offered;
  for (const auto& ext : contract().at("dialogs").at("documents").at("extensions")) offered.insert(ext);
  for (const std::string ext : {"pdf", "docx", "doc", "txt", "md", "text", "markdown", "rtf", "odt", "html", "png", "jpg",
                                "jpeg", "tif", "tiff", "gif", "bmp", "webp", "heic"}) {
    const fs::path file = dir / ("sample." + ext);
    std::ofstream(file) << "text";
    auto r = rag::extract_text({}, file.string());
    const bool refused = !r && r.error() == "Unsupported file type: ." + ext;
    EXPECT_EQ(offered.contains(ext), !refused) << "." << ext << (refused ? " is refused by the core" : " is read by the core");
    // Each checked extension is removed, so any left over were offered but are missing from the
    // list above.
    offered.erase(ext);
  }
  // Only the first leftover is printed.
  EXPECT_TRUE(offered.empty()) << "offered but not checked here: " << *offered.begin();
}

}  // namespace
