// Questions through the router: the stand-in engine or a scripted engine on
// loopback answers locally; a loopback server stands in for a cloud provider.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "cloud/claude/claude.hpp"
#include "cloud/openai/openai.hpp"
#include "db/db.hpp"
#include "rag/retrieval.hpp"
#include "secrets/secrets.hpp"
#include "support/loopback_server.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;

// These replies are compared verbatim, so a change in the router's wording must be made here as
// well.
constexpr const char* kNothingIndexed =
    "This matter has no indexed text yet. Add documents (PDF, DOCX, or TXT) and I'll read them, then ask again.";
constexpr const char* kEngineUnreachable =
    "I can't reach the local AI engine (Ollama). Start Ollama and pull the models, then ask again.";
constexpr const char* kNeedsReindex =
    "Some documents in this matter were indexed with a different embedding model. Re-index the documents marked "
    "\"Needs re-index\", then ask again.";
constexpr const char* kCloudNotSetUp =
    "Cloud assist isn't configured yet. Open Settings and add an API key for your chosen provider (or turn the "
    "toggle off to answer on-device).";

// A cloud provider on loopback that counts its requests.
struct FakeCloud {
  // Points both cloud clients at one loopback server with a canned reply per endpoint. The
  // destructor clears both overrides, so later tests reach no test server.
  FakeCloud() {
    // Returns a handler that counts each request and sends the given JSON body.
    auto answer = [this](const char* body) {
      return [this, body](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(body, "application/json");
      };
    };
    // The reply text has surrounding spaces, and the tests expect "From Claude [1].", so the
    // router trims answers.
    server.server.Post("/v1/messages", answer(R"({"content":[{"type":"text","text":"  From Claude [1]. "}]})"));
    server.server.Post("/v1/chat/completions",
                       answer(R"({"choices":[{"message":{"content":"From OpenAI [1]."}}]})"));
    server.start();
    claude::set_base_url_for_tests(server.url());
    openai::set_base_url_for_tests(server.url());
  }
  ~FakeCloud() {
    claude::set_base_url_for_tests("");
    openai::set_base_url_for_tests("");
  }
  LoopbackServer server;
  std::atomic<int> requests{0};
};

// Each test gets a fresh temp folder, in-memory keychain, program state and router, with one
// matter already created.
class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys are kept in memory, so storing and reading them never touches the system keychain.
    secrets::use_keychain(keychain_);
    ASSERT_TRUE(app::setup_in(state_, dir_ / "app"));
    // Events the router emits are discarded.
    router_ = std::make_unique<app::Router>(state_, app::EventSink{[](std::string_view, const Json&) {}});
    matter_ = (*call("create_matter", {{"name", "Lease dispute"}}))["id"];
  }
  // Writes a setting straight to the database under its lock, without going through the router.
  void setting(const std::string& key, const std::string& value) {
    auto conn = state_.db()->lock();
    ASSERT_TRUE(db::set_setting(**conn, key, value));
  }
  base::Result<Json> call(std::string_view name, Json args) { return router_->call(name, std::move(args)); }
  base::Result<Json> ask(const std::string& question, bool cloud = false) {
    return call("ask", {{"matterId", matter_}, {"question", question}, {"useCloud", cloud}});
  }
  // The text is short enough to become exactly one chunk, which the asserts below and later
  // citation counts rely on.
  void import_lease() {
    const fs::path p = dir_ / "Lease.txt";
    std::ofstream(p) << "The tenant pays rent monthly on the first day. The landlord repairs the roof.";
    auto docs = call("import_documents", {{"matterId", matter_}, {"paths", {p.string()}}});
    ASSERT_TRUE(docs && (*docs)[0]["chunkCount"] == 1);
  }
  Json messages() { return *call("list_messages", {{"matterId", matter_}}); }
  Json documents() { return *call("list_documents", {{"matterId", matter_}}); }
  fs::path write_file(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }
  Json audit() { return *call("list_audit_log", Json::object()); }

  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  app::AppState state_;
  std::unique_ptr<app::Router> router_;
  std::string matter_;
};

