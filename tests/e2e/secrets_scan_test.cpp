// Three API keys saved through the browser door, then every command run once
// (a backup with its passphrase among them): no key or passphrase shows up, raw, as hex or as base64, in the app-data folder, in the
// engine child's environment or command line, in files under the temporary
// folders, or in anything the program printed or answered.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "engine/install.hpp"
#include "support/background_process.hpp"
#include "support/loopback_server.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;

std::string base64(std::string_view bytes, bool url) {
  const char* table = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(table[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(table[(bits << (6 - count)) & 63]);
  return out;
}

std::string hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Every form in which `key` could sit inside a text: itself, hex, and base64
// (standard and URL alphabets) at each of the three byte alignments a longer
// encoded text could give it — only the characters that depend on the key
// alone, so the surrounding bytes do not matter.
std::vector<std::string> encodings(const std::string& key) {
  std::vector<std::string> forms{key, hex(key, false), hex(key, true)};
  for (bool url : {false, true}) {
    for (std::size_t align = 0; align < 3; ++align) {
      const std::string encoded = base64(std::string(align, '\0') + key, url);
      const std::size_t first = (8 * align + 5) / 6;
      const std::size_t end = 8 * (align + key.size()) / 6;
      forms.push_back(encoded.substr(first, end - first));
    }
  }
  return forms;
}

class SecretsScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
    clear_keychain_items(secrets::system_keychain());
    started_ = fs::file_time_type::clock::now();
    // Random keys, so nothing else on the machine can hold them by chance.
    const std::string tag = base::random_hex(12);
    // The three API keys, then a backup's passphrase.
    keys_ = {"sk-ant-api03-" + tag + "Claude", "sk-proj-" + tag + "OpenAI", "AIzaSy" + tag + "Google",
             "backup phrase " + tag};
    for (const auto& key : keys_) {
      for (auto& form : encodings(key)) forms_.push_back({key, std::move(form)});
    }
  }
  void TearDown() override {
    door_.reset();
    clear_keychain_items(secrets::system_keychain());
  }

  fs::path app_dir() const { return home_.path() / "legal.brevanto.app"; }

  void start_door() {
    const int port = DeadPort(/*listening=*/false).port();  // free once released
    engine_url_ = "http://127.0.0.1:" + std::to_string(port);
    // The engine is installed already: a script that becomes the stand-in.
    auto binary = engine::binary_path(app_dir());
    ASSERT_TRUE(binary) << binary.error();
    fs::create_directories(binary->parent_path());
    {
      std::ofstream out(*binary);
      out << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/../engine.pid\"\nexec \"" STAND_IN_ENGINE_BINARY "\" \"$@\"\n";
    }
    fs::permissions(*binary, fs::perms(0755));
    fs::create_directories(tmp_);
    door_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" serve --port 0 >\"$1\" 2>\"$2\"", brevanto_binary(),
                                 (output_.path() / "stdout").string(), (output_.path() / "stderr").string()},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", home_.path().string()},
                                           {"TMPDIR", tmp_.string()},
                                           {"OLLAMA_URL", engine_url_}},
        /*read_first_line=*/false);
    const std::string prefix = "Brevanto is at http://127.0.0.1:";
    for (int i = 0; i < 400 && first_line().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string line = first_line();
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    port_ = std::stoi(line.substr(prefix.size()));
    token_ = line.substr(line.find("#token=") + 7);
  }
  std::string first_line() const {
    const std::string out = read_file(output_.path() / "stdout");
    const auto end = out.find('\n');
    return end == std::string::npos ? "" : out.substr(0, end);
  }

  // One command through the door; the whole answer is kept for the scan.
  Json call(const std::string& name, Json args = Json::object()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(120));
    const Json body = {{"id", ++calls_}, {"kind", "invoke"}, {"name", name}, {"args", std::move(args)}};
    auto res = client.Post("/__brevanto/call",
                           {{"X-Brevanto-Token", token_}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}},
                           body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << name << ": no answer";
      return Json();
    }
    answers_ += res->body + "\n";
    Json answer = Json::parse(res->body);
    commands_run_.insert(name);
    return answer;
  }
  Json value(const std::string& name, Json args = Json::object()) {
    Json answer = call(name, std::move(args));
    EXPECT_EQ(answer["ok"], true) << name << ": " << answer.dump();
    return answer["value"];
  }

  // The key (and the form) found in `text`, if any.
  std::optional<std::string> leak_in(const std::string& text) const {
    for (const auto& [key, form] : forms_) {
      if (text.find(form) != std::string::npos) return key + " as \"" + form + "\"";
    }
    return std::nullopt;
  }
  void expect_no_leak_under(const fs::path& root, bool only_new) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code fe;
      if (!it->is_regular_file(fe) || it->file_size(fe) > (64u << 20)) continue;
      if (only_new && it->last_write_time(fe) < started_) continue;
      if (auto leak = leak_in(read_file(it->path()))) ADD_FAILURE() << it->path() << " holds " << *leak;
      files_scanned_ += 1;
    }
  }

  TempDir home_;
  TempDir files_;
  TempDir output_;
  TempDir tmp_root_;
  fs::path tmp_ = tmp_root_.path() / "tmp";
  std::unique_ptr<BackgroundProcess> door_;
  std::string engine_url_;
  int port_ = 0;
  std::string token_;
  int calls_ = 0;
  std::string answers_;
  std::set<std::string> commands_run_;
  std::vector<std::string> keys_;
  std::vector<std::pair<std::string, std::string>> forms_;
  fs::file_time_type started_;
  int files_scanned_ = 0;
};

