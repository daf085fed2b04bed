// The parent's side of the document reader: opens the file, starts the
// reader child with only that descriptor, and turns its answer or the way it
// ended into text or a sentence.
#include "rag/reader.hpp"

#include <signal.h>

#include <cstring>

#include "base/posix.hpp"
#include "base/process.hpp"

namespace rag {
namespace {

// The reader may use this much address space. Sanitizer runtimes reserve
// terabytes of shadow memory up front and cannot start under any such limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kReaderAddressSpace = 0;
#else
constexpr std::uint64_t kReaderAddressSpace = 2ull << 30;
#endif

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
  std::string_view payload;
};

// The records of an answer; nullopt when it is cut or malformed.
std::optional<std::vector<Record>> decode(std::string_view answer) {
  std::vector<Record> records;
  while (!answer.empty()) {
    if (answer.size() < 5) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(answer[i]);
    if (answer.size() - 5 < length) return std::nullopt;
    records.push_back({static_cast<RecordKind>(answer[0]), answer.substr(5, length)});
    answer.remove_prefix(5 + length);
  }
  return records;
}

// What the reader's answer and end mean for the user.
base::Result<std::vector<std::string>> interpret(const base::ChildOutcome& outcome, DocumentFormat format,
                                                 std::chrono::milliseconds limit) {
  const Wording w = wording(format);
  const std::string prefix = std::string(w.prefix) + w.reader;
  switch (outcome.end) {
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
      const auto records = decode(outcome.out);
      // A failure may come after pages already sent: its record is the last.
      if (outcome.code == kReaderExitDescribed && records && !records->empty() &&
          records->back().kind == RecordKind::failure && !records->back().payload.empty()) {
        return base::fail(std::string(w.described) + std::string(records->back().payload));
      }
      if (outcome.code != 0) return base::fail(prefix + " stopped with exit code " + std::to_string(outcome.code));
      if (!records || records->empty() || records->back().kind != RecordKind::end) {
        return base::fail(prefix + " gave an answer that is cut short or malformed");
      }
      std::vector<std::string> pieces;
      for (std::size_t i = 0; i + 1 < records->size(); ++i) {
        const Record& r = (*records)[i];
        if (r.kind != RecordKind::page && r.kind != RecordKind::text) {
          return base::fail(prefix + " gave an answer that is cut short or malformed");
        }
        pieces.emplace_back(r.payload);
      }
      return pieces;
    }
  }
  return base::fail(prefix + " ran out of memory (the limit is 2 GiB)");
}

}  // namespace

base::Result<std::vector<std::string>> read_document(const ReaderLaunch& reader, const std::string& path,
                                                     DocumentFormat format) {
  const Wording w = wording(format);
  const std::string& program = reader.program;
  if (program.empty()) return base::fail(std::string(w.prefix) + w.reader + " is not set up in this program");
  auto file = posix::open_regular(path, kMaxDocumentFile);
  if (!file) return base::fail(w.described + file.error().text);

  const std::chrono::milliseconds limit = reader.time_limit;
  base::ChildSpec spec;
  spec.argv = {program, std::string(kReaderDoor), w.format, std::string(kWantText)};
  spec.hand = {{file->fd.get(), kDocumentFd}};
  spec.out = base::Output::capture;
  spec.err = base::Output::capture;
  // Room for the framing of one record per page besides the text.
  spec.out_capture = {kMaxReaderAnswer + (16u << 20), true};
  spec.err_capture = {64 * 1024, false};
  spec.limits.address_space = kReaderAddressSpace;
  // A reader left behind by a parent that died is still stopped by its CPU time.
  spec.limits.cpu_seconds = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(limit).count()) + 5;
  auto outcome = base::run(spec, limit);
  if (!outcome) return base::fail(std::string(w.prefix) + w.reader + " could not be started: " + outcome.error());
  return interpret(*outcome, format, limit);
}

std::string join_pages(const std::vector<std::string>& pages) {
  std::string text;
  for (const std::string& page : pages) {
    if (page.empty()) continue;
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text.append(page);
  }
  return text;
}

}  // namespace rag