TEST_F(AskTest, FixedRepliesAreStoredWithTheQuestion) {
  FakeCloud cloud;
  // An address where no engine listens, so the first ask must get the unreachable reply even with
  // cloud requested.
  setting("ollama_url", "http://127.0.0.1:9");
  auto r = ask("Anything?", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["assistant"]["content"], kEngineUnreachable);

  StandInEngine engine;
  setting("ollama_url", engine.url());
  r = ask("Anything?");
  EXPECT_EQ((*r)["assistant"]["content"], kNothingIndexed);
  EXPECT_EQ((*r)["assistant"]["citations"], Json::array());

  import_lease();
  // The key checks come after the cloud_enabled check: disabled, enabled without a key, and an
  // empty key all give the same reply.
  r = ask("When is rent due?", true);  // cloud_enabled is still false
  EXPECT_EQ((*r)["assistant"]["content"], kCloudNotSetUp);
  setting("cloud_enabled", "true");
  r = ask("When is rent due?", true);  // enabled, but no key for the chosen provider
  EXPECT_EQ((*r)["assistant"]["content"], kCloudNotSetUp);
  ASSERT_TRUE(keychain_.store(secrets::kClaudeAccount, ""));
  r = ask("When is rent due?", true);  // an empty key is no key
  EXPECT_EQ((*r)["assistant"]["content"], kCloudNotSetUp);

  // Five asks are made above, each storing the question and its fixed reply: 5 × 2 = 10 messages,
  // and no request reached the cloud server.
  EXPECT_EQ(cloud.requests.load(), 0) << "nothing left the machine";
  EXPECT_EQ(messages().size(), 10u);
  // Fixed replies are stored but never audited as answered questions.
  for (const auto& entry : audit()) EXPECT_NE(entry["action"], "question_answered");

  // An unknown matter is not an error; it just has nothing indexed.
  auto nowhere = call("ask", {{"matterId", "no-such-matter"}, {"question", "q"}, {"useCloud", false}});
  EXPECT_EQ((*nowhere)["assistant"]["content"], kNothingIndexed);
}

// The question is 300 'q's plus " rent monthly". The audit detail keeps only its first 240
// characters and appends an ellipsis. With one chunk, the single citation is Lease.txt, "excerpt
// 1".
TEST_F(AskTest, OnDeviceAnswerCitesAndAudits) {
  StandInEngine engine;
  setting("ollama_url", engine.url());
  import_lease();
  const std::string question = std::string(300, 'q') + " rent monthly";
  auto r = ask(question);
  ASSERT_TRUE(r) << r.error();
  const Json stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ((*r)["user"], stored[0]);
  EXPECT_EQ((*r)["assistant"], stored[1]);
  EXPECT_EQ(stored[0]["content"], question);
  EXPECT_NE((*r)["assistant"]["content"].get<std::string>().find("[1]"), std::string::npos);
  ASSERT_EQ((*r)["assistant"]["citations"].size(), 1u);
  EXPECT_EQ((*r)["assistant"]["citations"][0]["docName"], "Lease.txt");
  EXPECT_EQ((*r)["assistant"]["citations"][0]["locator"], "excerpt 1");

  // Index 0 is the question_answered entry added after documents_imported, so the log lists the
  // newest entry first.
  const Json entry = audit()[0];
  EXPECT_EQ(entry["action"], "question_answered");
  EXPECT_EQ(entry["matterId"], matter_);
  EXPECT_EQ(entry["destination"], "local");
  EXPECT_EQ(entry["model"], "qwen3:8b");
  EXPECT_EQ(entry["detail"], std::string(240, 'q') + "\u2026");
}

