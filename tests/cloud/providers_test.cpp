// The three cloud providers against a loopback stand-in of their APIs: the
// exact requests, the decoding of their replies, key checks and failures.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "cloud/claude/claude.hpp"
#include "cloud/google/google.hpp"
#include "cloud/openai/openai.hpp"
#include "loopback.hpp"

namespace {
using namespace cloud_testing;
using namespace std::chrono_literals;

// A table of function pointers that lets one test body run against each provider. generate takes
// the endpoint, key, model and prompt; validate_key takes the endpoint and key.
struct Provider {
  const char* name;
  base::Result<std::string> (*generate)(const cloud::Endpoint&, const std::string&, const std::string&,
                                        const std::string&);
  cloud::KeyCheck (*validate_key)(const cloud::Endpoint&, const std::string&);
  // Only kGoogle's path contains the model name. The other two carry it in the request body.
  const char* generate_path;  // with the model "m-1"
  const char* key_path;
  const char* answer_body;    // a 2xx reply answering "ok"
};

const Provider kClaude{"claude",
                       claude::generate,
                       claude::validate_key,
                       "/v1/messages",
                       "/v1/models?limit=1",
                       R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})"};
const Provider kOpenai{"openai",
                       openai::generate,
                       openai::validate_key,
                       "/v1/chat/completions",
                       "/v1/models",
                       R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})"};
const Provider kGoogle{"google",
                       google::generate,
                       google::validate_key,
                       "/v1beta/models/m-1:generateContent",
                       "/v1beta/models",
                       R"({"candidates":[{"content":{"parts":[{"text":"ok"}],"role":"model"}}]})"};
// The order matters: ConcurrentCallsKeepTheirOwnAnswers picks providers by i % 3.
const Provider* const kAll[] = {&kClaude, &kOpenai, &kGoogle};

// Each test gets a fresh RecordingServer on its own port.
class CloudProviders : public ::testing::Test {
 protected:
  RecordingServer server_;
  // server_ is declared first, so its URL already exists when endpoint_ is initialised from it.
  cloud::Endpoint endpoint_{server_.url()};  // every provider's, here
};

TEST_F(CloudProviders, GenerateSendsTheExactRequest) {
  // Quotes, a line feed, a tab and non-ASCII text show the JSON escaping.
  const std::string prompt = "Frage: \"§ 1\"\nZeile\tzwei";
  // The escaped form is exactly what must appear in the JSON body. Quote, line feed and tab become
  // backslash sequences, while the non-ASCII character is kept as it is.
  const std::string escaped = R"(Frage: \"§ 1\"\nZeile\tzwei)";
  const struct {
    const Provider& provider;
    std::string model;
    std::string target;
    std::string body;
    // Each case lists every provider's credential headers. This checks that the other providers'
    // headers stay absent, not only that the right one is present.
    std::map<std::string, std::string> headers;  // every credential header, present or absent
  } cases[] = {
      {kClaude, "claude-opus-4-8", "/v1/messages",
       R"({"max_tokens":2048,"messages":[{"content":")" + escaped + R"(","role":"user"}],"model":"claude-opus-4-8"})",
       {{"x-api-key", "sk-test"}, {"anthropic-version", "2023-06-01"}, {"Authorization", "<absent>"},
        {"x-goog-api-key", "<absent>"}}},
      {kOpenai, "gpt-5", "/v1/chat/completions",
       R"({"max_completion_tokens":2048,"messages":[{"content":")" + escaped + R"(","role":"user"}],"model":"gpt-5"})",
       {{"x-api-key", "<absent>"}, {"anthropic-version", "<absent>"}, {"Authorization", "Bearer sk-test"},
        {"x-goog-api-key", "<absent>"}}},
      {kGoogle, "gemini-2.5-pro", "/v1beta/models/gemini-2.5-pro:generateContent",
       R"({"contents":[{"parts":[{"text":")" + escaped + R"("}]}],"generationConfig":{"maxOutputTokens":2048}})",
       {{"x-api-key", "<absent>"}, {"anthropic-version", "<absent>"}, {"Authorization", "<absent>"},
        {"x-goog-api-key", "sk-test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.name);
    server_.forget();
    server_.reply({200, c.provider.answer_body});
    auto answer = c.provider.generate(endpoint_, "sk-test", c.model, prompt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "ok");

    auto seen = server_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, c.target);
    // A byte-for-byte comparison, so key order, the 2048 output cap and the absence of spaces all
    // matter. kGoogle's body carries no model, because its model sits in the path.
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen[0].header(name), value) << name;
  }
}

// A key check must be a bodiless GET to key_path, with no Content-Type and only the matching
// credential headers.
TEST_F(CloudProviders, KeyCheckSendsTheExactRequest) {
  const struct {
    const Provider& provider;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {kClaude, {{"x-api-key", "sk-test"}, {"anthropic-version", "2023-06-01"}, {"Authorization", "<absent>"}}},
      {kOpenai, {{"x-api-key", "<absent>"}, {"Authorization", "Bearer sk-test"}, {"x-goog-api-key", "<absent>"}}},
      {kGoogle, {{"x-api-key", "<absent>"}, {"Authorization", "<absent>"}, {"x-goog-api-key", "sk-test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.name);
    server_.forget();
    server_.reply({200, "{\"data\":[]}"});
    // Any 200 counts as a valid key. The body is not inspected here.
    EXPECT_TRUE(c.provider.validate_key(endpoint_, "sk-test").ok);
    auto seen = server_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.provider.key_path);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].header("Content-Type"), "<absent>");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen[0].header(name), value) << name;
  }
}

