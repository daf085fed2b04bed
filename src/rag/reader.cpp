// The parent's side of the document reader: opens the file, starts the
// reader child with only that descriptor, and turns its answer or the way it
// ended into text or a sentence.
#include "rag/reader.hpp"

#include <signal.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include "base/posix.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace rag {
namespace {

// The reader may use this much address space. Sanitizer runtimes reserve
// terabytes of shadow memory up front and cannot start under any such limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kReaderAddressSpace = 0;
#else
constexpr std::uint64_t kReaderAddressSpace = 2ull << 30;
#endif
// Each recognising thread beyond the first holds its own recogniser (its
// language models, about 100 MiB for English) and the page it reads.
constexpr std::uint64_t kAddressSpacePerThread = 768ull << 20;


// How failures of each format are worded.
struct Wording {
  const char* prefix;     // before a failure of the reader
  const char* described;  // before the reader's own description of a failure, and a failure to open
  const char* reader;     // the child, in sentences about how it ended
  const char* format;     // the request's FORMAT
};
Wording wording(DocumentFormat format) {
  // A PDF's failures all start alike; a Word file's keep the ZIP reader's and
  // the system's own words, as they always did.
  if (format == DocumentFormat::pdf) return {"PDF parse error: ", "PDF parse error: ", "the PDF reader", "pdf"};
  if (format == DocumentFormat::image) return {"Image error: ", "Image error: ", "the image reader", "image"};
  return {"Word document error: ", "", "the Word reader", "docx"};
}

std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " milliseconds";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

std::string signal_text(int sig) {
  const char* name = ::strsignal(sig);
  return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

struct Record {
  RecordKind kind;
  std::string payload;
};

// The records of an answer; nullopt when it is cut or malformed.
std::uint32_t read_u32(std::string_view bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// The first whole record of `rest`, taken off its front; nullopt (and `rest`
// untouched) while the record is not complete.
std::optional<std::pair<RecordKind, std::string_view>> take_record(std::string_view& rest) {
  if (rest.size() < 5) return std::nullopt;
  const std::uint32_t length = read_u32(rest.substr(1));
  if (rest.size() - 5 < length) return std::nullopt;
  std::pair record{static_cast<RecordKind>(rest[0]), rest.substr(5, length)};
  rest.remove_prefix(5 + length);
  return record;
}

std::optional<std::vector<Record>> decode(std::string_view answer) {
  std::vector<Record> records;
  while (!answer.empty()) {
    auto record = take_record(answer);
    if (!record) return std::nullopt;
    records.push_back({record->first, std::string(record->second)});
  }
  return records;
}

// What the reader's answer and end mean for the user: the records before the
// closing `end`, each of a kind in `expected`, or the sentence.
base::Result<std::vector<Record>> interpret(const base::ChildOutcome& outcome, DocumentFormat format,
                                            std::chrono::milliseconds limit, std::uint64_t limit_gib,
                                            std::initializer_list<RecordKind> expected) {
  const Wording w = wording(format);
  const std::string prefix = std::string(w.prefix) + w.reader;
  switch (outcome.end) {
    case base::ChildEnd::stopped:
      return base::fail(kReadCancelled);
    case base::ChildEnd::timed_out:
      return base::fail(prefix + " took longer than " + duration_text(limit) + " and was stopped");
    case base::ChildEnd::overflowed:
      return base::fail(prefix + " gave more than " + std::to_string(kMaxReaderAnswer >> 20) +
                        " MiB of text and was stopped");
    case base::ChildEnd::signalled:
      // Poppler's own allocator reports a failed allocation this way.
      if (outcome.code == SIGABRT && outcome.err.find("Out of memory") != std::string::npos) break;
      return base::fail(prefix + " crashed with " + signal_text(outcome.code));
    case base::ChildEnd::exited: {
      if (outcome.code == kReaderExitOutOfMemory) break;
      auto records = decode(outcome.out);
      // A failure may come after pages already sent: its record is the last.
      if (outcome.code == kReaderExitDescribed && records && !records->empty() &&
          records->back().kind == RecordKind::failure && !records->back().payload.empty()) {
        return base::fail(std::string(w.described) + records->back().payload);
      }
      if (outcome.code != 0) return base::fail(prefix + " stopped with exit code " + std::to_string(outcome.code));
      const auto malformed = [&] { return base::fail(prefix + " gave an answer that is cut short or malformed"); };
      if (!records || records->empty() || records->back().kind != RecordKind::end) return malformed();
      records->pop_back();
      std::erase_if(*records, [](const Record& r) { return r.kind == RecordKind::progress; });
      for (const Record& r : *records) {
        if (std::find(expected.begin(), expected.end(), r.kind) == expected.end()) return malformed();
      }
      return std::move(*records);
    }
  }
  return base::fail(prefix + " ran out of memory (the limit is " + std::to_string(limit_gib) + " GiB)");
}

// Follows the progress records of a reader's answer as it comes: reports
// each page whose recognition begins, gives the document kRecognisedPageTime
// more for it, and stops the reader when the caller cancels. A page counts
// once, pages come in rising order, and at most kMaxRecognisedPages of them
// add time, so a reader that misbehaves cannot buy itself endless time.
class ProgressFollower {
 public:
  explicit ProgressFollower(const ReadWatch& watch) : watch_(watch) {}

  std::optional<std::chrono::steady_clock::time_point> check(std::string_view out,
                                                             std::chrono::steady_clock::time_point deadline) {
    if (watch_.cancelled && watch_.cancelled()) return std::nullopt;
    std::string_view rest = out.substr(seen_);
    while (auto record = take_record(rest)) {
      if (record->first == RecordKind::progress) deadline = on_progress(record->second, deadline);
    }
    seen_ = out.size() - rest.size();
    return deadline;
  }

 private:
  std::chrono::steady_clock::time_point on_progress(std::string_view payload, std::chrono::steady_clock::time_point deadline) {
    int page = 0, pages = 0;
    const char* end = payload.data() + payload.size();
    auto [p, ec] = std::from_chars(payload.data(), end, page);
    if (ec != std::errc() || p == end || *p != ' ') return deadline;
    auto [q, ec2] = std::from_chars(p + 1, end, pages);
    if (ec2 != std::errc() || q != end || page <= last_page_ || page > pages || pages < 1) return deadline;
    last_page_ = page;
    if (watch_.recognising) watch_.recognising(page, pages);
    if (++counted_ > kMaxRecognisedPages) return deadline;
    return deadline + kRecognisedPageTime;
  }

  const ReadWatch& watch_;
  std::size_t seen_ = 0;
  int last_page_ = 0;
  int counted_ = 0;
};

// Runs the reader on the file for `request` (the words after FORMAT) and
// interprets its answer.
base::Result<std::vector<Record>> run_reader(const ReaderLaunch& reader, const std::string& path,
                                             DocumentFormat format, std::vector<std::string> request,
                                             std::initializer_list<RecordKind> expected, const ReadWatch& watch = {}) {
  const Wording w = wording(format);
  const std::string& program = reader.program;
  if (program.empty()) return base::fail(std::string(w.prefix) + w.reader + " is not set up in this program");
  auto file = posix::open_regular(path, kMaxDocumentFile);
  if (!file) return base::fail(w.described + file.error().text);

  const std::chrono::milliseconds limit = reader.time_limit;
  base::ChildSpec spec;
  spec.argv = {program, std::string(kReaderDoor), w.format};
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(request.begin()), std::make_move_iterator(request.end()));
  spec.hand = {{file->fd.get(), kDocumentFd}};
  spec.out = base::Output::capture;
  spec.err = base::Output::capture;
  // Room for the framing of one record per page besides the text.
  spec.out_capture = {kMaxReaderAnswer + (16u << 20), true};
  spec.err_capture = {64 * 1024, false};
  // Tesseract's own OpenMP threads would compete with ours for the same
  // cores: pages are read side by side instead, one thread each.
  spec.env = {"OMP_THREAD_LIMIT=1"};
  const auto threads = static_cast<std::uint64_t>(recognition_threads(reader.recognition));
  spec.limits.address_space = kReaderAddressSpace == 0 ? 0 : kReaderAddressSpace + (threads - 1) * kAddressSpacePerThread;
  // A reader left behind by a parent that died is still stopped by its CPU
  // time (and by noticing, page by page, that its parent is gone): the
  // document's time and its pages' allowance, on every thread.
  const auto seconds = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(limit).count());
  const auto per_page = static_cast<std::uint64_t>(kRecognisedPageTime.count());
  spec.limits.cpu_seconds = format == DocumentFormat::docx ? seconds + 5 : (seconds + 5) * threads + per_page * kMaxRecognisedPages;
  ProgressFollower follower(watch);
  base::OutputWatch output_watch{[&](std::string_view out, auto deadline) { return follower.check(out, deadline); }};
  auto outcome = base::run(spec, limit, &output_watch);
  if (!outcome) return base::fail(std::string(w.prefix) + w.reader + " could not be started: " + outcome.error());
  return interpret(*outcome, format, limit, std::max<std::uint64_t>(1, spec.limits.address_space >> 30), expected);
}

// LANGUAGES of a request: the codes joined by "+".
base::Result<std::string> language_argument(const Recognition& recognition) {
  std::string joined;
  for (const std::string& code : recognition.languages) {
    if (!valid_language_code(code)) return base::fail("\"" + base::utf8_lossy(code) + "\" is not a language code.");
    joined += (joined.empty() ? "" : "+") + code;
  }
  if (joined.empty()) return base::fail("Choose at least one language to read scanned pages in.");
  return joined;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// "PAGES WIDTH HEIGHT" of a layout record.
bool parse_layout(std::string_view text, DrawnPage& page) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto next = [&](auto& value) {
    while (p < end && *p == ' ') ++p;
    auto [at, ec] = std::from_chars(p, end, value);
    p = at;
    return ec == std::errc();
  };
  return next(page.page_count) && next(page.width) && next(page.height) && p == end;
}

}  // namespace

