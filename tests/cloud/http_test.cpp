// The shared HTTP client against loopback servers: what goes out on the wire,
// what comes back, and the client's failure texts.
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>

#include "loopback.hpp"
#include "support/proxy_stand_in.hpp"

namespace {
using namespace cloud_testing;
using namespace std::chrono_literals;
using testing_support::ProxyStandIn;
using testing_support::ScopedEnv;

// Passed as the Limits where a failing or hanging call must end quickly. The first value is 300ms
// and the second is zero. The DeadPort that accepts but never answers relies on this to end with
// "error sending request" instead of waiting.
constexpr net::Limits kShort{300ms, 0ms};

// Looks up each exact code, not its class. So 299 falls outside the table even though it is a 2xx
// code, and 529 does too, and both print "<unknown status code>" after the number.
TEST(StatusText, NumberSpaceAndStandardPhrase) {
  const struct {
    long code;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {529, "529 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::status_text(c.code), c.text);
}

// The URL, method, headers and body must reach the server as given. The reply's status and body
// come back unchanged.
TEST(HttpRequest, SendsMethodHeadersAndBodyAsGiven) {
  RecordingServer server;
  server.reply({201, "{\"id\":1}"});
  net::Request req;
  req.method = "POST";
  // The query string is part of the URL and must arrive in the request target untouched, which is
  // checked against seen[0].target.
  req.url = server.url() + "/v1/things?limit=1";
  req.headers = {{"x-api-key", "sk-1"}, {"content-type", "application/json"}};
  req.body = "{\"a\":\"b\"}";

  // An empty Limits value, so no time limit applies here.
  auto r = net::request(req, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  ASSERT_TRUE(r->body);
  EXPECT_EQ(*r->body, "{\"id\":1}");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/things?limit=1");
  EXPECT_EQ(seen[0].body, "{\"a\":\"b\"}");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The body goes out with no Expect header. With Expect: 100-continue, the client would first
  // wait for an interim reply before sending it.
  EXPECT_EQ(seen[0].header("Expect"), "<absent>");
}

// The client adds no Content-Type of its own, whatever the method and whether or not a body is
// given.
TEST(HttpRequest, MethodsAndBodiesWithoutAContentTypeOfItsOwn) {
  RecordingServer server;
  server.reply({200, "reply"});
  const struct {
    const char* method;
    std::optional<std::string> body;
    const char* reply;  // HEAD answers carry no body
  } cases[] = {
      {"GET", std::nullopt, "reply"},
      {"POST", std::string("raw"), "reply"},
      {"POST", std::nullopt, "reply"},
      {"PUT", std::string("put body"), "reply"},
      {"DELETE", std::nullopt, "reply"},
      {"HEAD", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Clears the log so that each case sees exactly one recorded request.
    server.forget();
    net::Request req;
    req.method = c.method;
    req.url = server.url() + "/m";
    // A POST with std::nullopt is still sent. The server then records an empty body, which is why
    // the check below uses value_or("").
    req.body = c.body;
    auto r = net::request(req, kShort);
    ASSERT_TRUE(r) << r.error();
    // The response body is a separate result with its own error(), so a request can succeed while
    // its body fails.
    ASSERT_TRUE(r->body) << r->body.error();
    EXPECT_EQ(*r->body, c.reply);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    EXPECT_EQ(seen[0].header("Content-Type"), "<absent>");
  }
}

// wants_body receives the status and decides whether the body is read. Returning false gives an
// empty body that still counts as success, for any status.
TEST(HttpRequest, ReadsOrSkipsTheBodyOfAnyStatus) {
  RecordingServer server;
  const struct {
    int status;
    bool wanted;
    const char* expected;
  } cases[] = {
      {500, true, "<html>oops</html>"},
      {404, false, ""},
      {200, false, ""},
      {200, true, "<html>oops</html>"},
  };
  for (const auto& c : cases) {
    server.reply({c.status, "<html>oops</html>", "text/html"});
    net::Request req;
    req.url = server.url() + "/x";
    // Captures c by reference. This is safe only because the callback runs inside this iteration's
    // request call.
    req.wants_body = [&](long status) {
      EXPECT_EQ(status, c.status);
      return c.wanted;
    };
    auto r = net::request(req, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    ASSERT_TRUE(r->body) << r->body.error();
    EXPECT_EQ(*r->body, c.expected);
  }
}

// A 302 is returned as the answer itself. The server records a single request, so the Location
// target "/elsewhere" is never fetched.
TEST(HttpRequest, RedirectIsTheFinalAnswer) {
  RecordingServer server;
  server.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/from") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    }
  });
  net::Request req;
  req.url = server.url() + "/from";
  auto r = net::request(req, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  ASSERT_EQ(server.seen().size(), 1u);
}

// With on_body_piece set, each piece goes to the callback in arrival order. The returned body
// stays empty, so streamed bytes are not also buffered.
TEST(HttpRequest, StreamsBodyPiecesInOrder) {
  RecordingServer server;
  server.handle([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      for (const std::string piece : {"one\n", "two\n", "three\n"}) {
        sink.write(piece.data(), piece.size());
        // Spaces the pieces out so they can arrive in separate reads rather than as one block.
        std::this_thread::sleep_for(5ms);
      }
      sink.done();
      return true;
    });
  });
  std::string streamed;
  net::Request req;
  req.url = server.url() + "/stream";
  req.on_body_piece = [&](std::string_view piece) { streamed += piece; };
  auto r = net::request(req, {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->body);
  EXPECT_EQ(*r->body, "");
  EXPECT_EQ(streamed, "one\ntwo\nthree\n");
}

// An exception from on_body_piece does not escape request(). The status 200 is still reported, and
// only the body turns into an error naming the URL in parentheses.
TEST(HttpRequest, ConsumerThatThrowsBreaksTheBody) {
  RecordingServer server;
  server.reply({200, "data"});
  net::Request req;
  req.url = server.url() + "/x";
  req.on_body_piece = [](std::string_view) { throw std::runtime_error("full"); };
  auto r = net::request(req, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_FALSE(r->body);
  EXPECT_EQ(r->body.error(), "request or response body error for url (" + server.url() + "/x)");
}

// Two requests through one Client show up with the same remote port. That means the second reused
// the first one's connection.
TEST(HttpRequest, OneClientKeepsItsConnectionBetweenRequests) {
  RecordingServer server;
  auto client = net::Client::create({});
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    net::Request req;
    req.url = server.url() + "/x";
    ASSERT_TRUE(client->send(req));
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST(HttpRequest, FailureTexts) {
  // Refused finds nothing listening, while hung accepts the connection but never answers. Both
  // give the same "error sending request" text with the full URL, query included.
  DeadPort refused(/*listening=*/false);
  DeadPort hung(/*listening=*/true);
  const struct {
    std::string url;
    std::vector<net::Header> headers;
    std::string error;
  } cases[] = {
      {refused.url() + "/a", {}, "error sending request for url (" + refused.url() + "/a)"},
      {hung.url() + "/b?x=1", {}, "error sending request for url (" + hung.url() + "/b?x=1)"},
      {"not a url", {}, "builder error"},
      {"ftp://127.0.0.1/file", {}, "builder error"},
      {refused.url(), {{"x-api-key", "sk\r\nx-injected: 1"}}, "builder error"},
      {refused.url(), {{"bad name", "v"}}, "builder error"},
  };
  for (const auto& c : cases) {
    net::Request req;
    req.url = c.url;
    req.headers = c.headers;
    // The last four cases are rejected before anything is sent, and their text has no URL. The
    // cases are a string that is not a URL, a non-http scheme, a header value containing CR LF,
    // and a header name containing a space.
    auto r = net::request(req, kShort);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The status arrives before the limit runs out, so it is kept. The body read that hits the limit
// becomes the body's error instead.
TEST(HttpRequest, TimeLimitWhileReadingBreaksTheBodyNotTheStatus) {
  RecordingServer server;
  StallingBody stall;
  server.handle(stall.handler(200));
  net::Request req;
  req.url = server.url() + "/slow";
  auto r = net::request(req, kShort);
  // Lets the server's content provider leave its wait loop. The StallingBody destructor would do
  // the same if an assertion returned early.
  stall.release();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_FALSE(r->body);
  EXPECT_EQ(r->body.error(), "request or response body error for url (" + server.url() + "/slow)");
}

TEST(HttpRequest, AServerThatStopsSendingEndsTheRequestAfterTheStallLimit) {
  DeadPort hung(/*listening=*/true);  // takes the connection, never answers
  RecordingServer server;
  StallingBody stall;
  server.handle(stall.handler(200));  // sends the status and a few bytes, then nothing
  // Only the stall limit is set; the other fields keep their defaults. The test shows it ends both
  // a connection that never gets a status and a body that stops part-way.
  const net::Limits limits{.stall = 400ms};

  net::Request before;
  before.url = hung.url() + "/a";
  auto r = net::request(before, limits);
  ASSERT_FALSE(r);
  // Before any status, a stall fails the whole request with the text built by net::stalled_error.
  EXPECT_EQ(r.error(), net::stalled_error(before.url));

  net::Request after;
  after.url = server.url() + "/b";
  r = net::request(after, limits);
  stall.release();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_FALSE(r->body);
  // After the status, the same stall keeps the 200 and fails only the body.
  EXPECT_EQ(r->body.error(), net::stalled_error(after.url));
}

// Sends 12 bytes 150ms apart, about 1.8s in all, which is three times the 600ms stall limit. Each
// gap stays under 600ms, so the stall limit measures silence since the last bytes, not total time.
TEST(HttpRequest, ASlowButSteadyAnswerIsNotAStall) {
  RecordingServer server;
  server.handle([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(150ms);
        sink.write("x", 1);
      }
      sink.done();
      return true;
    });
  });
  net::Request req;
  req.url = server.url() + "/trickle";
  auto r = net::request(req, {.stall = 600ms});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->body) << r->body.error();
  EXPECT_EQ(*r->body, std::string(12, 'x'));
}

TEST(HttpRequest, CancelAllEndsTransfersInFlightAndRefusesNewOnes) {
  DeadPort hung(/*listening=*/true);
  RecordingServer server;
  StallingBody stall;
  server.handle(stall.handler(200));
  // Runs a request on its own thread with default limits. Only cancel_all can end it.
  auto waiting = [](std::string url) {
    return std::async(std::launch::async, [url] {
      net::Request req;
      req.url = url;
      return net::request(req, {});  // no limit of its own: would wait for ever
    });
  };
  auto no_status = waiting(hung.url() + "/a");
  auto mid_body = waiting(server.url() + "/b");
  while (server.seen().empty()) std::this_thread::sleep_for(10ms);

  // Called only after the server has recorded the mid-body request, so that transfer is known to
  // be in flight.
  net::cancel_all();
  // The destructor restores the client even when an ASSERT returns from the test early. Without
  // it, later tests in the process would find every request refused.
  struct Resume {
    ~Resume() { net::resume_for_tests(); }
  } resume;
  auto r = no_status.get();
  ASSERT_FALSE(r);
  // A transfer cancelled before its status fails as a whole with cancelled_error.
  EXPECT_EQ(r.error(), net::cancelled_error(hung.url() + "/a"));
  r = mid_body.get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(r->body);
  // A transfer cancelled mid-body keeps its status and fails only its body.
  EXPECT_EQ(r->body.error(), net::cancelled_error(server.url() + "/b"));

  // Clearing the log lets the emptiness check below prove that the refused request never reached
  // the server.
  server.forget();
  net::Request later;
  later.url = server.url() + "/c";
  r = net::request(later, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), net::cancelled_error(later.url));
  EXPECT_TRUE(server.seen().empty());

  net::resume_for_tests();  // (what `resume` also does if the test ends early)
  stall.release();
  // reply() also drops the stalling handler, so the request after resume gets a plain 200.
  server.reply({200, "ok"});
  r = net::request(later, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpLoopback, WhichHostsAreThisMachinesLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:11434", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:11434", true},
      {"http://LOCALHOST", true},
      {"http://engine.localhost:1", true},
      {"http://[::1]:11434", true},
      {"https://127.0.0.1", true},
      {"http://0.0.0.0:11434", false},  // every interface, not loopback
      {"http://[::]:11434", false},
      {"http://192.0.2.10:11434", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://[::ffff:10.0.0.1]", false},
      {"not a url", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(net::is_loopback_url(url), loopback) << url;
  // url_host drops the scheme, port and path, keeps the brackets around an IPv6 host, and gives
  // std::nullopt for text it cannot parse.
  EXPECT_EQ(net::url_host("http://engine.firm.example:11434/api"), "engine.firm.example");
  EXPECT_EQ(net::url_host("http://[fd00::1]:80"), "[fd00::1]");
  EXPECT_EQ(net::url_host("not a url"), std::nullopt);
}

TEST(HttpLoopback, RequestsToLoopbackNeverUseTheEnvironmentsProxy) {
  ProxyStandIn proxy;
  RecordingServer server;
  server.reply({200, "direct"});
  // Each variable is set only for its own iteration by ScopedEnv. Every request must still go
  // direct: the server records all three, and the proxy records none.
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    ScopedEnv env(variable, proxy.url());
    net::Request req;
    req.url = server.url() + "/x";
    auto r = net::request(req, kShort);
    ASSERT_TRUE(r) << variable << ": " << r.error();
    EXPECT_EQ(r->body.value_or(""), "direct") << variable;
  }
  EXPECT_EQ(server.seen().size(), 3u);
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{});
}

}  // namespace