// The rules behind the table are as follows. kClaude joins text blocks with a line feed, skips
// other blocks and text blocks without text, and reports a refusal stop reason as a decline.
// kOpenai takes only the first choice. kGoogle concatenates the text parts of the first candidate
// only. All three trim surrounding whitespace, including Unicode spaces, and report empty results
// as empty responses. Shapes they cannot read become decode errors, and non-2xx replies become API
// errors carrying error.message or nothing.
TEST_F(CloudProviders, RepliesBecomeAnswersOrSentences) {
  const std::string decode = "error decoding response body";
  const struct {
    const Provider& provider;
    int status;
    std::string body;
    bool ok;
    // Holds the answer when ok is true, otherwise the whole error text.
    std::string expected;  // the answer, or the error text
  } cases[] = {
      // Claude: text blocks joined by a line feed, other blocks ignored.
      {kClaude, 200,
       R"({"content":[{"type":"thinking","thinking":"hmm","signature":"s"},{"type":"text","text":"First"},)"
       R"({"type":"text","text":"Second"}],"stop_reason":"end_turn"})",
       true, "First\nSecond"},
      {kClaude, 200, R"({"content":[{"type":"text","text":" \n\u00a0Answer\u2003\n"}],"stop_reason":null})", true,
       "Answer"},
      {kClaude, 200, R"({"content":[{"type":"text"},{"type":"text","text":"B"}]})", true, "B"},
      {kClaude, 200, R"({"content":[{"type":"text","text":"I would rather not"}],"stop_reason":"refusal"})", false,
       "Claude declined to answer this request."},
      {kClaude, 200, R"({"content":[{"type":"thinking","thinking":"only thoughts"}]})", false,
       "Claude returned an empty response."},
      {kClaude, 200, R"({"content":[{"type":"text","text":" \u3000\n"}]})", false,
       "Claude returned an empty response."},
      {kClaude, 200, R"({"content":[]})", false, "Claude returned an empty response."},
      {kClaude, 200, R"({"id":"msg_1","stop_reason":"end_turn"})", false, decode},
      {kClaude, 200, R"({"content":[{"text":"no type"}]})", false, decode},
      {kClaude, 200, "<html>gateway</html>", false, decode},
      {kClaude, 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", false,
       "Claude API error (HTTP 529): Overloaded"},
      {kClaude, 401, R"({"type":"error","error":{"type":"authentication_error"}})", false,
       "Claude API error (HTTP 401): "},
      // OpenAI: the first choice's content.
      {kOpenai, 200, R"({"choices":[{"message":{"content":"  Hi  "}},{"message":{"content":"other"}}]})", true, "Hi"},
      {kOpenai, 200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})", false,
       "OpenAI returned an empty response."},
      {kOpenai, 200, R"({"choices":[{"message":{"role":"assistant"}}]})", false, "OpenAI returned an empty response."},
      {kOpenai, 200, R"({"choices":[]})", false, "OpenAI returned an empty response."},
      {kOpenai, 200, R"({"id":"chatcmpl-1","object":"chat.completion"})", false, decode},
      {kOpenai, 200, R"({"choices":[{"index":0,"finish_reason":"stop"}]})", false, decode},
      {kOpenai, 200, R"({"choices":[{"message":{"content":"x"}},{"index":1}]})", false, decode},
      {kOpenai, 429, R"({"error":{"message":"Rate limit","type":"requests","code":"rate_limit_exceeded"}})", false,
       "OpenAI API error (HTTP 429): Rate limit"},
      {kOpenai, 500, "<html><body><h1>500 Internal Server Error</h1></body></html>", false,
       "OpenAI API error (HTTP 500): "},
      {kOpenai, 400, R"({"error":"a plain string"})", false, "OpenAI API error (HTTP 400): "},
      {kOpenai, 404, R"({"error":{"message":null}})", false, "OpenAI API error (HTTP 404): "},
      // Gemini: the parts of the first candidate, joined with nothing between.
      {kGoogle, 200, R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":"lo"}]}}]})", true, "Hello"},
      {kGoogle, 200,
       R"({"candidates":[{"content":{"parts":[{"text":" A"},{"inlineData":{}},{"text":"B "}]}},)"
       R"({"content":{"parts":[{"text":"second candidate"}]}}]})",
       true, "AB"},
      {kGoogle, 200, R"({"promptFeedback":{"blockReason":"SAFETY"}})", false, "Gemini returned an empty response."},
      {kGoogle, 200, R"({"candidates":[{"finishReason":"SAFETY"}]})", false, "Gemini returned an empty response."},
      {kGoogle, 200, R"({"candidates":[{"content":{"role":"model"}}]})", false, "Gemini returned an empty response."},
      {kGoogle, 200, R"([1, 2])", false, decode},
      {kGoogle, 200, R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})", false, decode},
      {kGoogle, 403,
       R"({"error":{"code":403,"message":"Method doesn't allow unregistered callers","status":"PERMISSION_DENIED"}})",
       false, "Gemini API error (HTTP 403): Method doesn't allow unregistered callers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider.name) + " " + std::to_string(c.status) + " " + c.body);
    // The 500 case is served as text/html, yet still yields the API error with an empty message.
    server_.reply({c.status, c.body, c.status == 500 ? "text/html" : "application/json"});
    auto r = c.provider.generate(endpoint_, "sk-test", "m-1", "prompt");
    // Prints whichever side came back, so a wrong branch shows its text.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.expected);
  }
}