base::Result<std::vector<std::string>> read_document(const ReaderLaunch& reader, const std::string& path,
                                                     DocumentFormat format, const ReadWatch& watch) {
  std::vector<std::string> request{std::string(kWantText)};
  if (format != DocumentFormat::docx) {
    request.push_back(TRY(language_argument(reader.recognition)));
    request.push_back(std::to_string(recognition_threads(reader.recognition)));
  }
  auto records = TRY(run_reader(reader, path, format, std::move(request), {RecordKind::page, RecordKind::text}, watch));
  std::vector<std::string> pieces;
  pieces.reserve(records.size());
  for (Record& r : records) pieces.push_back(std::move(r.payload));
  return pieces;
}

base::Result<DrawnPage> draw_page(const ReaderLaunch& reader, const std::string& path, int page, double scale,
                                  DocumentFormat format) {
  char scale_text[32];
  std::snprintf(scale_text, sizeof scale_text, "%.17g", scale);
  if (format == DocumentFormat::docx) return base::fail("Only a PDF document or an image can be shown page by page.");
  auto records = TRY(run_reader(reader, path, format,
                                {std::string(kWantPage), std::to_string(page), scale_text,
                                 TRY(language_argument(reader.recognition))},
                                {RecordKind::layout, RecordKind::page, RecordKind::words, RecordKind::image}));
  DrawnPage drawn;
  bool laid_out = false, drawn_image = false;
  for (Record& r : records) {
    switch (r.kind) {
      case RecordKind::layout:
        laid_out = parse_layout(r.payload, drawn);
        break;
      case RecordKind::page:
        drawn.text = std::move(r.payload);
        break;
      case RecordKind::words: {
        auto words = decode_words(r.payload);
        if (!words) laid_out = false;
        drawn.words = std::move(words).value_or(std::vector<WordBox>{});
        break;
      }
      default: {
        const auto size = png_size(r.payload);
        drawn_image = size.has_value();
        if (size) std::tie(drawn.pixel_width, drawn.pixel_height) = *size;
        drawn.png = std::move(r.payload);
        break;
      }
    }
  }
  if (laid_out && page > drawn.page_count) {
    return base::fail("This document has no page " + std::to_string(page) + " \u2014 it has " +
                      std::to_string(drawn.page_count) + (drawn.page_count == 1 ? " page." : " pages."));
  }
  if (!laid_out || !drawn_image) {
    const Wording w = wording(format);
    return base::fail(std::string(w.prefix) + w.reader + " gave an answer that is cut short or malformed");
  }
  return drawn;
}

