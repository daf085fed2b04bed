// The browser door, spoken to with raw sockets the way an attacker's page, a
// slow or greedy neighbour, or a local program would.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "support/background_process.hpp"
#include "support/hanging_engine.hpp"
#include "support/loopback_client.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
using base::Json;
using namespace std::chrono_literals;
using namespace testing_support;

struct Reply {
  int status = 0;
  std::string head, body;
};

Reply parse_reply(const std::string& data) {
  Reply r;
  auto split = data.find("\r\n\r\n");
  r.head = data.substr(0, split);
  r.body = split == std::string::npos ? "" : data.substr(split + 4);
  if (data.starts_with("HTTP/1.1 ")) r.status = std::stoi(data.substr(9, 3));
  return r;
}

// Reads until the head is complete (for streams, which never end).
Reply read_head(int fd) {
  std::string data;
  char c;
  while (data.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) data.push_back(c);
  return parse_reply(data);
}

// One HTTP/1.1 request over a fresh connection, read until the server closes.
Reply raw_request(int port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return parse_reply(data);
}

bool has_header(const Reply& r, const std::string& line) { return r.head.find("\r\n" + line + "\r\n") != std::string::npos; }

class ServeDoor : public ::testing::Test {
 protected:
  void SetUp() override { start(engine_.url()); }
  void start(const std::string& engine_url) {
    ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
    door_.reset();
    door_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{brevanto_binary(), "serve", "--port", "0"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", home_.path().string()}, {"OLLAMA_URL", engine_url}});
    address_ = door_->first_line();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(address_, m, std::regex(R"(Brevanto is at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{48}))")))
        << address_;
    port_ = std::stoi(m[1]);
    token_ = m[2];
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string token_header() const { return "X-Brevanto-Token: " + token_ + "\r\n"; }
  std::string call_request(const std::string& host_header, const std::string& extra, const std::string& body) {
    return "POST /__brevanto/call HTTP/1.1\r\nHost: " + host_header + "\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  Json call(const std::string& name, const Json& args = Json::object()) {
    const Json body = {{"id", 1}, {"kind", "invoke"}, {"name", name}, {"args", args}};
    Reply r = raw_request(port_, call_request(host(), token_header(), body.dump()));
    return r.status == 200 ? Json::parse(r.body) : Json{{"status", r.status}};
  }
  // An event stream's connection once its head has come; -1 on failure.
  int open_stream(Reply* head = nullptr) {
    int fd = connect_loopback(port_);
    send_all(fd, "GET /__brevanto/events HTTP/1.1\r\nHost: " + host() + "\r\n" + token_header() + "\r\n");
    Reply r = read_head(fd);
    if (head != nullptr) *head = r;
    return fd;
  }

  TempDir home_;
  StandInEngine engine_;
  std::unique_ptr<BackgroundProcess> door_;
  std::string address_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ServeDoor, OnlyTokenBearingSameOriginRequestsToTheRightHostGetThrough) {
  const std::string body = R"({"id":7,"kind":"invoke","name":"list_matters","args":{}})";
  const std::string origin = "Origin: http://" + host() + "\r\n";
  struct Case {
    const char* what;
    std::string host, extra;
    int status;
  } cases[] = {
      {"no token", host(), origin, 403},
      {"wrong token", host(), "X-Brevanto-Token: " + std::string(48, 'a') + "\r\n", 403},
      {"the token in a cookie", host(), "Cookie: brevanto_token=" + token_ + "\r\n", 403},
      {"the token in the query", host(), "", 403},
      {"foreign host", "attacker.example", token_header(), 421},
      {"look-alike host", "localhost.attacker.example:" + std::to_string(port_), token_header(), 421},
      {"empty host", "", token_header(), 421},
      {"foreign origin", host(), token_header() + "Origin: http://attacker.example\r\n", 403},
      {"good request", host(), token_header() + origin, 200},
      {"good request to localhost", "localhost:" + std::to_string(port_), token_header(), 200},
  };
  for (const auto& c : cases) {
    std::string request = call_request(c.host, c.extra, body);
    if (std::string_view(c.what) == "the token in the query") {
      request.replace(0, request.find(' ', 5), "POST /__brevanto/call?token=" + token_);
    }
    Reply r = raw_request(port_, request);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
    EXPECT_EQ(r.head.find("Access-Control-Allow"), std::string::npos) << c.what;
    if (c.status == 200) {
      Json answer = Json::parse(r.body);
      EXPECT_EQ(answer["id"], 7);
      EXPECT_EQ(answer["ok"], true);
      EXPECT_EQ(answer["value"].size(), 3u) << c.what;
    }
  }
}

// Cookies are shared by every port of a host: a cookie holding the token
// would reach any other local server the browser visits. The token lives in
// the address's fragment and in a header; nothing the door answers may be
// framed or load from elsewhere.
TEST_F(ServeDoor, TokenTravelsInTheFragmentAndAHeaderNeverInACookie) {
  const std::string get = " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"the page", "GET /" + get, 200},
      {"the page with an old-style token address", "GET /?token=" + token_ + get, 200},
      {"the bridge script", "GET /__brevanto/bridge.js" + get, 200},
      {"a missing file", "GET /nope.js" + get, 404},
      {"a call", call_request(host(), token_header(), R"({"id":1,"kind":"invoke","name":"list_matters"})"), 200},
      {"a refused call", call_request(host(), "", "{}"), 403},
  };
  for (const auto& c : cases) {
    Reply r = raw_request(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
    EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << c.what;
    EXPECT_EQ(r.head.find(token_), std::string::npos) << c.what;
    EXPECT_TRUE(has_header(r, "X-Frame-Options: DENY")) << c.what << "\n" << r.head;
    const std::regex csp(R"(\r\nContent-Security-Policy: ([^\r]*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.head, m, csp)) << c.what << "\n" << r.head;
    EXPECT_NE(m[1].str().find("default-src 'self'"), std::string::npos) << m[1];
    EXPECT_NE(m[1].str().find("frame-ancestors 'none'"), std::string::npos) << m[1];
    if (std::string_view(c.what) == "the page") {
      EXPECT_NE(r.body.find("<script src=\"/__brevanto/bridge.js\"></script>"), std::string::npos);
    }
    if (std::string_view(c.what) == "the bridge script") {
      EXPECT_TRUE(has_header(r, "Content-Type: text/javascript; charset=utf-8")) << r.head;
      EXPECT_NE(r.body.find("X-Brevanto-Token"), std::string::npos);
      EXPECT_EQ(r.body.find("EventSource"), std::string::npos);
    }
  }
}

TEST_F(ServeDoor, BadMessagesComeBackAsSentencesAndNeverHurtTheDoor) {
  const std::string depth = "The JSON text nests arrays and objects deeper than 64 levels.";
  const std::string deep(100'000, '[');
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"missing argument", R"({"id":"a","kind":"invoke","name":"delete_matter","args":{}})",
       "missing required argument \"matterId\" for command \"delete_matter\""},
      {"not JSON", "not json", "The text is not valid JSON."},
      {"not an object", "[1]", "The page sent a message that is not a JSON object."},
      // About 200 KB; parsed without a bound it overflowed the stack.
      {"arguments nested 100,000 deep", R"({"id":"a","kind":"invoke","name":"list_matters","args":)" + deep +
                                            std::string(100'000, ']') + "}",
       depth},
      {"a message nested deep and never closed", R"({"kind":)" + deep, depth},
  };
  for (const auto& c : cases) {
    Reply r = raw_request(port_, call_request(host(), token_header(), c.body));
    ASSERT_EQ(r.status, 200) << c.what;
    Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["ok"], false) << c.what;
    EXPECT_EQ(answer["error"], c.error) << c.what;
  }
  // A body over 1 MiB is refused before it is read whole.
  const std::string huge = R"({"id":1,"kind":"invoke","name":"create_matter","args":{"name":")" +
                           std::string(1 << 20, 'x') + "\"}}";
  Reply r = raw_request(port_, call_request(host(), token_header(), huge));
  EXPECT_EQ(r.status, 413) << r.head;
  EXPECT_EQ(r.body, "The request body is larger than 1048576 bytes.");
  EXPECT_EQ(call("list_matters")["value"].size(), 3u) << "the door still answers";
}