// Only 200 is valid. A 401 means an invalid key for all three providers. A 403 means missing
// permission for kClaude and kOpenai but an invalid key for kGoogle, and 400 means an invalid key
// only for kGoogle. Every other status, including other 2xx codes, is reported as unexpected along
// with its number.
TEST_F(CloudProviders, KeyCheckStatusTable) {
  const std::string valid = "API key is valid.";
  const std::string invalid = "Invalid API key.";
  const std::string denied = "This API key lacks permission.";
  const struct {
    int status;
    std::string claude;
    std::string openai;
    std::string google;
  } cases[] = {
      {200, valid, valid, valid},
      {201, "Unexpected response from Anthropic (HTTP 201).", "Unexpected response from OpenAI (HTTP 201).",
       "Unexpected response from Google (HTTP 201)."},
      {204, "Unexpected response from Anthropic (HTTP 204).", "Unexpected response from OpenAI (HTTP 204).",
       "Unexpected response from Google (HTTP 204)."},
      {400, "Unexpected response from Anthropic (HTTP 400).", "Unexpected response from OpenAI (HTTP 400).", invalid},
      {401, invalid, invalid, invalid},
      {403, denied, denied, invalid},
      {404, "Unexpected response from Anthropic (HTTP 404).", "Unexpected response from OpenAI (HTTP 404).",
       "Unexpected response from Google (HTTP 404)."},
      {500, "Unexpected response from Anthropic (HTTP 500).", "Unexpected response from OpenAI (HTTP 500).",
       "Unexpected response from Google (HTTP 500)."},
  };
  for (const auto& c : cases) {
    // The reply carries an error message, but none of the expected details include it.
    server_.reply({c.status, R"({"error":{"message":"not shown"}})"});
    const std::pair<const Provider*, const std::string*> expectations[] = {
        {&kClaude, &c.claude}, {&kOpenai, &c.openai}, {&kGoogle, &c.google}};
    for (const auto& [provider, detail] : expectations) {
      SCOPED_TRACE(std::string(provider->name) + " " + std::to_string(c.status));
      const cloud::KeyCheck check = provider->validate_key(endpoint_, "sk-test");
      EXPECT_EQ(check.ok, c.status == 200);
      EXPECT_EQ(check.detail, *detail);
    }
  }
}