TEST_F(AskTest, AnotherProcessChangingTheMatterIsSeenByTheNextQuestion) {
  // A second program state on the same folder stands in for `invoke` running
  // beside the window: its own connection, its own cache.
  StandInEngine engine;
  setting("ollama_url", engine.url());
  import_lease();
  auto first = ask("Who repairs the roof?");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)["assistant"]["citations"].size(), 1u);

  // Its own state and router on the same folder, so its import and delete bypass this fixture's
  // vector cache.
  app::AppState other;
  ASSERT_TRUE(app::setup_in(other, dir_ / "app"));
  app::Router other_router(other, app::EventSink{[](std::string_view, const Json&) {}});
  const fs::path p = dir_ / "Notice.txt";
  std::ofstream(p) << "The notice period is ninety days.";
  auto docs = other_router.call("import_documents", {{"matterId", matter_}, {"paths", {p.string()}}});
  ASSERT_TRUE(docs && (*docs)[0]["chunkCount"] == 1);

  auto second = ask("What is the notice period?");
  ASSERT_TRUE(second) << second.error();
  std::vector<std::string> cited;
  for (const auto& c : (*second)["assistant"]["citations"]) cited.push_back(c["docName"]);
  // Two citations show the cache was refreshed: the lease chunk plus the chunk imported by the
  // other state.
  EXPECT_EQ(cited.size(), 2u);
  EXPECT_NE(std::find(cited.begin(), cited.end(), "Notice.txt"), cited.end())
      << "the cached vectors of the matter were served after another process changed it";

  ASSERT_TRUE(other_router.call("delete_matter", {{"matterId", matter_}}));
  auto third = ask("What is the notice period?");
  EXPECT_EQ((*third)["assistant"]["content"], kNothingIndexed);
}

// Listing messages reads the matter's vectors into the cache in the background only when
// preloading is on. The loop waits at most 5000 × 1 ms ≈ 5 s for it.
TEST_F(AskTest, OpeningAConversationReadsTheVectorsAheadOfTheQuestion) {
  StandInEngine engine;
  setting("ollama_url", engine.url());
  import_lease();
  messages();
  EXPECT_EQ(state_.vectors().get(matter_), nullptr) << "only doors that stay open read ahead";

  state_.set_preloading(true);
  messages();
  for (int i = 0; i < 5000 && state_.vectors().get(matter_) == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto loaded = state_.vectors().get(matter_);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->rows.size(), 1u);
  auto r = ask("Who repairs the roof?");
  ASSERT_TRUE(r) << r.error();
  // Pointer equality shows that ask reused the preloaded entry instead of reading the vectors
  // again.
  EXPECT_EQ(state_.vectors().get(matter_), loaded) << "the question used what was read ahead";
}

// An empty question gives an empty vector, yet the answer still cites the first passage instead of
// failing.
TEST_F(AskTest, AnEmptyQuestionIsAnsweredFromTheFirstPassages) {
  StandInEngine engine;  // embeds an empty text as an empty vector, as the engine does
  setting("ollama_url", engine.url());
  import_lease();
  auto r = ask("");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["assistant"]["citations"].size(), 1u);
  EXPECT_EQ((*r)["assistant"]["citations"][0]["locator"], "excerpt 1");
}

// An unrecognised provider name falls to the first provider's account and model, while the audit
// records the stored name as it is. Each case sends one cloud request, so two in all.
TEST_F(AskTest, CloudAnswerGoesToTheStoredProvider) {
  FakeCloud cloud;
  StandInEngine engine;
  setting("ollama_url", engine.url());
  setting("cloud_enabled", "true");
  import_lease();
  struct Case {
    const char* stored_provider;
    const char* account;
    const char* answer;
    const char* model;
  } cases[] = {
      {"Google", secrets::kClaudeAccount, "From Claude [1].", "claude-opus-4-8"},  // not "google": Claude
      {"openai", secrets::kOpenaiAccount, "From OpenAI [1].", "gpt-5"},
  };
  for (const auto& c : cases) {
    setting("cloud_provider", c.stored_provider);
    ASSERT_TRUE(keychain_.store(c.account, "sk-test"));
    auto r = ask("When is rent due?", true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["assistant"]["content"], c.answer);
    EXPECT_EQ((*r)["assistant"]["citations"].size(), 1u);
    const Json entry = audit()[0];
    EXPECT_EQ(entry["destination"], c.stored_provider);
    EXPECT_EQ(entry["model"], c.model);
  }
  EXPECT_EQ(cloud.requests.load(), 2);
}

