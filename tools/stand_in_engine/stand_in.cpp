#include "stand_in_engine/stand_in.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace stand_in {
namespace {

// Function words carry no meaning for matching a question to a passage.
const std::set<std::string, std::less<>>& function_words() {
  // The set is checked after words() has lower-cased the text, so "The" is dropped as "the".
  static const std::set<std::string, std::less<>> kWords = {
      "a",    "an",   "and",   "are",  "as",    "at",   "be",    "been", "but",  "by",    "can",
      "could", "did", "do",    "does", "for",   "from", "had",   "has",  "have", "he",    "her",
      "his",  "how",  "i",     "if",   "in",    "into", "is",    "it",   "its",  "me",    "my",
      "of",   "on",   "or",    "our",  "she",   "so",   "than",  "that", "the",  "their", "them",
      "then", "there", "these", "they", "this", "those", "to",   "us",   "was",  "we",    "were",
      "what", "when", "where", "which", "who",  "whom", "why",   "will", "with", "would", "you",
      "your"};
  return kWords;
}

std::uint64_t fnv1a(std::string_view kind, std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  // Hashing the kind prefix first spreads word features ("w:") and pair features ("p:") over the
  // buckets independently.
  mix(kind);
  mix(text);
  return h;
}

bool is_word_char(utf8proc_int32_t cp) {
  // Letters, combining marks and numbers belong to words. Punctuation, symbols, spaces and
  // controls split them, so "Tenant's 1.1" gives tenant, s, 1, 1.
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop condition is <= so that the item after the last comma is still read. "a, b,,c " gives
  // a, b, c, and empty text gives nothing.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& value) {
  // The whole text must be consumed, so "12x" and " 12" are refused; for an unsigned T, a negative
  // number fails as well.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Applies OLLAMA_HOST: "[scheme://]host[:port]" or ":port".
bool apply_ollama_host(std::string_view text, Options& o, bool host_given, bool port_given) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return true;
  std::string_view host = text, port;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = 0;
  if (!port.empty() && (!parse_number(port, p) || p < 0 || p > 65535)) return false;
  // Values given on the command line win. An empty host or port part leaves the current value as
  // it is.
  if (!host_given && !host.empty()) o.host = std::string(host);
  if (!port_given && !port.empty()) o.port = p;
  return true;
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Skipping a single byte lets the rest of the text still decode after a bad byte.
    if (n <= 0) {  // an invalid byte separates words
      flush();
      ++p;
      --left;
      continue;
    }
    if (is_word_char(cp)) {
      append_utf8(word, utf8proc_tolower(cp));
    } else {
      flush();
    }
    p += n;
    left -= n;
  }
  flush();
  return out;
}

std::vector<float> lexical_embedding(std::string_view text, std::size_t dimensions) {
  // Zero dimensions means the default, kDimensions.
  if (dimensions == 0) dimensions = kDimensions;
  std::vector<float> v(dimensions, 0.0f);
  std::vector<std::string> kept;
  for (auto& w : words(text)) {
    if (!function_words().contains(w)) kept.push_back(std::move(w));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Each kept word adds 1 to its bucket, and each adjacent kept pair adds 1 to another bucket,
    // so "rent due monthly" gives three word features and two pair features. Pairs are formed
    // after function words are removed, so "rent of the flat" pairs rent with flat.
    v[fnv1a("w:", kept[i]) % dimensions] += 1.0f;
    if (i + 1 < kept.size()) v[fnv1a("p:", kept[i] + " " + kept[i + 1]) % dimensions] += 1.0f;
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  // The vector is scaled to unit length. Text made only of function words stays all zeros, which
  // cosine scores as 0.
  if (norm > 0) {
    const double scale = 1.0 / std::sqrt(norm);
    for (float& x : v) x = static_cast<float>(x * scale);
  }
  return v;
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // Only the shared prefix of the two vectors is compared. A zero vector scores 0 instead of
  // causing a division by zero.
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  if (aa == 0 || bb == 0) return 0.0f;
  return static_cast<float>(dot / (std::sqrt(aa) * std::sqrt(bb)));
}

std::optional<Prompt> parse_prompt(std::string_view prompt) {
  constexpr std::string_view kContext = "CONTEXT:\n";
  constexpr std::string_view kQuestion = "\nQUESTION: ";
  constexpr std::string_view kAnswer = "\n\nANSWER:";
  const auto context_at = prompt.find(kContext);
  if (context_at == std::string_view::npos) return std::nullopt;
  // The last "\nQUESTION: " is the one that counts, so a passage quoting that marker does not cut
  // the question short. It must also come after the context marker.
  const auto question_at = prompt.rfind(kQuestion);
  if (question_at == std::string_view::npos || question_at < context_at + kContext.size()) return std::nullopt;

  Prompt out;
  auto question = prompt.substr(question_at + kQuestion.size());
  // A trailing "\n\nANSWER:" is cut off the question when present.
  if (auto answer_at = question.rfind(kAnswer); answer_at != std::string_view::npos) {
    question = question.substr(0, answer_at);
  }
  out.question = std::string(question);

  // Each passage: "[k] Source: label\ntext\n\n", numbered from 1.
  const auto context = prompt.substr(context_at + kContext.size(), question_at - context_at - kContext.size());
  std::size_t pos = 0;
  for (int k = 1;; ++k) {
    const std::string marker = "[" + std::to_string(k) + "] Source: ";
    // Passages must be numbered 1, 2, 3 in order. The first gap, or a marker with no label line,
    // ends the list, and the rest of the context is ignored.
    if (context.substr(pos, marker.size()) != marker) break;
    const auto label_at = pos + marker.size();
    const auto label_end = context.find('\n', label_at);
    if (label_end == std::string_view::npos) break;
    const auto text_at = label_end + 1;
    const std::string next = "\n\n[" + std::to_string(k + 1) + "] Source: ";
    auto text_end = context.find(next, text_at);
    std::size_t next_pos = text_end + 2;
    // The last passage runs to the end of the context, less one trailing blank line: "[1] Source:
    // a.pdf\nRent is due.\n\n" gives label a.pdf and text "Rent is due.". Otherwise next_pos lands
    // on the "[" of the next marker.
    if (text_end == std::string_view::npos) {
      text_end = context.size();
      if (context.substr(text_at).ends_with("\n\n")) text_end -= 2;
      next_pos = context.size();
    }
    out.passages.push_back(Passage{k, std::string(context.substr(label_at, label_end - label_at)),
                                   std::string(context.substr(text_at, text_end - text_at))});
    pos = next_pos;
  }
  return out;
}

namespace {

// Each passage's match with the question, in passage order.
std::vector<float> passage_scores(const Prompt& prompt) {
  const auto q = lexical_embedding(prompt.question);
  std::vector<float> scores;
  for (const auto& p : prompt.passages) scores.push_back(cosine(q, lexical_embedding(p.text)));
  return scores;
}

std::optional<std::size_t> best_index(const std::vector<float>& scores) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // Only a score above 0 can be best, and a tie keeps the earlier passage, so all-zero scores
    // give no best.
    if (scores[i] > (best ? scores[*best] : 0.0f)) best = i;
  }
  return best;
}

}  // namespace

