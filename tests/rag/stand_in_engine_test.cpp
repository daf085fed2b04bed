// The stand-in engine: its plain functions, then the real binary over HTTP
// through the engine client.
#include "stand_in_engine/stand_in.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>

#include "base/json.hpp"
#include "rag/engine_client.hpp"
#include "support/stand_in_process.hpp"

namespace {
using base::Json;
using testing_support::StandInEngine;

// A question-answering prompt in the layout the core sends.
std::string layout(const std::string& question, const std::vector<std::pair<std::string, std::string>>& passages) {
  // Numbers each passage from 1 and ends each with a blank line, then adds one more line feed
  // before QUESTION. This is the same text build_prompt yields in the retrieval tests, and
  // parse_prompt must accept it.
  std::string context;
  for (std::size_t k = 0; k < passages.size(); ++k) {
    context += "[" + std::to_string(k + 1) + "] Source: " + passages[k].first + "\n" + passages[k].second + "\n\n";
  }
  return "You are a careful legal research assistant. Answer the QUESTION using ONLY the CONTEXT passages below. "
         "If the answer is not in the context, say you could not find it in the provided documents. Be concise "
         "and precise, and do not invent facts or citations.\n\nCONTEXT:\n" +
         context + "\nQUESTION: " + question + "\n\nANSWER:";
}

// Three passages with little word overlap, so each answer case below picks exactly one. The second
// passage contains a line feed, which checks that parsing keeps a passage's inner lines.
const std::vector<std::pair<std::string, std::string>> kLease = {
    {"Lease.pdf \u00b7 excerpt 1", "The tenant shall keep the garden tidy and trim the hedges twice a year."},
    {"Lease.pdf \u00b7 excerpt 3", "Rent of 1,200 EUR is due on the first day of each month.\nLate rent incurs a fee."},
    {"Letter.docx \u00b7 excerpt 2", "The landlord may inspect the premises with 24 hours notice."},
};

// Euclidean length accumulated in double, used to check unit-length vectors and the all-zero
// vector.
double norm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// Words are runs of letters and digits, lower-cased including non-ASCII letters. The apostrophe
// splits the name from its trailing s, and punctuation, the section sign and the tab are dropped.
// Input with no letter or digit yields no words.
TEST(StandInLexical, WordsAreLowerCasedRunsOfLettersAndDigits) {
  const std::vector<std::string> expected = {"rent", "is", "due", "m\u00fcller", "s", "lease", "12", "\u00e9t\u00e9"};
  EXPECT_EQ(stand_in::words("Rent is DUE, M\u00dcLLER's lease (\u00a7 12)\t\u00c9t\u00e9!"), expected);
  EXPECT_TRUE(stand_in::words(" \n,;").empty());
}

// The vector has kDimensions values and length 1, and it depends only on the lower-cased words.
// Reordered words give a different vector whose cosine with the original still exceeds 0.4. Text
// whose words all contribute nothing, here "the of and", still has full length but is all zero,
// and its cosine with any vector is 0.
TEST(StandInLexical, EmbeddingsAreUnitLengthDeterministicAndCaseBlind) {
  const auto a = stand_in::lexical_embedding("The rent is due monthly");
  ASSERT_EQ(a.size(), stand_in::kDimensions);
  EXPECT_NEAR(norm(a), 1.0, 1e-5);
  EXPECT_EQ(a, stand_in::lexical_embedding("The rent is due monthly"));
  EXPECT_EQ(a, stand_in::lexical_embedding("THE RENT IS DUE MONTHLY"));
  // Word pairs make order count, while shared words keep the texts close.
  const auto swapped = stand_in::lexical_embedding("monthly due rent");
  EXPECT_NE(a, swapped);
  EXPECT_GT(stand_in::cosine(a, swapped), 0.4f);

  const auto empty = stand_in::lexical_embedding("the of and");
  ASSERT_EQ(empty.size(), stand_in::kDimensions);
  EXPECT_EQ(norm(empty), 0.0);
  EXPECT_EQ(stand_in::cosine(a, empty), 0.0f);
}

// The rent question must score the rent passage above 0.3 and above the garden passage. This
// ordering is what lets answer pick passage 2 in the prompt tests below.
TEST(StandInLexical, TextsSharingTheQuestionsWordsScoreHigher) {
  const auto q = stand_in::lexical_embedding("When is the rent due?");
  const float related = stand_in::cosine(q, stand_in::lexical_embedding(kLease[1].second));
  const float unrelated = stand_in::cosine(q, stand_in::lexical_embedding(kLease[0].second));
  EXPECT_GT(related, 0.3f);  // two of the question's words and their pair are in it
  EXPECT_GT(related, unrelated);
}

// parse_prompt recovers each passage's number, label and exact text, plus the question. An empty
// question still parses with all three passages, while text without the layout gives an empty
// result.
TEST(StandInPrompt, SplitsPassagesLabelsAndQuestion) {
  auto parsed = stand_in::parse_prompt(layout("When is rent due?", kLease));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->question, "When is rent due?");
  ASSERT_EQ(parsed->passages.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(parsed->passages[k].number, static_cast<int>(k + 1));
    EXPECT_EQ(parsed->passages[k].label, kLease[k].first);
    EXPECT_EQ(parsed->passages[k].text, kLease[k].second);
  }
  auto empty_question = stand_in::parse_prompt(layout("", kLease));
  ASSERT_TRUE(empty_question);
  EXPECT_EQ(empty_question->question, "");
  EXPECT_EQ(empty_question->passages.size(), 3u);
  EXPECT_FALSE(stand_in::parse_prompt("Why is the sky blue?"));
}