// Both a refused and a hung port fail before any status. The client's text is prefixed with
// "Network error: " and names the full URL of the call made.
TEST_F(CloudProviders, NetworkFailuresBeforeTheStatus) {
  DeadPort refused(/*listening=*/false);
  DeadPort hung(/*listening=*/true);
  for (const DeadPort* port : {&refused, &hung}) {
    // Swaps in the dead port and a 300ms time limit so that the hung port ends quickly.
    endpoint_ = {port->url(), 300ms};
    for (const Provider* p : kAll) {
      SCOPED_TRACE(p->name);
      auto r = p->generate(endpoint_, "sk-test", "m-1", "prompt");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Network error: error sending request for url (" + port->url() + p->generate_path + ")");

      const cloud::KeyCheck check = p->validate_key(endpoint_, "sk-test");
      EXPECT_FALSE(check.ok);
      EXPECT_EQ(check.detail, "Network error: error sending request for url (" + port->url() + p->key_path + ")");
    }
  }
}

// A body cut off by the time limit is reported differently by status. After a 2xx status, the
// client's body error comes back without the "Network error: " prefix. After an error status, the
// API error comes back with an empty message.
TEST_F(CloudProviders, TimeLimitWhileReadingTheBody) {
  StallingBody stall;
  endpoint_.time_limit = 300ms;
  for (const Provider* p : kAll) {
    SCOPED_TRACE(p->name);
    // A 2xx body that breaks off is the client's text alone.
    server_.handle(stall.handler(200));
    auto r = p->generate(endpoint_, "sk-test", "m-1", "prompt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "request or response body error for url (" + server_.url() + p->generate_path + ")");
    // An error body that breaks off leaves the message empty.
    server_.handle(stall.handler(503));
    r = p->generate(endpoint_, "sk-test", "m-1", "prompt");
    ASSERT_FALSE(r);
    // Maps each provider to the name its API error text begins with.
    const std::string api = p == &kClaude ? "Claude" : p == &kOpenai ? "OpenAI" : "Gemini";
    EXPECT_EQ(r.error(), api + " API error (HTTP 503): ");
  }
}

// A key containing a line break fails as a builder error with the "Network error: " prefix. The
// empty log at the end shows that neither call reached the server.
TEST_F(CloudProviders, BrokenKeyNeverReachesTheWire) {
  // A key with a line break cannot smuggle in a header of its own.
  for (const Provider* p : kAll) {
    SCOPED_TRACE(p->name);
    auto r = p->generate(endpoint_, "sk-test\r\nx-injected: yes", "m-1", "prompt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Network error: builder error");
    // A bare line feed in the key is rejected in the same way as CR LF.
    EXPECT_EQ(p->validate_key(endpoint_, "sk\nx").detail, "Network error: builder error");
  }
  EXPECT_TRUE(server_.seen().empty());
}

// The handler echoes each prompt back in the shape its path expects. A mixed-up exchange would
// therefore return another call's prompt.
TEST_F(CloudProviders, ConcurrentCallsKeepTheirOwnAnswers) {
  // Each reply echoes the prompt, so a mixed-up exchange shows as a wrong answer.
  server_.handle([](const httplib::Request& req, httplib::Response& res) {
    using base::Json;
    const Json body = Json::parse(req.body);
    Json reply = Json::object();
    if (req.path == "/v1/messages") {
      reply["content"] = Json::array({Json{{"type", "text"}, {"text", body["messages"][0]["content"]}}});
    } else if (req.path == "/v1/chat/completions") {
      reply["choices"] = Json::array({Json{{"message", Json{{"content", body["messages"][0]["content"]}}}}});
    } else {
      const Json part{{"text", body["contents"][0]["parts"][0]["text"]}};
      reply["candidates"] = Json::array({Json{{"content", Json{{"parts", Json::array({part})}}}}});
    }
    res.set_content(reply.dump(), "application/json");
  });
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < 12; ++i) {
    // Twelve calls rotate through kAll, giving four per provider. For example, i = 5 selects
    // kGoogle with "prompt 5".
    const Provider* p = kAll[i % 3];
    // All threads read the shared endpoint_ and do not change it.
    calls.push_back(std::async(std::launch::async, [this, p, i] {
      return p->generate(endpoint_, "k", "m", "prompt " + std::to_string(i));
    }));
  }
  // Each future is taken in launch order and must hold exactly its own prompt.
  for (int i = 0; i < 12; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "prompt " + std::to_string(i));
  }
}

}  // namespace
