// The document reader's side: the only code that loads poppler, libzip and libpng.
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

#include <png.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <string>
#include <string_view>
#include <vector>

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

// The document, or the description of why it cannot be read.
base::Result<std::unique_ptr<poppler::document>> load_pdf(const std::string& data) {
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
  return doc;
}

// A page's text as the index reads it. The extractor closes every page with
// a form feed; the record is the boundary.
std::string page_text(const poppler::page& page) {
  poppler::byte_array bytes = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string_view text(bytes.data(), bytes.size());
  while (!text.empty() && text.back() == '\f') text.remove_suffix(1);
  return std::string(text);
}

// Every page's text, one record each, or the description of the failure.
base::Status read_pdf(const std::string& data, Answer& answer) {
  const auto doc = TRY(load_pdf(data));
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    TRY(answer.send(RecordKind::page, page ? page_text(*page) : std::string()));
  }
  return {};
}

// The page's words with their boxes in points from its top-left corner as
// shown: the text layer's words, laid out as the text is read.
std::vector<WordBox> page_words(const poppler::page& page) {
  std::vector<WordBox> words;
  for (const poppler::text_box& box : page.text_list()) {
    const poppler::rectf r = box.bbox();
    const poppler::byte_array bytes = box.text().to_utf8();
    words.push_back({std::string(bytes.data(), bytes.size()), static_cast<float>(r.x()), static_cast<float>(r.y()),
                     static_cast<float>(r.width()), static_cast<float>(r.height())});
  }
  return words;
}

// The drawn page as a PNG; fast compression, as a screen shows it once.
base::Result<std::string> encode_png(const poppler::image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width());
  png.height = static_cast<png_uint_32>(image.height());
  png.format = PNG_FORMAT_RGB;
  png.flags = PNG_IMAGE_FLAG_FAST;
  const std::size_t row = std::size_t(image.width()) * 3;
  const char* pixels = image.const_data();
  std::vector<char> tight;
  if (static_cast<std::size_t>(image.bytes_per_row()) != row) {
    // Rows padded for alignment: the encoder wants them back to back.
    tight.resize(row * std::size_t(image.height()));
    for (int y = 0; y < image.height(); ++y) {
      std::memcpy(tight.data() + row * std::size_t(y), pixels + std::size_t(image.bytes_per_row()) * std::size_t(y), row);
    }
    pixels = tight.data();
  }
  // Stored blocks, a filter byte per row and the chunks' framing bound the size.
  png_alloc_size_t size = row * png.height + png.height + (row * png.height) / 1000 + 4096;
  std::unique_ptr<char[]> out(new char[size]);
  if (!png_image_write_to_memory(&png, out.get(), &size, 0, pixels, 0, nullptr)) {
    return base::fail(std::string("the page could not be encoded as an image (") + png.message + ")");
  }
  return std::string(out.get(), size);
}

// The page numbered `number` drawn at `scale` (smaller when the page is too
// large), its size, text and word boxes.
base::Status draw_pdf_page(const std::string& data, int number, double scale, Answer& answer) {
  const auto doc = TRY(load_pdf(data));
  const int pages = doc->pages();
  // A page past the end is no failure of the reader: the answer says how many there are.
  if (number > pages) return answer.send(RecordKind::layout, std::to_string(pages) + " 0 0");
  std::unique_ptr<poppler::page> page(doc->create_page(number - 1));
  if (!page) return base::fail("page " + std::to_string(number) + " of the document could not be read");
  // The page as shown: its crop box, turned a quarter when the page says so.
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  double width = box.width(), height = box.height();
  const auto turned = page->orientation();
  if (turned == poppler::page::landscape || turned == poppler::page::seascape) std::swap(width, height);
  if (!(width >= 1 && height >= 1) || !std::isfinite(width * height)) {
    return base::fail("page " + std::to_string(number) + " of the document has no area to draw");
  }
  const double fit = std::min({scale, kMaxPageSide / std::max(width, height), std::sqrt(kMaxPagePixels / (width * height))});

  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_rgb24);
  const poppler::image image = renderer.render_page(page.get(), 72.0 * fit, 72.0 * fit);
  if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) {
    return base::fail("page " + std::to_string(number) + " of the document could not be drawn");
  }
  char layout[96];
  std::snprintf(layout, sizeof layout, "%d %.17g %.17g", pages, width, height);
  TRY(answer.send(RecordKind::layout, layout));
  TRY(answer.send(RecordKind::page, page_text(*page)));
  TRY(answer.send(RecordKind::words, encode_words(page_words(*page))));
  return answer.send(RecordKind::image, TRY(encode_png(image)));
}

// What the command line asks for.
struct Request {
  DocumentFormat format = DocumentFormat::pdf;
  bool page = false;  // one drawn page rather than the text
  int number = 0;
  double scale = 0;
};

std::optional<Request> parse_request(int argc, char** argv) {
  if (argc < 4) return std::nullopt;
  const std::string_view format = argv[2], want = argv[3];
  Request r;
  if (format == "docx" && want == kWantText && argc == 4) {
    r.format = DocumentFormat::docx;
    return r;
  }
  if (format != "pdf") return std::nullopt;
  if (want == kWantText && argc == 4) return r;
  if (want != kWantPage || argc != 6) return std::nullopt;
  const std::string_view number = argv[4], scale = argv[5];
  auto [n_end, n_ec] = std::from_chars(number.data(), number.data() + number.size(), r.number);
  auto [s_end, s_ec] = std::from_chars(scale.data(), scale.data() + scale.size(), r.scale);
  if (n_ec != std::errc() || n_end != number.data() + number.size() || r.number < 1) return std::nullopt;
  if (s_ec != std::errc() || s_end != scale.data() + scale.size()) return std::nullopt;
  if (!(r.scale >= kMinPageScale && r.scale <= kMaxPageScale)) return std::nullopt;
  r.page = true;
  return r;
}

base::Status read(const Request& request, Answer& answer) {
  TRY(enter_reader_sandbox());
  const auto info = TRY(posix::fstat(kDocumentFd));
  const std::string data =
      TRY(posix::read_all(kDocumentFd, kMaxDocumentFile, static_cast<std::size_t>(info.st_size)));
  if (request.page) return draw_pdf_page(data, request.number, request.scale, answer);
  if (request.format == DocumentFormat::pdf) return read_pdf(data, answer);
  return answer.send(RecordKind::text, TRY(extract_docx_bytes(data)));
}

}  // namespace

void reader_main(int argc, char** argv) {
  const auto request = parse_request(argc, argv);
  if (!request) {
    (void)!posix::write_all(2,
                            "usage: brevanto read-document pdf|docx text  (the document at descriptor 3)\n"
                            "       brevanto read-document pdf page NUMBER SCALE  (NUMBER from 1, SCALE 0.25 to 4)\n");
    ::_exit(kReaderExitUsage);
  }
  // An allocation that fails under the address-space limit ends the reader
  // at once with its own status, before anything can swallow the exception.
  std::set_new_handler([] { ::_exit(kReaderExitOutOfMemory); });
  Answer answer;
  base::Status done;
  try {
    done = read(*request, answer);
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
