#include "rag/pdf_reader.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "rag/child_process.hpp"

namespace rag {

namespace {

// Exit statuses of the reader child besides 0 (the text follows).
constexpr int kExitUsage = 2;
constexpr int kExitDescribed = 3;    // standard output holds the description
constexpr int kExitOutOfMemory = 4;  // an allocation failed under the limit
constexpr int kExitWriteFailed = 5;  // the text could not be handed over

// The reader may use this much address space. Sanitizer runtimes reserve
// terabytes of shadow memory up front and cannot start under any such limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kReaderAddressSpace = 0;
#else
constexpr std::uint64_t kReaderAddressSpace = 2ull << 30;
#endif

std::mutex g_program_mutex;  // guards g_program; held only to copy it
std::string g_program;
std::atomic<std::int64_t> g_time_limit_ms{120'000};

// ---- the reader child ------------------------------------------------------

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

// The text of the whole document, or the description of the failure.
base::Result<std::string> read_pdf_here(const std::string& path) {
  poppler::set_debug_error_function(on_poppler_message, nullptr);
  auto failed = [&](std::string fallback) {
    return base::fail(g_poppler_message.empty() ? std::move(fallback) : poppler_description(g_poppler_message));
  };
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) return failed("the file could not be loaded as a PDF document");
  if (doc->is_locked()) {
    g_poppler_message.clear();
    return failed("the document is encrypted and needs a password");
  }
  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    auto bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // The extractor closes every page with a form feed; pages are joined by
    // line breaks instead, so a page without a text layer adds nothing.
    std::string_view page_text(bytes.data(), bytes.size());
    while (!page_text.empty() && page_text.back() == '\f') page_text.remove_suffix(1);
    if (page_text.empty()) continue;
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text.append(page_text);
  }
  return text;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---- the parent ------------------------------------------------------------

std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " milliseconds";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

std::string signal_text(int sig) {
  const char* name = ::strsignal(sig);
  return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

// What the way the reader ended means for the user.
base::Result<std::string> interpret(ChildOutcome outcome, std::chrono::milliseconds limit) {
  const std::string prefix = "PDF parse error: ";
  switch (outcome.end) {
    case ChildEnd::timed_out:
      return base::fail(prefix + "the PDF reader took longer than " + duration_text(limit) + " and was stopped");
    case ChildEnd::signalled:
      // Poppler's own allocator reports a failed allocation this way.
      if (outcome.code == SIGABRT && outcome.err.find("Out of memory") != std::string::npos) break;
      return base::fail(prefix + "the PDF reader crashed with " + signal_text(outcome.code));
    case ChildEnd::exited:
      if (outcome.code == 0) return std::move(outcome.out);
      if (outcome.code == kExitDescribed && !outcome.out.empty()) return base::fail(prefix + outcome.out);
      if (outcome.code == kExitOutOfMemory) break;
      return base::fail(prefix + "the PDF reader stopped with exit code " + std::to_string(outcome.code));
  }
  return base::fail(prefix + "the PDF reader ran out of memory (the limit is 2 GiB)");
}

}  // namespace

void set_pdf_extractor_program(std::string program) {
  std::lock_guard lock(g_program_mutex);
  g_program = std::move(program);
}

void set_pdf_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }

base::Result<std::string> extract_pdf(const std::string& path) {
  std::string program;
  {
    std::lock_guard lock(g_program_mutex);
    program = g_program;
  }
  if (program.empty()) return base::fail("PDF parse error: the PDF reader is not set up in this program");
  const std::chrono::milliseconds limit(g_time_limit_ms.load());
  ChildLimits limits;
  limits.wall_time = limit;
  limits.address_space = kReaderAddressSpace;
  auto outcome = run_child(program, {std::string(kPdfReaderDoor), path}, limits);
  if (!outcome) return base::fail("PDF parse error: the PDF reader could not be started: " + outcome.error());
  return interpret(std::move(*outcome), limit);
}

void pdf_reader_main(int argc, char** argv) {
  if (argc != 3) {
    write_all(2, "usage: brevanto extract-pdf PATH\n");
    ::_exit(kExitUsage);
  }
  // An allocation that fails under the address-space limit ends the reader
  // at once with its own status, before anything can swallow the exception.
  std::set_new_handler([] { ::_exit(kExitOutOfMemory); });
  base::Result<std::string> text = base::fail("");
  try {
    text = read_pdf_here(argv[2]);
  } catch (const std::exception& e) {
    text = base::fail(g_poppler_message.empty() ? std::string(e.what()) : poppler_description(g_poppler_message));
  }
  if (!write_all(1, text ? *text : text.error())) ::_exit(kExitWriteFailed);
  // Skips the destructors of the program's other modules: the text is out.
  ::_exit(text ? 0 : kExitDescribed);
}

}  // namespace rag