// An engine on loopback whose answers are scripted by the test.
struct ScriptedEngine {
  explicit ScriptedEngine(int generate_status, std::string response) {
    server.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[]})", "application/json");
    });
    server.server.Post("/api/embeddings", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"embedding":[1.0,0.0]})", "application/json");
    });
    server.server.Post("/api/generate", [=, this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mutex);
        prompts.push_back(Json::parse(req.body).value("prompt", ""));
      }
      res.status = generate_status;
      res.set_content(Json{{"response", response}}.dump(), "application/json");
    });
    server.start();
  }
  // Handlers run on the server's thread, so prompts is read only under this lock.
  std::mutex mutex;                  // guards prompts
  std::vector<std::string> prompts;  // every prompt the engine was asked to answer
  LoopbackServer server;
};

// The question embeds as [1,0]. The lease chunk's vector {1,0.1} scores about 0.995 by cosine and
// the memo's {0,1} scores 0. The lease is ranked [1], and the memo is still included as [2]. The
// prompt is compared byte for byte.
TEST_F(AskTest, EngineReceivesExactlyTheBuiltPrompt) {
  {
    auto conn = state_.db()->lock();
    auto lease = db::add_document(**conn, matter_, "Lease.pdf", std::nullopt);
    auto memo = db::add_document(**conn, matter_, "Memo.docx", std::nullopt);
    ASSERT_TRUE(lease && memo);
    const std::vector<float> near{1.0f, 0.1f}, far{0.0f, 1.0f};
    ASSERT_TRUE(db::add_chunk(**conn, memo->id, matter_, 1, "Unrelated memo text.", far));
    ASSERT_TRUE(db::add_chunk(**conn, lease->id, matter_, 3, "Rent is due monthly.", near));
  }
  ScriptedEngine engine(200, "Monthly [1].");
  setting("ollama_url", engine.server.url());
  auto r = ask("When is rent due?");
  ASSERT_TRUE(r) << r.error();
  std::lock_guard<std::mutex> l(engine.mutex);
  ASSERT_EQ(engine.prompts.size(), 1u);
  EXPECT_EQ(engine.prompts[0],
            "You are a careful legal research assistant. Answer the QUESTION using ONLY the CONTEXT passages "
            "below. If the answer is not in the context, say you could not find it in the provided documents. Be "
            "concise and precise, and do not invent facts or citations.\n\nCONTEXT:\n"
            "[1] Source: Lease.pdf \u00b7 excerpt 3\nRent is due monthly.\n\n"
            "[2] Source: Memo.docx \u00b7 excerpt 1\nUnrelated memo text.\n\n\n"
            "QUESTION: When is rent due?\n\nANSWER:");
  EXPECT_EQ((*r)["assistant"]["citations"][0]["locator"], "excerpt 3");
  EXPECT_EQ((*r)["assistant"]["citations"][1]["docName"], "Memo.docx");
}

// A generate failure returns the engine's error and keeps only the question: 1 message.
TEST_F(AskTest, EngineFailuresLeaveOnlyTheQuestion) {
  {
    auto conn = state_.db()->lock();
    auto doc = db::add_document(**conn, matter_, "Lease.pdf", std::nullopt);
    const std::vector<float> v{1.0f, 0.0f};
    ASSERT_TRUE(doc && db::add_chunk(**conn, doc->id, matter_, 1, "Rent is due monthly.", v));
  }
  ScriptedEngine failing(500, "");
  setting("ollama_url", failing.server.url());
  auto r = ask("When?");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ollama generate HTTP 500 Internal Server Error");
  EXPECT_EQ(messages().size(), 1u);

  // Whitespace, including a no-break space, is trimmed to an empty answer that still carries the
  // chunk's citation.
  ScriptedEngine blank(200, " \n\t\u00a0\n");
  setting("ollama_url", blank.server.url());
  r = ask("When?");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["assistant"]["content"], "");
  EXPECT_EQ((*r)["assistant"]["citations"].size(), 1u);
}