// answer quotes the best-matching passage as "According to [n] label: "text" [n]", and case in the
// question does not matter, as HEDGES shows. It returns kNotFound for a question about nothing in
// the passages, for a prompt with no passages, and for text that does not parse.
TEST(StandInPrompt, AnswerQuotesTheBestPassageWithItsLabel) {
  const struct {
    const char* question;
    std::string answer;
  } cases[] = {
      {"When is the rent due?", "According to [2] Lease.pdf \u00b7 excerpt 3: \"" + kLease[1].second + "\" [2]"},
      {"Who trims the HEDGES?", "According to [1] Lease.pdf \u00b7 excerpt 1: \"" + kLease[0].second + "\" [1]"},
      {"Can the landlord inspect?", "According to [3] Letter.docx \u00b7 excerpt 2: \"" + kLease[2].second + "\" [3]"},
      {"What about the swimming pool?", stand_in::kNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(stand_in::answer(layout(c.question, kLease)), c.answer) << c.question;
  EXPECT_EQ(stand_in::answer(layout("When is the rent due?", {})), stand_in::kNotFound);
  EXPECT_EQ(stand_in::answer("hello"), stand_in::kNotFound);
}

TEST(StandInOptions, ArgumentsAndEngineHostVariable) {
  const struct {
    std::vector<std::string> args;
    const char* ollama_host;
    std::string host;
    int port;
  } cases[] = {
      {{"serve"}, nullptr, "127.0.0.1", 11434},
      {{"serve"}, "127.0.0.1:5555", "127.0.0.1", 5555},
      {{"serve"}, "http://localhost:6000/", "localhost", 6000},
      {{"serve"}, "0.0.0.0", "0.0.0.0", 11434},
      {{"--port", "0"}, "10.0.0.1:7000", "10.0.0.1", 0},
      {{"--host", "::1", "--port", "9"}, "127.0.0.1:5555", "::1", 9},
  };
  for (const auto& c : cases) {
    auto o = stand_in::parse_options(c.args, c.ollama_host);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
  }
  // A repeated --fail-embed-substring accumulates in order. --models splits on commas and trims
  // the spaces around names. --hang-posts accepts yes.
  auto o = stand_in::parse_options({"--latency-ms", "5", "--fail-embed-substring", "X", "--fail-embed-substring", "Y",
                                    "--models", "a, b:7b", "--pull-size", "10", "--pull-rate", "20",
                                    "--dimensions", "384", "--hang-posts", "yes"},
                                   nullptr);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->latency_ms, 5);
  EXPECT_EQ(o->fail_embed_substrings, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(o->models, (std::vector<std::string>{"a", "b:7b"}));
  EXPECT_EQ(o->pull_size, 10u);
  EXPECT_EQ(o->pull_rate, 20u);
  EXPECT_EQ(o->dimensions, 384u);
  EXPECT_TRUE(o->hang_posts);
  // Rejected inputs are a non-numeric or missing port, an unknown flag, a pull rate or dimension
  // count of 0, and a hang value other than the accepted ones.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--port", "x"}, {"--port"}, {"--bogus", "1"},
                                                                {"--pull-rate", "0"}, {"--dimensions", "0"},
                                                                {"--hang-posts", "maybe"}}) {
    EXPECT_FALSE(stand_in::parse_options(bad, nullptr)) << bad[0];
  }
}

// Returns the names from /api/tags, or the single entry "<no answer>" when the request fails or
// the status is not 200. That way an unreachable server fails the comparison instead of passing as
// an empty list.
std::vector<std::string> listed_models(const std::string& url) {
  httplib::Client client(url);
  auto res = client.Get("/api/tags");
  if (!res || res->status != 200) return {"<no answer>"};
  std::vector<std::string> names;
  const Json tags = Json::parse(res->body);
  for (const auto& m : tags["models"]) names.push_back(m["name"].get<std::string>());
  return names;
}

