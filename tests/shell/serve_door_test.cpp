// The browser door, spoken to with a raw socket the way an attacker's page or
// a local program would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "base/json.hpp"
#include "support/background_process.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
using base::Json;
using namespace testing_support;

struct Reply {
  int status = 0;
  std::string head, body;
};

// One HTTP/1.1 request over a fresh connection, read until the server closes.
Reply raw_request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  ::send(fd, request.data(), request.size(), 0);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Reply r;
  auto split = data.find("\r\n\r\n");
  r.head = data.substr(0, split);
  r.body = split == std::string::npos ? "" : data.substr(split + 4);
  if (data.starts_with("HTTP/1.1 ")) r.status = std::stoi(data.substr(9, 3));
  return r;
}

class ServeDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
    door_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{brevanto_binary(), "serve", "--port", "0"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", home_.path().string()}, {"OLLAMA_URL", engine_.url()}});
    const std::string& line = door_->first_line();
    const std::string prefix = "Brevanto is at http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    port_ = std::stoi(line.substr(prefix.size()));
    token_ = line.substr(line.find("?token=") + 7);
    ASSERT_EQ(token_.size(), 48u);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string call_request(const std::string& host_header, const std::string& extra, const std::string& body) {
    return "POST /__brevanto/call HTTP/1.1\r\nHost: " + host_header + "\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  TempDir home_;
  StandInEngine engine_;
  std::unique_ptr<BackgroundProcess> door_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ServeDoor, OnlyTokenBearingSameOriginRequestsToTheRightHostGetThrough) {
  const std::string body = R"({"id":7,"kind":"invoke","name":"list_matters","args":{}})";
  const std::string token = "X-Brevanto-Token: " + token_ + "\r\n";
  const std::string origin = "Origin: http://" + host() + "\r\n";
  struct Case {
    const char* what;
    std::string host, extra;
    int status;
  } cases[] = {
      {"no token", host(), origin, 403},
      {"wrong token", host(), "X-Brevanto-Token: " + std::string(48, 'a') + "\r\n", 403},
      {"cookie with wrong token", host(), "Cookie: brevanto_token=" + token_.substr(1) + "x\r\n", 403},
      {"foreign host", "attacker.example", token, 421},
      {"look-alike host", "localhost.attacker.example:" + std::to_string(port_), token, 421},
      {"empty host", "", token, 421},
      {"foreign origin", host(), token + "Origin: http://attacker.example\r\n", 403},
      {"good request", host(), token + origin, 200},
      {"good request by cookie", "localhost:" + std::to_string(port_), "Cookie: a=b; brevanto_token=" + token_ + "\r\n", 200},
  };
  for (const auto& c : cases) {
    Reply r = raw_request(port_, call_request(c.host, c.extra, body));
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

TEST_F(ServeDoor, TokenInAddressBecomesStrictCookieAndPageGetsBridge) {
  Reply first = raw_request(port_, "GET /?token=" + token_ + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(first.status, 303);
  EXPECT_NE(first.head.find("Set-Cookie: brevanto_token=" + token_ + "; Path=/; HttpOnly; SameSite=Strict"),
            std::string::npos)
      << first.head;
  Reply wrong = raw_request(port_, "GET /?token=nope HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(wrong.status, 403);
  Reply script = raw_request(port_, "GET /__brevanto/bridge.js HTTP/1.1\r\nHost: " + host() +
                                        "\r\nCookie: brevanto_token=" + token_ + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.head.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_NE(script.body.find("__BREVANTO__"), std::string::npos);
}

TEST_F(ServeDoor, CommandErrorsComeBackAsSentences) {
  const std::string token = "X-Brevanto-Token: " + token_ + "\r\n";
  Reply r = raw_request(port_, call_request(host(), token, R"({"id":"a","kind":"invoke","name":"delete_matter","args":{}})"));
  ASSERT_EQ(r.status, 200);
  Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["id"], "a");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "missing required argument \"matterId\" for command \"delete_matter\"");
  r = raw_request(port_, call_request(host(), token, "not json"));
  EXPECT_EQ(Json::parse(r.body)["ok"], false);
}

TEST_F(ServeDoor, PdfsAreReadThroughTheDoorsOwnReaderChild) {
  const std::string token = "X-Brevanto-Token: " + token_ + "\r\n";
  auto call = [&](const std::string& name, const Json& args) {
    const Json body = {{"id", 1}, {"kind", "invoke"}, {"name", name}, {"args", args}};
    return Json::parse(raw_request(port_, call_request(host(), token, body.dump())).body);
  };
  const Json matter = call("create_matter", {{"name", "PDF"}});
  ASSERT_EQ(matter["ok"], true) << matter.dump();
  const std::string pdf = std::string(BREVANTO_SOURCE_DIR) + "/tests/fixtures/broken/plain.pdf";
  const Json imported = call("import_documents", {{"matterId", matter["value"]["id"]}, {"paths", {pdf}}});
  ASSERT_EQ(imported["ok"], true) << imported.dump();
  EXPECT_GE(imported["value"][0]["chunkCount"], 1) << imported.dump();
}

TEST_F(ServeDoor, EventsArriveOverTheStreamInOrder) {
  // The stream: a raw connection kept open while a pull runs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string open = "GET /__brevanto/events HTTP/1.1\r\nHost: " + host() + "\r\nCookie: brevanto_token=" +
                           token_ + "\r\n\r\n";
  ::send(fd, open.data(), open.size(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the door register the stream

  Reply r = raw_request(port_, call_request(host(), "X-Brevanto-Token: " + token_ + "\r\n",
                                            R"({"id":1,"kind":"invoke","name":"pull_required_models","args":{}})"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body)["ok"], true) << r.body;

  // Read what the stream has delivered by now.
  std::string stream;
  timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) stream.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(stream.find("Access-Control-Allow"), std::string::npos);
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

TEST_F(ServeDoor, SigtermStopsTheDoorCleanly) { EXPECT_EQ(door_->stop(SIGTERM), 0); }

}  // namespace