// The question has quotes, control bytes and SQL-like text, padded to at least 1 << 20 = 1,048,576
// bytes. It must be stored and sent to the engine unchanged.
TEST_F(AskTest, HugeQuestionWithQuotesAndControlCharactersIsStoredWhole) {
  {
    auto conn = state_.db()->lock();
    auto doc = db::add_document(**conn, matter_, "Lease.pdf", std::nullopt);
    const std::vector<float> v{1.0f, 0.0f};
    ASSERT_TRUE(doc && db::add_chunk(**conn, doc->id, matter_, 1, "Rent is due monthly.", v));
  }
  ScriptedEngine engine(200, "Noted.");
  setting("ollama_url", engine.server.url());
  std::string question = "He said \"pay\" \x01\x1f\t'; DROP TABLE messages; --";
  while (question.size() < (1u << 20)) question += " \u00a7 clause\u2014";
  auto r = ask(question);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(messages()[0]["content"], question);
  std::lock_guard<std::mutex> l(engine.mutex);
  EXPECT_NE(engine.prompts.at(0).find(question), std::string::npos);
  const std::string detail = audit()[0]["detail"];
  EXPECT_EQ(detail, rag::clip_snippet(question));
  // The clip is 240 bytes at most plus the 3-byte UTF-8 ellipsis, hence the 243-byte bound.
  EXPECT_TRUE(detail.ends_with("\u2026") && detail.size() <= 243u);
}

// This machine's first IPv4 address that is not loopback, if it has one.
std::optional<std::string> outward_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// With the engine bound to a non-loopback address, the import, the answer and the reindex each
// record that host as their destination. The test is skipped on machines without such an address.
TEST_F(AskTest, AnEngineElsewhereIsNamedInTheAudit) {
  const std::optional<std::string> address = outward_address();
  if (!address) GTEST_SKIP() << "this machine has no network address besides loopback";
  StandInEngine engine({"--host", *address});
  setting("ollama_url", engine.url());
  import_lease();
  ASSERT_TRUE(ask("When is rent due?"));
  auto reindexed = call("reindex_document", {{"documentId", documents()[0]["id"]}});
  ASSERT_TRUE(reindexed) << reindexed.error();

  std::map<std::string, std::string> destinations;
  for (const auto& entry : audit()) destinations[entry["action"]] = entry["destination"];
  EXPECT_EQ(destinations, (std::map<std::string, std::string>{{"documents_imported", *address},
                                                              {"question_answered", *address},
                                                              {"document_reindexed", *address}}));
}

// The engine adds 2500 ms of latency per reply. The check, the status and an ask must all still
// see it as running.
TEST_F(AskTest, ASlowEngineIsStillFound) {
  StandInEngine engine({"--latency-ms", "2500"});
  setting("ollama_url", engine.url());
  auto test = call("test_ollama", Json::object());
  ASSERT_TRUE(test) << test.error();
  EXPECT_EQ((*test)["ok"], true) << (*test)["detail"];
  auto status = call("get_engine_status", Json::object());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, "alreadyRunning");
  auto r = ask("Anything?");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["assistant"]["content"], kNothingIndexed);
}

