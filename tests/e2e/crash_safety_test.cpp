// The real binary killed with SIGKILL at random moments while it imports a
// document of 500 chunks and while it saves the settings: every reopen finds
// an intact encrypted database whose rows are whole.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "db/sqlite.hpp"
#include "secrets/secrets.hpp"
#include "support/background_process.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;

constexpr int kKills = 30;

struct ChunkRow {
  std::string document_id;
  std::int64_t ordinal = 0;
  std::string text;
  std::size_t embedding_bytes = 0;
};

class CrashSafety : public SystemKeychainTest {
 protected:
  void SetUp() override {
    SystemKeychainTest::SetUp();
    if (HasFatalFailure()) return;
    const std::random_device::result_type seed = std::random_device{}();
    rng_.seed(seed);
    RecordProperty("seed", std::to_string(seed));
    std::printf("kill schedule seed: %u\n", seed);
  }

  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", home_.path().string()}, {"OLLAMA_URL", engine_.url()}};
  }
  std::vector<std::string> invoke_argv(const std::string& command, const Json& args) const {
    return {brevanto_binary(), "invoke", command, args.dump()};
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto r = run_process(invoke_argv(command, args), env());
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }

  // Starts the command and kills it after a random part of `span`.
  void kill_during(const std::string& command, const Json& args, std::chrono::microseconds span) {
    std::uniform_int_distribution<std::int64_t> pick(0, span.count());
    BackgroundProcess process(invoke_argv(command, args), env(), /*read_first_line=*/false);
    std::this_thread::sleep_for(std::chrono::microseconds(pick(rng_)));
    process.stop(SIGKILL);
  }

  // Opens the database as the app does after a crash (with the key from the
  // keychain), checks both integrity pragmas and returns the chunk rows.
  std::vector<ChunkRow> reopen_and_check() {
    const fs::path path = home_.path() / "legal.brevanto.app" / "brevanto.db";
    auto key = secrets::get(secrets::kDbKeyAccount);
    EXPECT_TRUE(key);
    auto conn = db::Connection::open(path.string());
    EXPECT_TRUE(conn);
    if (!key || !conn) return {};
    EXPECT_TRUE(conn->exec("PRAGMA key = \"x'" + *key + "'\";"));
    EXPECT_EQ(single_column(*conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Lists the pages whose authentication fails; nothing when all is well.
    EXPECT_EQ(single_column(*conn, "PRAGMA cipher_integrity_check"), std::vector<std::string>{});
    std::vector<ChunkRow> rows;
    auto s = db::Statement::prepare(*conn, "SELECT document_id, ordinal, text, length(embedding) FROM chunks");
    EXPECT_TRUE(s);
    if (!s) return rows;
    while (s->step().value_or(false)) {
      rows.push_back({s->text(0), s->integer(1), s->text(2), static_cast<std::size_t>(s->integer(3))});
    }
    return rows;
  }

  static std::vector<std::string> single_column(const db::Connection& conn, const std::string& sql) {
    std::vector<std::string> out;
    auto s = db::Statement::prepare(conn, sql);
    if (!s) return {"cannot prepare: " + s.error()};
    for (;;) {
      auto row = s->step();
      if (!row) return {"failed: " + row.error()};
      if (!*row) return out;
      out.push_back(s->text(0));
    }
  }

  TempDir home_;
  TempDir files_;
  StandInEngine engine_{{"--latency-ms", "1"}};
  std::mt19937 rng_;
};

TEST_F(CrashSafety, KilledImportsLeaveWholeChunkRows) {
  // 500 chunks: 180 words, then 150 new words per chunk.
  const fs::path file = files_.path() / "brief.txt";
  {
    std::ofstream out(file);
    for (int i = 0; i < 180 + 499 * 150; ++i) out << "clause" << i << (i % 11 == 0 ? "\n" : " ");
  }
  const std::string matter = ok("create_matter", {{"name", "Crash"}})["id"];
  const Json import_args = {{"matterId", matter}, {"paths", {file.string()}}};

  // One import that runs to the end gives every chunk's expected text and
  // size, and how long an import takes.
  const auto t0 = std::chrono::steady_clock::now();
  const Json reference = ok("import_documents", import_args);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(reference[0]["chunkCount"], 500);
  std::map<std::int64_t, ChunkRow> expected;
  for (const ChunkRow& row : reopen_and_check()) expected[row.ordinal] = row;
  ASSERT_EQ(expected.size(), 500u);
  const std::size_t embedding_bytes = expected.begin()->second.embedding_bytes;
  ASSERT_GT(embedding_bytes, 0u);

  std::set<std::string> cut_short;  // documents a kill left part-way
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    kill_during("import_documents", import_args, span);
    std::map<std::string, std::set<std::int64_t>> ordinals_by_document;
    for (const ChunkRow& row : reopen_and_check()) {
      auto want = expected.find(row.ordinal);
      ASSERT_NE(want, expected.end()) << "ordinal " << row.ordinal;
      EXPECT_EQ(row.text, want->second.text) << "ordinal " << row.ordinal;
      EXPECT_EQ(row.embedding_bytes, embedding_bytes) << "ordinal " << row.ordinal;
      EXPECT_TRUE(ordinals_by_document[row.document_id].insert(row.ordinal).second)
          << "ordinal " << row.ordinal << " stored twice";
    }
    for (const auto& [document, ordinals] : ordinals_by_document) {
      if (ordinals.size() < 500) cut_short.insert(document);
    }
    if (HasFailure()) return;
  }
  EXPECT_GE(cut_short.size(), 1u) << "no kill landed while chunks were being stored";
  // The app still starts and lists the imports that got as far as a row.
  const Json documents = ok("list_documents", {{"matterId", matter}});
  EXPECT_GE(documents.size(), 1u);
}

TEST_F(CrashSafety, KilledSettingsSavesLeaveEachRowOldOrNew) {
  auto input = [](int n) {
    const std::string v = std::to_string(n);
    return Json{{"ollamaUrl", "http://127.0.0.1:" + std::to_string(20000 + n)},
                {"genModel", "gen-" + v},
                {"embedModel", "embed-" + v},
                {"cloudEnabled", n % 2 == 0},
                {"cloudProvider", n % 2 == 0 ? "openai" : "google"},
                {"claudeModel", "claude-" + v},
                {"openaiModel", "openai-" + v},
                {"googleModel", "google-" + v},
                {"openaiApiKey", "sk-crash-" + v}};
  };
  const auto t0 = std::chrono::steady_clock::now();
  ok("save_settings", {{"input", input(0)}});
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  std::map<std::string, std::set<std::string>> written;  // every value each key was ever given
  auto remember = [&](int n) {
    const Json in = input(n);
    written["ollamaUrl"].insert(in["ollamaUrl"]);
    written["genModel"].insert(in["genModel"]);
    written["embedModel"].insert(in["embedModel"]);
    written["cloudProvider"].insert(in["cloudProvider"]);
    written["claudeModel"].insert(in["claudeModel"]);
    written["openaiModel"].insert(in["openaiModel"]);
    written["googleModel"].insert(in["googleModel"]);
  };
  remember(0);
  for (int i = 1; i <= kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    remember(i);
    kill_during("save_settings", {{"input", input(i)}}, span);
    reopen_and_check();
    const Json settings = ok("get_settings");
    for (const auto& [key, values] : written) {
      EXPECT_TRUE(values.contains(settings[key].get<std::string>())) << key << " = " << settings[key];
    }
    if (HasFailure()) return;
  }
}

}  // namespace
