#pragma once
// Documents that need a parser (PDF, Word) are read in a child process of our
// own program, started as `PROGRAM read-document FORMAT WHAT`: a hostile file
// that crashes the parser, loops in it or makes it swallow memory takes only
// that child down, and the caller gets a sentence saying what happened.
//
// The child is sandboxed: the parent opens the file and hands only its
// descriptor (at kDocumentFd; the path appears nowhere in the child), the
// environment is empty, and before the first byte of the document is read
// the child turns on no-new-privileges and a system-call allow-list (no
// sockets, no exec, no ptrace, no opening a file for writing).
//
// The answer on standard output is a sequence of records: one byte of kind,
// the payload's length as 4 bytes big-endian, the payload. A complete answer
// ends with an `end` record; a failure is one `failure` record and exit
// status kReaderExitDescribed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rag {

// The subcommand under which the program runs as the reader.
inline constexpr std::string_view kReaderDoor = "read-document";

// The descriptor number at which the reader finds the document.
inline constexpr int kDocumentFd = 3;

enum class DocumentFormat { pdf, docx };

// What the reader is asked for (the request's WHAT). Only the text for now;
// page images come later, one page per request.
inline constexpr std::string_view kWantText = "text";

enum class RecordKind : char {
  page = 'p',     // one page's text, in page order (PDF)
  text = 't',     // the whole document's text (Word)
  failure = 'e',  // the description of a failure; the last record
  end = 'z',      // the answer is complete
};

// Exit statuses of the reader besides 0.
inline constexpr int kReaderExitUsage = 2;
inline constexpr int kReaderExitDescribed = 3;    // a failure record says what
inline constexpr int kReaderExitOutOfMemory = 4;  // an allocation failed under the limit
inline constexpr int kReaderExitWriteFailed = 5;  // the answer could not be handed over

// The most text one answer may carry; a reader that writes more is stopped.
inline constexpr std::size_t kMaxReaderAnswer = 256u << 20;

// The largest document file handed to the reader.
inline constexpr std::uint64_t kMaxDocumentFile = 1ull << 30;

// One record as the reader writes it.
inline std::string encode_record(RecordKind kind, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  out.append(payload);
  return out;
}

inline constexpr std::chrono::seconds kReaderTimeLimit{120};

// How the reader child is started.
struct ReaderLaunch {
  // The program started as the reader: the brevanto program itself; tests
  // and benchmarks, which are other programs, name the built brevanto. While
  // it is empty every PDF or Word file fails with a sentence.
  std::string program;
  // How long one document may take before its reader is stopped.
  std::chrono::milliseconds time_limit = kReaderTimeLimit;
};

// The document's text, as one piece per page of a PDF and one piece for a
// Word file; or the sentence the user sees ("PDF parse error: ..." for a PDF).
base::Result<std::vector<std::string>> read_document(const ReaderLaunch& reader, const std::string& path,
                                                     DocumentFormat format);

// A PDF's pages joined as one text: a line feed between two pages where the
// first does not end with one; pages without text add nothing.
std::string join_pages(const std::vector<std::string>& pages);

// The reader's side, for `PROGRAM read-document FORMAT WHAT` (in its own
// module, brevanto_reader, the only code that needs poppler and libzip):
// reads the document at kDocumentFd inside the sandbox and ends the process.
[[noreturn]] void reader_main(int argc, char** argv);

}  // namespace rag