TEST_F(SecretsScan, NoKeyLeavesTheKeychainAfterEveryCommand) {
  ASSERT_NO_FATAL_FAILURE(start_door());
  EXPECT_EQ(value("get_engine_status"), "started");
  const auto pid = [&]() -> pid_t {
    std::ifstream in(app_dir() / "engine" / "engine.pid");
    long p = 0;
    in >> p;
    return static_cast<pid_t>(p);
  }();
  ASSERT_GT(pid, 0);

  Json saved = value("save_settings", {{"input",
                                        {{"ollamaUrl", engine_url_},
                                         {"genModel", "qwen3:8b"},
                                         {"embedModel", "nomic-embed-text"},
                                         {"cloudEnabled", true},
                                         {"cloudProvider", "openai"},
                                         {"claudeModel", "claude-sonnet-4-5"},
                                         {"openaiModel", "gpt-4o"},
                                         {"googleModel", "gemini-2.5-pro"},
                                         {"claudeApiKey", keys_[0]},
                                         {"openaiApiKey", keys_[1]},
                                         {"googleApiKey", keys_[2]}}}});
  EXPECT_EQ(saved["hasClaudeKey"], true);
  EXPECT_EQ(saved["hasOpenaiKey"], true);
  EXPECT_EQ(saved["hasGoogleKey"], true);

  const fs::path brief = files_.path() / "brief.txt";
  std::ofstream(brief) << "The lease term is five years. The tenant pays rent monthly in advance.\n";
  const std::string matter = value("create_matter", {{"name", "Scan"}})["id"];
  value("list_matters");
  const std::string document = value("import_documents", {{"matterId", matter}, {"paths", {brief.string()}}})[0]["id"];
  value("list_documents", {{"matterId", matter}});
  value("reindex_document", {{"documentId", document}});
  value("get_document_view", {{"documentId", document}, {"snippet", "lease term"}});
  value("ask", {{"matterId", matter}, {"question", "How long is the lease?"}, {"useCloud", false}});
  // Cloud assist reaches for the provider with the stored key; this machine
  // has no route out, so it fails, and its failure text is scanned too.
  call("ask", {{"matterId", matter}, {"question", "And the rent?"}, {"useCloud", true}});
  for (const char* provider : {"anthropic", "openai", "google"}) value("test_cloud", {{"provider", provider}});
  value("test_cloud", {{"provider", "openai"}, {"apiKey", keys_[1]}});
  value("list_messages", {{"matterId", matter}});
  value("test_ollama");
  value("export_matter_pdf", {{"matterId", matter}, {"destPath", (files_.path() / "report.pdf").string()}});
  value("set_logo", {{"path", std::string(BREVANTO_SOURCE_DIR) + "/icons/32x32.png"}});
  value("reset_logo");
  value("get_settings");
  // The setup always downloads the release, which this machine cannot reach.
  call("run_engine_setup");
  value("pull_required_models");
  value("list_audit_log");
  // A backup holds no API key and nothing writes its passphrase down; the
  // restore swaps the database under the running door.
  const fs::path backup = files_.path() / "firm.brevanto-backup";
  value("export_backup", {{"destPath", backup.string()}, {"passphrase", keys_[3]}});
  value("restore_backup", {{"path", backup.string()}, {"passphrase", keys_[3]}});
  EXPECT_EQ(value("list_documents", {{"matterId", matter}}).size(), 1u);

  // The engine child, while it runs.
  const std::string environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_FALSE(environ_text.empty()) << "the engine is not running";
  ASSERT_FALSE(cmdline.empty());
  if (auto leak = leak_in(environ_text)) ADD_FAILURE() << "engine environment holds " << *leak;
  if (auto leak = leak_in(cmdline)) ADD_FAILURE() << "engine command line holds " << *leak;

  value("delete_document", {{"documentId", document}});
  value("delete_matter", {{"matterId", matter}});
  door_.reset();  // ends the door (SIGTERM), which stops the engine

  for (const std::string name : {"list_matters", "create_matter", "delete_matter", "list_documents",
                                 "delete_document", "list_messages", "list_audit_log", "get_settings",
                                 "save_settings", "get_document_view", "import_documents", "reindex_document",
                                 "ask", "test_ollama", "test_cloud", "export_matter_pdf", "set_logo", "reset_logo",
                                 "get_engine_status", "run_engine_setup", "pull_required_models", "export_backup",
                                 "restore_backup"}) {
    EXPECT_TRUE(commands_run_.contains(name)) << name << " was not run";
  }

  if (auto leak = leak_in(answers_)) ADD_FAILURE() << "an answer holds " << *leak;
  const std::string printed = read_file(output_.path() / "stdout") + read_file(output_.path() / "stderr");
  if (auto leak = leak_in(printed)) ADD_FAILURE() << "the output holds " << *leak;
  expect_no_leak_under(app_dir(), false);
  expect_no_leak_under(files_.path(), false);
  expect_no_leak_under(tmp_, false);
  expect_no_leak_under(fs::temp_directory_path(), true);
  EXPECT_GT(files_scanned_, 5);
}

TEST(SecretsScanForms, EveryEncodingOfAKeyInsideLongerTextIsFound) {
  const std::string key = "sk-proj-Zq9";
  const auto forms = encodings(key);
  auto found = [&](const std::string& text) {
    return std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return text.find(f) != std::string::npos; });
  };
  for (std::size_t align = 0; align < 3; ++align) {
    const std::string around = std::string(align, 'x') + key + "tail";
    EXPECT_TRUE(found("a=" + base64(around, false) + ";")) << align;
    EXPECT_TRUE(found(base64(around, true))) << align;
  }
  EXPECT_TRUE(found("Bearer " + key + "\r\n"));
  EXPECT_TRUE(found("0x" + hex("\x7f" + key, true)));
  EXPECT_FALSE(found(base64("sk-live-Ab7tail", false) + hex("sk-live-Ab7", false) + "sk-proj-Zq8"));
}

}  // namespace