std::string encode_words(const std::vector<WordBox>& words) {
  std::string out;
  for (const WordBox& w : words) {
    for (float v : {w.x, w.y, w.w, w.h}) put_u32(out, std::bit_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(w.text.size()));
    out += w.text;
  }
  return out;
}

std::optional<std::vector<WordBox>> decode_words(std::string_view payload) {
  std::vector<WordBox> words;
  while (!payload.empty()) {
    if (payload.size() < 20) return std::nullopt;
    WordBox w;
    float* fields[] = {&w.x, &w.y, &w.w, &w.h};
    for (int i = 0; i < 4; ++i) *fields[i] = std::bit_cast<float>(read_u32(payload.substr(4 * i)));
    const std::uint32_t length = read_u32(payload.substr(16));
    payload.remove_prefix(20);
    if (payload.size() < length) return std::nullopt;
    w.text = payload.substr(0, length);
    payload.remove_prefix(length);
    words.push_back(std::move(w));
  }
  return words;
}

std::optional<std::pair<int, int>> png_size(std::string_view png) {
  // The signature, then the header chunk's length (13) and type.
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  if (png.size() < 24 || !png.starts_with(kSignature)) return std::nullopt;
  const std::uint32_t w = read_u32(png.substr(16)), h = read_u32(png.substr(20));
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return std::pair{static_cast<int>(w), static_cast<int>(h)};
}

std::optional<DocumentFormat> format_for_extension(std::string_view extension) {
  if (extension == "pdf") return DocumentFormat::pdf;
  if (extension == "docx") return DocumentFormat::docx;
  for (std::string_view image : {"png", "jpg", "jpeg", "tif", "tiff"}) {
    if (extension == image) return DocumentFormat::image;
  }
  return std::nullopt;
}

bool valid_language_code(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(code.front())) return false;
  return std::all_of(code.begin(), code.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

std::vector<std::string> installed_languages(const std::string& dir) {
  std::vector<std::string> codes;
  static constexpr std::string_view kSuffix = ".traineddata";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::string_view name = file;
    if (!name.ends_with(kSuffix)) continue;
    name.remove_suffix(kSuffix.size());
    if (name == "osd" || name == "equ" || !valid_language_code(name)) continue;
    codes.emplace_back(name);
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

int recognition_threads(const Recognition& recognition) {
  if (recognition.threads > 0) return std::min(recognition.threads, 64);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1, 64);
}

std::string join_pages(const std::vector<std::string>& pages, std::vector<std::size_t>* starts) {
  std::string text;
  for (const std::string& page : pages) {
    if (!page.empty() && !text.empty() && text.back() != '\n') text.push_back('\n');
    if (starts) starts->push_back(text.size());
    text.append(page);
  }
  return text;
}

}  // namespace rag