TEST_F(ServeDoor, PdfsAreReadThroughTheDoorsOwnReaderChild) {
  const Json matter = call("create_matter", {{"name", "PDF"}});
  ASSERT_EQ(matter["ok"], true) << matter.dump();
  const std::string pdf = std::string(BREVANTO_SOURCE_DIR) + "/tests/fixtures/broken/plain.pdf";
  const Json imported = call("import_documents", {{"matterId", matter["value"]["id"]}, {"paths", {pdf}}});
  ASSERT_EQ(imported["ok"], true) << imported.dump();
  EXPECT_GE(imported["value"][0]["chunkCount"], 1) << imported.dump();
}

TEST_F(ServeDoor, EventsArriveOverTheStreamInOrder) {
  Reply head;
  const int fd = open_stream(&head);
  ASSERT_EQ(head.status, 200) << head.head;
  EXPECT_TRUE(has_header(head, "Content-Type: text/event-stream")) << head.head;
  EXPECT_EQ(head.head.find("Access-Control-Allow"), std::string::npos);

  EXPECT_EQ(call("pull_required_models")["ok"], true);

  // Read what the stream has delivered by now.
  std::string stream;
  timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) stream.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::vector<Json> events;
  for (std::size_t at = stream.find("data: "); at != std::string::npos; at = stream.find("data: ", at + 1)) {
    events.push_back(Json::parse(stream.substr(at + 6, stream.find('\n', at) - at - 6)));
  }
  ASSERT_GE(events.size(), 2u) << stream;
  // The embedding model is pulled first, then the answer model; each ends in "success".
  std::vector<std::string> successes;
  for (const auto& e : events) {
    EXPECT_EQ(e["event"], "model-pull-progress");
    if (e["payload"]["status"] == "success") successes.push_back(e["payload"]["model"]);
  }
  EXPECT_EQ(successes, (std::vector<std::string>{"nomic-embed-text", "qwen3:8b"}));
  EXPECT_EQ(events.back()["payload"]["status"], "success");
}