// A model given without a tag is listed with ":latest" appended, while tagged names stay as given,
// in the order passed to --models.
TEST(StandInEngine, ListsItsModelsAndAnswersHealthChecks) {
  StandInEngine engine({"--models", "nomic-embed-text,qwen3:8b,llama3.2:1b"});
  EXPECT_TRUE(rag::health(engine.url()));
  EXPECT_EQ(listed_models(engine.url()),
            (std::vector<std::string>{"nomic-embed-text:latest", "qwen3:8b", "llama3.2:1b"}));
}

// Embeddings over HTTP equal the in-process lexical_embedding, and the name with or without
// ":latest" reaches the same model. A second engine started with --dimensions 384 returns
// 384-value vectors from the same function.
TEST(StandInEngine, EmbeddingsAreLexicalVectors) {
  StandInEngine engine;
  auto a = rag::embed(engine.url(), "nomic-embed-text", "The rent is due monthly");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, stand_in::lexical_embedding("The rent is due monthly"));
  EXPECT_NEAR(norm(*a), 1.0, 1e-5);
  auto again = rag::embed(engine.url(), "nomic-embed-text:latest", "The rent is due monthly");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *a);

  auto q = rag::embed(engine.url(), "nomic-embed-text", "When is the rent due?");
  auto related = rag::embed(engine.url(), "nomic-embed-text", kLease[1].second);
  auto unrelated = rag::embed(engine.url(), "nomic-embed-text", kLease[2].second);
  ASSERT_TRUE(q && related && unrelated);
  EXPECT_GT(stand_in::cosine(*q, *related), stand_in::cosine(*q, *unrelated));

  // An empty text gets an empty vector, as from the engine (which the
  // client then refuses as no usable vector).
  httplib::Client client(engine.url());
  auto res = client.Post("/api/embeddings", R"({"model":"nomic-embed-text","prompt":""})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"embedding":[]})");

  StandInEngine shorter({"--dimensions", "384"});
  auto s = rag::embed(shorter.url(), "nomic-embed-text", "The rent is due monthly");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, stand_in::lexical_embedding("The rent is due monthly", 384));
}

// Through the client, generate returns the same quote that answer produces in process. A raw POST
// without a stream field gets line-delimited JSON objects instead, and the test rebuilds the full
// answer from them.
TEST(StandInEngine, GenerateQuotesTheBestPassage) {
  StandInEngine engine;
  const std::string prompt = layout("When is the rent due?", kLease);
  auto r = rag::generate(engine.url(), "qwen3:8b", prompt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "According to [2] Lease.pdf \u00b7 excerpt 3: \"" + kLease[1].second + "\" [2]");

  // Streamed when the request does not say otherwise, as the engine does.
  httplib::Client client(engine.url());
  auto res = client.Post("/api/generate", Json{{"model", "qwen3:8b"}, {"prompt", prompt}}.dump(), "application/json");
  ASSERT_TRUE(res);
  std::string joined;
  bool done = false;
  std::size_t start = 0;
  // Parses one line-feed-terminated JSON object at a time, appending its response text and keeping
  // the done flag of the last line, which must be true.
  for (std::size_t lf; (lf = res->body.find('\n', start)) != std::string::npos; start = lf + 1) {
    auto line = Json::parse(res->body.substr(start, lf - start));
    joined += line["response"].get<std::string>();
    done = line["done"].get<bool>();
  }
  EXPECT_EQ(joined, *r);
  EXPECT_TRUE(done);
}

