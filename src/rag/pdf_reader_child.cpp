// The PDF reader's side: the only code that loads poppler. It is built into
// the module that `brevanto extract-pdf` loads, so the program's other doors
// start without poppler and its libraries.
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <string>
#include <string_view>

#include "rag/pdf_reader.hpp"

namespace rag {
namespace {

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

}  // namespace

void pdf_reader_main(int argc, char** argv) {
  if (argc != 3) {
    write_all(2, "usage: brevanto extract-pdf PATH\n");
    ::_exit(kPdfExitUsage);
  }
  // An allocation that fails under the address-space limit ends the reader
  // at once with its own status, before anything can swallow the exception.
  std::set_new_handler([] { ::_exit(kPdfExitOutOfMemory); });
  base::Result<std::string> text = base::fail("");
  try {
    text = read_pdf_here(argv[2]);
  } catch (const std::exception& e) {
    text = base::fail(g_poppler_message.empty() ? std::string(e.what()) : poppler_description(g_poppler_message));
  }
  if (!write_all(1, text ? *text : text.error())) ::_exit(kPdfExitWriteFailed);
  // Skips the destructors of the program's other modules: the text is out.
  ::_exit(text ? 0 : kPdfExitDescribed);
}

}  // namespace rag

extern "C" __attribute__((visibility("default"))) void brevanto_read_pdf(int argc, char** argv) {
  rag::pdf_reader_main(argc, argv);
}
