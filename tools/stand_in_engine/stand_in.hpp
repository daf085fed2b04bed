#pragma once
// The stand-in local engine: a small HTTP server with the engine's four
// endpoints, used by tests and by scripts instead of the real engine. Its
// embeddings are lexical (hashed word and word-pair counts), and its answers
// quote the context passage that best matches the question, so retrieval and
// citations behave meaningfully without a language model.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stand_in {

inline constexpr std::size_t kDimensions = 768;

// The text's words, lower-cased: runs of letters, digits and marks.
std::vector<std::string> words(std::string_view text);

// Counts of the text's words and of adjacent word pairs (common function
// words left out), hashed into kDimensions buckets and scaled to unit length.
// A text without counted words gives all zeros.
std::vector<float> lexical_embedding(std::string_view text, std::size_t dimensions = kDimensions);

// Cosine similarity over the common length; 0 when either side is all zeros.
float cosine(const std::vector<float>& a, const std::vector<float>& b);

// One labelled passage of a prompt's CONTEXT section: "[number] Source: label".
struct Passage {
  int number = 0;
  std::string label;
  std::string text;
};

struct Prompt {
  std::vector<Passage> passages;
  std::string question;
};

// Splits a question-answering prompt into its passages and its question;
// nullopt when the text does not have the CONTEXT / QUESTION layout.
std::optional<Prompt> parse_prompt(std::string_view prompt);

// The passage whose words best match the question's; nullopt when none shares
// any counted word with it. Ties go to the lower number.
std::optional<Passage> best_passage(const Prompt& prompt);

inline constexpr const char* kNotFound = "I could not find it in the provided documents.";

// The stand-in's answer: a quote of the best passage with its [n] label,
// then "See also [j], [k]." naming every other passage that matches the
// question at least kAlsoCited times as well; or kNotFound.
inline constexpr float kAlsoCited = 0.5f;
std::string answer(std::string_view prompt);

// Command-line settings of the server.
struct Options {
  std::string host = "127.0.0.1";
  int port = 11434;                                 // 0: any free port
  int latency_ms = 0;                               // added to every request
  std::vector<std::string> fail_embed_substrings;   // embeddings of such prompts fail (500)
  std::vector<std::string> fail_generate_substrings;
  std::vector<std::string> fail_pull_substrings;    // pulls of such model names stream an error line
  std::vector<std::string> models{"nomic-embed-text", "qwen3:8b"};
  std::uint64_t pull_size = 50'000'000;             // bytes reported per pulled model
  std::uint64_t pull_rate = 250'000'000;            // bytes per second
  std::size_t dimensions = kDimensions;             // length of every embedding
  bool hang_posts = false;                          // POSTs are read and never answered
};

// Reads the arguments (argv[0] excluded). `ollama_host` is the OLLAMA_HOST
// variable ("host", "host:port", ":port", optionally with "http://"), used
// when --host or --port is not given. The error is a usage sentence.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args,
                                                  const char* ollama_host);

inline constexpr const char* kUsage =
    "usage: stand_in_engine [serve] [--host HOST] [--port PORT] [--latency-ms MS]\n"
    "       [--fail-embed-substring TEXT]... [--fail-generate-substring TEXT]...\n"
    "       [--fail-pull-substring TEXT]... [--models NAME,NAME,...]\n"
    "       [--pull-size BYTES] [--pull-rate BYTES_PER_SECOND]\n"
    "       [--dimensions N] [--hang-posts yes]\n";

// "name" and "name:latest" are one model.
std::string full_model_name(std::string_view name);

}  // namespace stand_in
