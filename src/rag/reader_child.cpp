// The document reader's side: the only code that loads poppler and libzip.
// It is built into the module that `brevanto read-document` loads, so the
// program's other doors start without them.
//
// The document comes as a descriptor, and poppler reads it from memory:
// poppler's C++ interface has no descriptor entry point, and loading by the
// name /proc/self/fd/N would need /proc inside the sandbox and put that name
// into poppler's messages. The copy costs the file's size in this process
// only, and a file changed by someone else while we parse cannot move under
// the parser.
#include <unistd.h>

#include <exception>
#include <memory>
#include <new>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <string>
#include <string_view>

#include "base/posix.hpp"
#include "rag/docx.hpp"
#include "rag/reader.hpp"
#include "rag/reader_sandbox.hpp"

namespace rag {
namespace {

// Poppler reports problems through one process-wide callback; the reader
// process loads one document, so one slot holds its last message.
std::string g_poppler_message;

void on_poppler_message(const std::string& message, void*) { g_poppler_message = message; }

// Poppler prefixes its messages with their category ("error: ",
// "error (120): "); the sentence after it is the description.
std::string poppler_description(std::string message) {
  auto colon = message.find(": ");
  if (colon != std::string::npos) {
    bool category = colon > 0;
    for (std::size_t i = 0; i < colon && category; ++i) {
      char c = message[i];
      category = (c >= 'a' && c <= 'z') || c == ' ' || c == '(' || c == ')' || c == '-' || (c >= '0' && c <= '9');
    }
    if (category) message.erase(0, colon + 2);
  }
  return message;
}

// Sends records to the parent, stopping a text that passes the answer's limit.
class Answer {
 public:
  base::Status send(RecordKind kind, std::string_view payload) {
    sent_ += payload.size();
    if (sent_ > kMaxReaderAnswer) {
      return base::fail("the document's text is longer than " + std::to_string(kMaxReaderAnswer >> 20) + " MiB");
    }
    if (!posix::write_all(1, encode_record(kind, payload))) ::_exit(kReaderExitWriteFailed);
    return {};
  }

 private:
  std::size_t sent_ = 0;
};

// Every page's text, one record each, or the description of the failure.
base::Status read_pdf(const std::string& data, Answer& answer) {
  poppler::set_debug_error_function(on_poppler_message, nullptr);
  auto failed = [&](std::string fallback) {
    return base::fail(g_poppler_message.empty() ? std::move(fallback) : poppler_description(g_poppler_message));
  };
  // Poppler's C++ interface turns down fewer than 10 bytes without a word.
  if (data.empty()) return base::fail("Document stream is empty");
  if (data.size() < 10) return base::fail("the file is too short to be a PDF document");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) return failed("the file could not be loaded as a PDF document");
  if (doc->is_locked()) {
    g_poppler_message.clear();
    return failed("the document is encrypted and needs a password");
  }
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    std::string_view text;
    poppler::byte_array bytes;
    if (page) {
      bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      text = std::string_view(bytes.data(), bytes.size());
    }
    // The extractor closes every page with a form feed: the record is the boundary.
    while (!text.empty() && text.back() == '\f') text.remove_suffix(1);
    TRY(answer.send(RecordKind::page, text));
  }
  return {};
}

base::Status read(DocumentFormat format, Answer& answer) {
  TRY(enter_reader_sandbox());
  const auto info = TRY(posix::fstat(kDocumentFd));
  const std::string data =
      TRY(posix::read_all(kDocumentFd, kMaxDocumentFile, static_cast<std::size_t>(info.st_size)));
  if (format == DocumentFormat::pdf) return read_pdf(data, answer);
  return answer.send(RecordKind::text, TRY(extract_docx_bytes(data)));
}

}  // namespace

void reader_main(int argc, char** argv) {
  const std::string_view format_name = argc == 4 ? argv[2] : "";
  if ((format_name != "pdf" && format_name != "docx") || argv[3] != kWantText) {
    (void)!posix::write_all(2, "usage: brevanto read-document pdf|docx text  (the document at descriptor 3)\n");
    ::_exit(kReaderExitUsage);
  }
  const DocumentFormat format = format_name == "pdf" ? DocumentFormat::pdf : DocumentFormat::docx;
  // An allocation that fails under the address-space limit ends the reader
  // at once with its own status, before anything can swallow the exception.
  std::set_new_handler([] { ::_exit(kReaderExitOutOfMemory); });
  Answer answer;
  base::Status done;
  try {
    done = read(format, answer);
  } catch (const std::exception& e) {
    done = base::fail(g_poppler_message.empty() ? std::string(e.what()) : poppler_description(g_poppler_message));
  }
  if (!done) {
    if (!posix::write_all(1, encode_record(RecordKind::failure, done.error()))) ::_exit(kReaderExitWriteFailed);
    ::_exit(kReaderExitDescribed);
  }
  if (!posix::write_all(1, encode_record(RecordKind::end, {}))) ::_exit(kReaderExitWriteFailed);
  // Skips the destructors of the program's other modules: the answer is out.
  ::_exit(0);
}

}  // namespace rag

extern "C" __attribute__((visibility("default"))) void brevanto_read_document(int argc, char** argv) {
  rag::reader_main(argc, argv);
}