// An engine whose embedding of a text containing "emptyvec" is empty, of one
// containing "hugevec" overflows a 32-bit float, and of anything else is a
// plain two-number vector.
struct BrokenVectorEngine {
  BrokenVectorEngine() {
    server.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[]})", "application/json");
    });
    server.server.Post("/api/embeddings", [](const httplib::Request& req, httplib::Response& res) {
      const std::string prompt = Json::parse(req.body).value("prompt", "");
      const char* vector = prompt.find("emptyvec") != std::string::npos  ? "[]"
                           : prompt.find("hugevec") != std::string::npos ? "[1e39,0.5]"
                                                                         : "[1.0,0.0]";
      res.set_content(std::string(R"({"embedding":)") + vector + "}", "application/json");
    });
    server.server.Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"response":"Monthly [1]."})", "application/json");
    });
    server.start();
  }
  LoopbackServer server;
};

// On import, a chunk with an unusable vector is skipped and leaves 0 chunks. Reindexing the same
// file instead reports why, and a question with an empty embedding fails, storing only the
// question.
TEST_F(AskTest, UnusableVectorsAreFailuresNeverPassages) {
  BrokenVectorEngine engine;
  setting("ollama_url", engine.server.url());
  const std::string paths[] = {write_file("Good.txt", "Rent is due monthly.").string(),
                               write_file("Empty.txt", "The emptyvec clause.").string(),
                               write_file("Huge.txt", "The hugevec clause.").string()};
  auto docs = call("import_documents", {{"matterId", matter_}, {"paths", paths}});
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ((*docs)[0]["chunkCount"], 1);
  EXPECT_EQ((*docs)[1]["chunkCount"], 0);  // skipped like any failed embedding
  EXPECT_EQ((*docs)[2]["chunkCount"], 0);

  const std::pair<int, const char*> reindexed[] = {
      {1, "The local AI engine returned an empty embedding."},
      {2, "The local AI engine returned an embedding with values that are not finite numbers."},
  };
  for (const auto& [index, error] : reindexed) {
    auto r = call("reindex_document", {{"documentId", (*docs)[index]["id"]}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }

  auto r = ask("Is there an emptyvec?");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The local AI engine returned an empty embedding.");
  EXPECT_EQ(messages().size(), 1u);  // the question only
  r = ask("When is rent due?");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["assistant"]["citations"].size(), 1u);
  EXPECT_EQ((*r)["assistant"]["citations"][0]["docName"], "Good.txt");
}

// The same model name now returns 384-number vectors, so the stored vectors are not ranked and the
// document is marked. Reindexing clears the mark, and changing embed_model marks it before
// anything is embedded.
TEST_F(AskTest, VectorsOfAnotherModelAreNeverRankedAndTheListSaysSo) {
  StandInEngine first;
  setting("ollama_url", first.url());
  import_lease();
  EXPECT_EQ(documents()[0]["needsReindex"], false);

  // The model under the same name now answers with vectors of another length.
  StandInEngine second({"--dimensions", "384"});
  setting("ollama_url", second.url());
  auto r = ask("When is rent due?");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["assistant"]["content"], kNeedsReindex);
  EXPECT_EQ((*r)["assistant"]["citations"], Json::array());
  EXPECT_EQ(documents()[0]["needsReindex"], true);

  auto reindexed = call("reindex_document", {{"documentId", documents()[0]["id"]}});
  ASSERT_TRUE(reindexed) << reindexed.error();
  EXPECT_EQ((*reindexed)["needsReindex"], false);
  EXPECT_EQ(documents()[0]["needsReindex"], false);
  r = ask("When is rent due?");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["assistant"]["citations"].size(), 1u);

  // Another embedding model: marked before anything is embedded with it.
  setting("embed_model", "other-embed");
  EXPECT_EQ(documents()[0]["needsReindex"], true);
  setting("embed_model", "nomic-embed-text");
  EXPECT_EQ(documents()[0]["needsReindex"], false);
}

// The missing "useCloud" argument is rejected before the question is stored, so the message list
// stays empty.
TEST_F(AskTest, ArgumentsAreCheckedBeforeAnythingIsStored) {
  auto r = call("ask", {{"matterId", matter_}, {"question", "q"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing required argument \"useCloud\" for command \"ask\"");
  EXPECT_TRUE(messages().empty());
}

}  // namespace