// The door reads a matter's vectors as soon as the page lists its
// conversation, so the first question does not wait for them. Seen from
// outside as the bytes the door process reads (/proc/PID/io): listing the
// matters reads a few pages; listing the conversation reads the vectors.
TEST_F(ServeDoor, ListingAConversationReadsTheMattersVectorsAhead) {
  const Json matter = call("create_matter", {{"name", "Lease"}});
  ASSERT_EQ(matter["ok"], true) << matter.dump();
  const std::string matter_id = matter["value"]["id"];
  const std::filesystem::path text = home_ / "lease.txt";
  {
    std::ofstream out(text);
    for (int i = 0; i < 1500; ++i) {
      for (int r = 0; r < 3; ++r) out << "Clause " << i << ". The tenant keeps paragraph " << i << " in good repair. ";
      out << "\n\n";
    }
  }
  const Json imported = call("import_documents", {{"matterId", matter_id}, {"paths", {text.string()}}});
  ASSERT_EQ(imported["ok"], true) << imported.dump();
  const std::int64_t chunks = imported["value"][0]["chunkCount"];
  ASSERT_GE(chunks, 100);
  // The stand-in engine's vectors: 768 floats.
  const std::int64_t vector_bytes = chunks * 768 * std::int64_t{sizeof(float)};

  auto bytes_read = [&] {
    std::ifstream io("/proc/" + std::to_string(door_->pid()) + "/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return std::int64_t{-1};
  };
  // A listing, then what the door read by the time it had read the vectors,
  // or after 10 s; each in a new door, whose cache is empty.
  auto read_after = [&](const std::string& command, const Json& args) {
    start(engine_.url());
    const std::int64_t before = bytes_read();
    EXPECT_EQ(call(command, args)["ok"], true) << command;
    std::int64_t grown = 0;
    for (int i = 0; i < 100; ++i) {
      grown = bytes_read() - before;
      if (grown >= vector_bytes) break;
      std::this_thread::sleep_for(100ms);
    }
    return grown;
  };
  EXPECT_LT(read_after("list_matters", Json::object()), vector_bytes) << "the matters' listing reads no vectors";
  EXPECT_GE(read_after("list_messages", {{"matterId", matter_id}}), vector_bytes)
      << "listing the conversation did not read the matter's vectors";
}

// Open streams are capped and never take the door's thread: the door's
// answer to the fifth is a refusal, and calls still answer with every
// stream open.
TEST_F(ServeDoor, EventStreamsAreCappedAndNeverHoldTheDoor) {
  std::vector<int> open;
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    Reply head;
    const int fd = open_stream(&head);
    if (head.status == 200) {
      open.push_back(fd);
    } else {
      EXPECT_EQ(head.status, 429) << head.head;
      ++refused;
      ::close(fd);
    }
  }
  EXPECT_EQ(open.size(), 4u);
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(call("list_matters")["ok"], true) << "a call with every stream open";
  // A stream whose client went frees its place.
  ::close(open.back());
  open.pop_back();
  Reply head;
  for (int i = 0; i < 100 && head.status != 200; ++i) {
    std::this_thread::sleep_for(20ms);
    const int fd = open_stream(&head);
    if (head.status == 200) open.push_back(fd);
    else ::close(fd);
  }
  EXPECT_EQ(head.status, 200);
  for (int fd : open) ::close(fd);
}