std::optional<Passage> best_passage(const Prompt& prompt) {
  const auto best = best_index(passage_scores(prompt));
  if (!best) return std::nullopt;
  return prompt.passages[*best];
}

std::string answer(std::string_view prompt) {
  auto parts = parse_prompt(prompt);
  // A prompt without the expected shape, or with no passage sharing a feature with the question,
  // gets kNotFound.
  if (!parts) return kNotFound;
  const auto scores = passage_scores(*parts);
  const auto best = best_index(scores);
  if (!best) return kNotFound;
  const Passage& quoted = parts->passages[*best];
  // The best passage is quoted whole, with its number cited before and after: According to [2]
  // b.pdf: "..." [2].
  std::string out = "According to [" + std::to_string(quoted.number) + "] " + quoted.label + ": \"" + quoted.text +
                    "\" [" + std::to_string(quoted.number) + "]";
  // Passages that match the question at least half as well are pointed to too.
  std::string also;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // Other passages are cited when their score reaches kAlsoCited times the best. With scores
    // 0.2, 0.8 and 0.5 the second passage is quoted, and the third goes into See also when 0.5 is
    // at least kAlsoCited times 0.8.
    if (i == *best || scores[i] < kAlsoCited * scores[*best]) continue;
    also += (also.empty() ? "" : ", ") + ("[" + std::to_string(parts->passages[i].number) + "]");
  }
  if (!also.empty()) out += " See also " + also + ".";
  return out;
}

std::string full_model_name(std::string_view name) {
  std::string n(name);
  // Any name containing a colon is taken as already tagged: "llama" becomes "llama:latest", while
  // "x:7b" stays as it is.
  if (n.find(':') == std::string::npos) n += ":latest";
  return n;
}

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args, const char* ollama_host) {
  Options o;
  bool host_given = false, port_given = false;
  auto bad = [](const std::string& why) { return std::unexpected(why + "\n" + kUsage); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // serve is skipped wherever it appears. Every other argument is an option that takes the next
    // argument as its value, so an option in last place is an error.
    if (a == "serve") continue;  // how the engine's own binary is started
    if (i + 1 >= args.size()) return bad("unknown or incomplete option: " + a);
    const std::string& v = args[++i];
    if (a == "--host") {
      o.host = v;
      host_given = true;
    } else if (a == "--port") {
      if (!parse_number(v, o.port) || o.port < 0 || o.port > 65535) return bad("invalid port: " + v);
      port_given = true;
    } else if (a == "--latency-ms") {
      if (!parse_number(v, o.latency_ms) || o.latency_ms < 0) return bad("invalid latency: " + v);
    } else if (a == "--fail-embed-substring") {
      o.fail_embed_substrings.push_back(v);
    } else if (a == "--fail-generate-substring") {
      o.fail_generate_substrings.push_back(v);
    } else if (a == "--fail-pull-substring") {
      o.fail_pull_substrings.push_back(v);
    } else if (a == "--models") {
      // --models replaces the list, so the last one given wins, while each --fail-*-substring
      // option adds to its list.
      o.models = split_list(v);
    } else if (a == "--pull-size") {
      if (!parse_number(v, o.pull_size)) return bad("invalid pull size: " + v);
    } else if (a == "--pull-rate") {
      if (!parse_number(v, o.pull_rate) || o.pull_rate == 0) return bad("invalid pull rate: " + v);
    } else if (a == "--dimensions") {
      if (!parse_number(v, o.dimensions) || o.dimensions == 0) return bad("invalid dimensions: " + v);
    } else if (a == "--hang-posts") {
      if (v != "yes" && v != "no") return bad("invalid --hang-posts (yes or no): " + v);
      o.hang_posts = v == "yes";
    } else {
      return bad("unknown option: " + a);
    }
  }
  // OLLAMA_HOST is read after all arguments, so host_given and port_given are already known when
  // it is applied.
  if (ollama_host != nullptr && !apply_ollama_host(ollama_host, o, host_given, port_given)) {
    return bad(std::string("invalid OLLAMA_HOST: ") + ollama_host);
  }
  return o;
}

}  // namespace stand_in