// A prompt containing a configured substring fails with 500, an unknown model with 404 and a
// request without a model with 400, each with a body of the form {"error": message}. The client
// reports each failure as the endpoint name, "HTTP", the status code and its reason phrase. The
// final embed shows that the failures depend on the substring, not on server state.
TEST(StandInEngine, UnknownModelsAndChosenInputsFailLikeTheEngine) {
  StandInEngine engine({"--fail-embed-substring", "POISON", "--fail-generate-substring", "CRASH"});
  const struct {
    std::string path;
    Json body;
    int status;
    std::string error;
    std::string client_error;
  } cases[] = {
      {"/api/embeddings", {{"model", "missing"}, {"prompt", "x"}}, 404,
       "model \"missing\" not found, try pulling it first", "Ollama embeddings HTTP 404 Not Found"},
      {"/api/embeddings", {{"model", "nomic-embed-text"}, {"prompt", "a POISON pill"}}, 500,
       "failed to generate embedding", "Ollama embeddings HTTP 500 Internal Server Error"},
      {"/api/generate", {{"model", "missing"}, {"prompt", "x"}, {"stream", false}}, 404,
       "model \"missing\" not found, try pulling it first", "Ollama generate HTTP 404 Not Found"},
      {"/api/generate", {{"model", "qwen3:8b"}, {"prompt", "CRASH now"}, {"stream", false}}, 500,
       "model runner has unexpectedly stopped", "Ollama generate HTTP 500 Internal Server Error"},
      {"/api/embeddings", {{"prompt", "x"}}, 400, "model is required", "Ollama embeddings HTTP 400 Bad Request"},
  };
  httplib::Client client(engine.url());
  for (const auto& c : cases) {
    auto res = client.Post(c.path.c_str(), c.body.dump(), "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.body.dump();
    EXPECT_EQ(res->body, Json({{"error", c.error}}).dump()) << c.body.dump();

    // A missing field becomes an empty string, so the client call is made with the same inputs.
    // The case without a model sends an empty name and still expects the 400.
    const std::string model = c.body.value("model", "");
    const std::string prompt = c.body.value("prompt", "");
    std::string client_error = "<no error>";
    if (c.path == "/api/embeddings") {
      if (auto r = rag::embed(engine.url(), model, prompt); !r) client_error = r.error();
    } else {
      if (auto r = rag::generate(engine.url(), model, prompt); !r) client_error = r.error();
    }
    EXPECT_EQ(client_error, c.client_error) << c.body.dump();
  }
  EXPECT_TRUE(rag::embed(engine.url(), "nomic-embed-text", "a harmless text"));
}

// The engine starts with no models, so embedding fails with 404. A pull of 1,000,000 bytes at
// 2,500,000 per second lasts about 400 ms and produces progress lines starting with "pulling ".
// Each carries a total of 1000000 and a completed count no higher than that, and one success line
// with zero counts ends the stream. Afterwards the model is listed with ":latest" and can embed.
TEST(StandInEngine, PullStreamsProgressThenMakesTheModelUsable) {
  StandInEngine engine({"--models", "", "--pull-size", "1000000", "--pull-rate", "2500000"});
  EXPECT_TRUE(listed_models(engine.url()).empty());
  auto before = rag::embed(engine.url(), "nomic-embed-text", "x");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Ollama embeddings HTTP 404 Not Found");

  std::vector<Json> events;
  ASSERT_TRUE(rag::pull_model_streaming([&](const Json& p) { events.push_back(p); }, engine.url(),
                                        "nomic-embed-text"));
  ASSERT_GE(events.size(), 2u);  // the pull lasts about 400 ms
  EXPECT_EQ(events.back().dump(), R"({"model":"nomic-embed-text","status":"success","completed":0,"total":0})");
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_TRUE(events[i]["status"].get<std::string>().starts_with("pulling ")) << events[i].dump();
    EXPECT_EQ(events[i]["total"], 1000000) << events[i].dump();
    EXPECT_LE(events[i]["completed"].get<std::uint64_t>(), 1000000u);
  }
  EXPECT_EQ(listed_models(engine.url()), std::vector<std::string>{"nomic-embed-text:latest"});
  EXPECT_TRUE(rag::embed(engine.url(), "nomic-embed-text", "x"));
}

// A pull matching --fail-pull-substring still answers 200, streaming a status line and then an
// error line. pull_model_streaming returns true without passing either line to the callback, and
// the model stays unlisted.
TEST(StandInEngine, FailedPullSendsAnErrorLineAndNoSuccess) {
  StandInEngine engine({"--models", "", "--fail-pull-substring", "broken"});
  std::vector<Json> events;
  EXPECT_TRUE(rag::pull_model_streaming([&](const Json& p) { events.push_back(p); }, engine.url(), "broken-model"));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(listed_models(engine.url()).empty());

  httplib::Client client(engine.url());
  auto res = client.Post("/api/pull", R"({"model":"broken-model","stream":true})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            "{\"status\":\"pulling manifest\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n");
}

// An added latency of 2500 ms makes health with kStartupProbeWait report the engine as down, so
// that wait is shorter than 2500 ms.
TEST(StandInEngine, LatencyBeyondTheStartupProbeMakesItLookDownWhileStarting) {
  StandInEngine engine({"--latency-ms", "2500"});
  EXPECT_FALSE(rag::health(engine.url(), rag::kStartupProbeWait));
  // Calls without a total limit wait for the slow engine.
  EXPECT_TRUE(rag::embed(engine.url(), "nomic-embed-text", "slow"));
}

}  // namespace