// Clients that send a request head one line at a time, a line every half
// second, lose their connection once the head deadline passes; meanwhile
// calls are answered.
TEST_F(ServeDoor, SlowClientsAreCutOffAndNeverHoldTheDoor) {
  constexpr int kSlow = 20;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = connect_loopback(port_, 1s);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET / HTTP/1.1\r\nHost: " + host() + "\r\n");
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::thread drip([&] {
    std::vector<bool> gone(kSlow, false);
    while (!stop && cut < kSlow) {
      for (int i = 0; i < kSlow; ++i) {
        if (gone[i]) continue;
        char c;
        const bool closed = !send_all(slow[i], "X-Slow: yes\r\n") ||
                            ::recv(slow[i], &c, 1, MSG_DONTWAIT) == 0;
        if (closed) {
          gone[i] = true;
          ++cut;
        }
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("list_matters")["ok"], true) << "a call among slow clients";
  while (cut < kSlow && std::chrono::steady_clock::now() - started < 20s) std::this_thread::sleep_for(100ms);
  stop = true;
  drip.join();
  EXPECT_EQ(cut, kSlow) << "slow clients kept their connections";
  for (int fd : slow) ::close(fd);
}

// An engine that takes requests and never answers: imports wait on it. Calls
// still answer, and SIGTERM ends the door anyway, or a second signal at once.
class ServeDoorStuckEngine : public ServeDoor {
 protected:
  void SetUp() override { start(stuck_.url()); }
  // Starts `n` imports that will hang, each on its own connection.
  void start_imports(int n) {
    const std::string matter = call("create_matter", {{"name", "Stuck"}})["value"]["id"];
    const std::string text = (home_ / "a.txt").string();
    std::ofstream(text) << "words to embed in a file of some length";
    for (int i = 0; i < n; ++i) {
      const Json body = {{"id", i}, {"kind", "invoke"}, {"name", "import_documents"},
                         {"args", {{"matterId", matter}, {"paths", {text}}}}};
      const int fd = connect_loopback(port_);
      send_all(fd, call_request(host(), token_header(), body.dump()));
      pending_.push_back(fd);
    }
  }
  void TearDown() override {
    stuck_.release();
    for (int fd : pending_) ::close(fd);
  }
  HangingEngine stuck_;
  std::vector<int> pending_;
};

TEST_F(ServeDoorStuckEngine, PendingTasksNeverHoldTheDoorAndSigtermEndsIt) {
  start_imports(10);
  ASSERT_TRUE(stuck_.wait_held(10)) << "imports waited for each other or for the door";
  EXPECT_EQ(call("list_matters")["ok"], true);
  const Json input = {{"ollamaUrl", stuck_.url()}, {"genModel", "g"},    {"embedModel", "e"},
                      {"cloudEnabled", false},      {"cloudProvider", "x"}, {"claudeModel", "c"},
                      {"openaiModel", "o"},         {"googleModel", "g"}};
  EXPECT_EQ(call("save_settings", {{"input", input}})["ok"], true) << "a task among stuck tasks";
  ::kill(door_->pid(), SIGTERM);
  EXPECT_EQ(door_->wait_for(20s), 0) << "the door kept running with tasks in flight";
}

// Whether `sig` has left the process's pending signals, that is, whether a
// thread has taken it into its handler; waits up to 20 s for that.
bool taken(pid_t pid, int sig) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("ShdPnd:")) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) & (1ull << (sig - 1))) == 0) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(ServeDoorStuckEngine, ASecondSignalEndsTheDoorAtOnce) {
  start_imports(1);
  ASSERT_TRUE(stuck_.wait_held(1));
  // The first signal's wind-down waits for the stuck import to notice the
  // stop (the HTTP client looks about once a second), so the second arrives
  // while it waits. The second is sent once the first is taken: two signals
  // pending together are taken in an order of the kernel's choosing.
  ::kill(door_->pid(), SIGTERM);
  ASSERT_TRUE(taken(door_->pid(), SIGTERM));
  ::kill(door_->pid(), SIGINT);
  EXPECT_EQ(door_->wait_for(20s), 128 + SIGINT);
}

// Shutdown ends the transfers in flight, so a command waiting on the engine
// finishes (and writes its audit entry) before the door exits, instead of
// being cut off when the grace time runs out.
TEST_F(ServeDoorStuckEngine, ShutdownEndsTransfersSoWaitingCommandsFinish) {
  start_imports(1);
  ASSERT_TRUE(stuck_.wait_held(1));
  ::kill(door_->pid(), SIGTERM);
  ASSERT_EQ(door_->wait_for(20s), 0);
  start(engine_.url());
  const Json audit = call("list_audit_log");
  ASSERT_EQ(audit["ok"], true) << audit.dump();
  bool imported = false;
  for (const Json& entry : audit["value"]) imported = imported || entry["action"] == "documents_imported";
  EXPECT_TRUE(imported) << "the import was cut off: " << audit.dump();
}

TEST_F(ServeDoor, SigtermStopsTheDoorCleanly) { EXPECT_EQ(door_->stop(SIGTERM), 0); }

}  // namespace
