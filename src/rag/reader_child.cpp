// The document reader's side: the only code that loads poppler, libzip,
// libpng, Tesseract and Leptonica.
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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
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
#include "rag/ocr.hpp"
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

// Sends records to the parent, stopping a text that passes the answer's
// limit. Recognising threads and the reading thread send side by side; the
// lock keeps each record whole, and the last record ends the process while
// it is held, so nothing follows it.
class Answer {
 public:
  base::Status send(RecordKind kind, std::string_view payload) {
    std::lock_guard lock(mutex_);
    sent_ += payload.size();
    if (sent_ > kMaxReaderAnswer) {
      return base::fail("the document's text is longer than " + std::to_string(kMaxReaderAnswer >> 20) + " MiB");
    }
    if (!posix::write_all(1, encode_record(kind, payload))) ::_exit(kReaderExitWriteFailed);
    return {};
  }

  [[noreturn]] void finish(RecordKind kind, std::string_view payload, int status) {
    mutex_.lock();
    if (!posix::write_all(1, encode_record(kind, payload))) ::_exit(kReaderExitWriteFailed);
    // Skips the destructors of the program's other modules and stops the
    // other threads: the answer is out.
    ::_exit(status);
  }

 private:
  std::mutex mutex_;  // guards sent_ and the order of the bytes on standard output
  std::size_t sent_ = 0;
};

// ---- scanned pages -----------------------------------------------------------

// A page of a PDF with fewer characters than this in its text layer (spaces
// aside) is read as a scan when anything is drawn on it. Scanned pages often
// carry a stamped page or exhibit number ("Page 3", "EX-12 0043") and
// nothing else; a page of real text has hundreds.
constexpr int kScannedPageCharacters = 20;

// The resolution a page is drawn at to see whether anything is on it.
constexpr double kGlanceDpi = 18;

int visible_characters(std::string_view text) {
  int count = 0;
  for (unsigned char c : text) {
    if (c > ' ' && (c & 0xc0) != 0x80) ++count;
  }
  return count;
}

// The scale (pixels per point) a page of `width` x `height` points is drawn
// at for recognition: kRecognitionDpi, less when that passes the pixel caps.
double recognition_scale(double width, double height) {
  return std::min({kRecognitionDpi / 72.0, kMaxPageSide * 4 / std::max(width, height),
                   std::sqrt(kMaxImagePixels / (width * height))});
}

poppler::image draw_grey(const poppler::page& page, double dpi) {
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_gray8);
  return renderer.render_page(&page, dpi, dpi);
}

// Whether a page with this text-layer text is recognised: it has almost no
// text and something is drawn on it. Whether its recognised text then
// replaces the text layer is prefer_recognised's to say.
bool is_scanned(const poppler::page& page, std::string_view text) {
  if (visible_characters(text) >= kScannedPageCharacters) return false;
  const poppler::image glance = draw_grey(page, kGlanceDpi);
  if (!glance.is_valid()) return false;
  return ocr::has_marks(reinterpret_cast<const unsigned char*>(glance.const_data()), glance.width(), glance.height(),
                        glance.bytes_per_row());
}

// Whether a page's recognised text is read rather than its text layer's:
// when the layer is empty, or when recognition finds clearly more than the
// layer holds (a scan with a stamped page number). A short page of real text
// ("Exhibit A") keeps the exact characters of its layer.
bool prefer_recognised(std::string_view layer, std::string_view recognised) {
  const int in_layer = visible_characters(layer);
  return in_layer == 0 || visible_characters(recognised) >= in_layer + kScannedPageCharacters / 2;
}

// One page image waiting for recognition: a PDF page drawn in grey (with its
// text layer's text), or a page of an image file.
struct ScanJob {
  int number = 0;  // from 1
  poppler::image grey;
  ocr::PixPtr pix;
  int dpi = kRecognitionDpi;
  std::string layer;
};

base::Result<ocr::ReadPage> recognise(ocr::Recogniser& recogniser, const ScanJob& job) {
  if (job.pix) return recogniser.read_pix(job.pix.get(), job.dpi);
  return recogniser.read_grey(reinterpret_cast<const unsigned char*>(job.grey.const_data()), job.grey.width(),
                              job.grey.height(), job.grey.bytes_per_row(), job.dpi);
}

// Pages read side by side: the reading thread hands page images in, in page
// order; each of `threads` threads recognises one page at a time with its
// own recogniser; the pages' texts go out as page records in page order.
// At most one page per thread waits drawn, so memory stays that of a few
// pages whatever the document's length.
class ScanPool {
 public:
  ScanPool(Answer& answer, std::string languages, int threads, int pages)
      : answer_(answer), languages_(std::move(languages)), pages_(pages), parent_(::getppid()) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ScanPool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wanted_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // A page already read (its text layer): sent once the pages before it are.
  base::Status put_text(int number, std::string text) {
    std::unique_lock lock(mutex_);
    done_.emplace(number, std::move(text));
    return flush(lock);
  }

  // A page to recognise; waits while every thread has a page waiting.
  base::Status put_scan(ScanJob job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < workers_.size() || failure_; });
    if (failure_) return base::fail(*failure_);
    jobs_.push_back(std::move(job));
    wanted_.notify_one();
    return {};
  }

  // Waits for every page handed in, and sends them.
  base::Status finish(int last) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return next_ > last || failure_; });
    if (failure_) return base::fail(*failure_);
    return {};
  }

 private:
  void work() {
    std::optional<ocr::Recogniser> recogniser;
    for (;;) {
      ScanJob job;
      {
        std::unique_lock lock(mutex_);
        wanted_.wait(lock, [&] { return !jobs_.empty() || closing_ || failure_; });
        if (closing_ || failure_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        room_.notify_one();
      }
      // A reader whose parent died has nobody to read for.
      if (::getppid() != parent_) ::_exit(kReaderExitDescribed);
      auto read = [&]() -> base::Result<std::string> {
        TRY(answer_.send(RecordKind::progress, std::to_string(job.number) + " " + std::to_string(pages_)));
        if (!recogniser) recogniser = TRY(ocr::Recogniser::create(languages_));
        std::string text = std::move(TRY(recognise(*recogniser, job)).text);
        return prefer_recognised(job.layer, text) ? std::move(text) : std::move(job.layer);
      }();
      std::unique_lock lock(mutex_);
      if (!read) {
        fail(read.error());
        return;
      }
      done_.emplace(job.number, std::move(*read));
      if (auto sent = flush(lock); !sent) fail(sent.error());
    }
  }

  void fail(std::string why) {
    if (!failure_) failure_ = std::move(why);
    room_.notify_all();
    wanted_.notify_all();
    ended_.notify_all();
  }

  // Sends the pages that are next in order. Holds the lock while sending: the
  // records leave in page order.
  base::Status flush(std::unique_lock<std::mutex>&) {
    for (auto it = done_.find(next_); it != done_.end(); it = done_.find(next_)) {
      TRY(answer_.send(RecordKind::page, it->second));
      done_.erase(it);
      ++next_;
    }
    ended_.notify_all();
    return {};
  }

  Answer& answer_;
  const std::string languages_;
  const int pages_;
  const pid_t parent_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wanted_, room_, ended_;
  std::deque<ScanJob> jobs_;
  std::map<int, std::string> done_;  // pages read, not yet sent
  int next_ = 1;                     // the next page to send
  bool closing_ = false;
  std::optional<std::string> failure_;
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

// The page's size in points as shown: its crop box, turned a quarter when
// the page says so; nullopt when it has no area.
std::optional<std::pair<double, double>> shown_size(const poppler::page& page) {
  const poppler::rectf box = page.page_rect(poppler::crop_box);
  double width = box.width(), height = box.height();
  const auto turned = page.orientation();
  if (turned == poppler::page::landscape || turned == poppler::page::seascape) std::swap(width, height);
  if (!(width >= 1 && height >= 1) || !std::isfinite(width * height)) return std::nullopt;
  return std::pair{width, height};
}

// The page drawn in grey for recognition, at the scale recognition_scale gives.
base::Result<ScanJob> scan_job(const poppler::page& page, int number) {
  const auto size = shown_size(page);
  if (!size) return base::fail("page " + std::to_string(number) + " of the document has no area to draw");
  const double scale = recognition_scale(size->first, size->second);
  ScanJob job{number, draw_grey(page, 72.0 * scale), nullptr, static_cast<int>(std::lround(72.0 * scale)), {}};
  if (!job.grey.is_valid() || job.grey.width() <= 0 || job.grey.height() <= 0) {
    return base::fail("page " + std::to_string(number) + " of the document could not be drawn");
  }
  return job;
}

// Every page's text, one record each, or the description of the failure.
// Scanned pages are recognised in `languages` on `threads` threads.
base::Status read_pdf(const std::string& data, const std::string& languages, int threads, Answer& answer) {
  const auto doc = TRY(load_pdf(data));
  const int pages = doc->pages();
  ScanPool pool(answer, languages, threads, pages);
  int scanned = 0;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    std::string text = page ? page_text(*page) : std::string();
    if (!page || !is_scanned(*page, text)) {
      TRY(pool.put_text(i + 1, std::move(text)));
      continue;
    }
    if (++scanned > kMaxRecognisedPages) {
      return base::fail("the document has more than " + std::to_string(kMaxRecognisedPages) +
                        " scanned pages to read; split it into smaller files");
    }
    ScanJob job = TRY(scan_job(*page, i + 1));
    job.layer = std::move(text);
    TRY(pool.put_scan(std::move(job)));
  }
  return pool.finish(pages);
}

// Every page of an image file, recognised, one record each.
base::Status read_image(const std::string& data, const std::string& languages, int threads, Answer& answer) {
  const auto file = TRY(ocr::ImageFile::open(data));
  if (file.pages() > kMaxRecognisedPages) {
    return base::fail("the image has more than " + std::to_string(kMaxRecognisedPages) +
                      " pages to read; split it into smaller files");
  }
  ScanPool pool(answer, languages, threads, file.pages());
  for (int number = 1; number <= file.pages(); ++number) {
    ScanJob job{number, {}, nullptr, kRecognitionDpi, {}};
    job.pix = TRY(file.page(number, job.dpi));
    TRY(pool.put_scan(std::move(job)));
  }
  return pool.finish(file.pages());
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

// The drawn page (24-bit RGB rows, `stride` bytes apart) as a PNG; fast
// compression, as a screen shows it once.
base::Result<std::string> encode_png(const char* pixels, int width, int height, std::size_t stride) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGB;
  png.flags = PNG_IMAGE_FLAG_FAST;
  const std::size_t row = std::size_t(width) * 3;
  std::vector<char> tight;
  if (stride != row) {
    // Rows padded for alignment: the encoder wants them back to back.
    tight.resize(row * std::size_t(height));
    for (int y = 0; y < height; ++y) {
      std::memcpy(tight.data() + row * std::size_t(y), pixels + stride * std::size_t(y), row);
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

// The largest scale up to `scale` at which a page of `width` x `height`
// points is drawn within the caps on drawn pages.
double drawing_scale(double scale, double width, double height) {
  return std::min({scale, kMaxPageSide / std::max(width, height), std::sqrt(kMaxPagePixels / (width * height))});
}

// Words boxed in pixels of an image drawn at `dpi`, in points.
std::vector<WordBox> in_points(std::vector<WordBox> words, int dpi) {
  const float factor = 72.0f / static_cast<float>(dpi);
  for (WordBox& w : words) {
    w.x *= factor;
    w.y *= factor;
    w.w *= factor;
    w.h *= factor;
  }
  return words;
}

// The layout record of a drawn page.
std::string layout_payload(int pages, double width, double height) {
  char layout[96];
  std::snprintf(layout, sizeof layout, "%d %.17g %.17g", pages, width, height);
  return layout;
}

// The page numbered `number` drawn at `scale` (smaller when the page is too
// large), its size, text and word boxes; a scanned page's text and words are
// recognised, as reading the document does.
base::Status draw_pdf_page(const std::string& data, int number, double scale, const std::string& languages,
                           Answer& answer) {
  const auto doc = TRY(load_pdf(data));
  const int pages = doc->pages();
  // A page past the end is no failure of the reader: the answer says how many there are.
  if (number > pages) return answer.send(RecordKind::layout, std::to_string(pages) + " 0 0");
  std::unique_ptr<poppler::page> page(doc->create_page(number - 1));
  if (!page) return base::fail("page " + std::to_string(number) + " of the document could not be read");
  const auto size = shown_size(*page);
  if (!size) return base::fail("page " + std::to_string(number) + " of the document has no area to draw");
  const auto [width, height] = *size;
  const double fit = drawing_scale(scale, width, height);

  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_rgb24);
  const poppler::image image = renderer.render_page(page.get(), 72.0 * fit, 72.0 * fit);
  if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) {
    return base::fail("page " + std::to_string(number) + " of the document could not be drawn");
  }
  std::string text = page_text(*page);
  std::vector<WordBox> words;
  bool recognised = false;
  if (is_scanned(*page, text)) {
    const ScanJob job = TRY(scan_job(*page, number));
    auto recogniser = TRY(ocr::Recogniser::create(languages));
    ocr::ReadPage read = TRY(recognise(recogniser, job));
    if (prefer_recognised(text, read.text)) {
      recognised = true;
      text = std::move(read.text);
      words = in_points(std::move(read.words), job.dpi);
    }
  }
  if (!recognised) words = page_words(*page);
  TRY(answer.send(RecordKind::layout, layout_payload(pages, width, height)));
  TRY(answer.send(RecordKind::page, text));
  TRY(answer.send(RecordKind::words, encode_words(words)));
  return answer.send(RecordKind::image, TRY(encode_png(image.const_data(), image.width(), image.height(),
                                                       static_cast<std::size_t>(image.bytes_per_row()))));
}

// Page `number` of an image file drawn at `scale` (1 is its size at its
// resolution), its size in points, and its recognised text and words.
base::Status draw_image_page(const std::string& data, int number, double scale, const std::string& languages,
                             Answer& answer) {
  const auto file = TRY(ocr::ImageFile::open(data));
  if (number > file.pages()) return answer.send(RecordKind::layout, std::to_string(file.pages()) + " 0 0");
  int dpi = kRecognitionDpi;
  const ocr::PixPtr pix = TRY(file.page(number, dpi));
  auto recogniser = TRY(ocr::Recogniser::create(languages));
  ocr::ReadPage read = TRY(recogniser.read_pix(pix.get(), dpi));
  int pixel_width = 0, pixel_height = 0;
  const std::string rows = TRY(ocr::rgb_rows(pix.get(), 1.0, pixel_width, pixel_height));
  const double width = pixel_width * 72.0 / dpi, height = pixel_height * 72.0 / dpi;
  const double factor = drawing_scale(scale, width, height) * 72.0 / dpi;
  std::string drawn = rows;
  if (factor != 1.0) drawn = TRY(ocr::rgb_rows(pix.get(), factor, pixel_width, pixel_height));
  TRY(answer.send(RecordKind::layout, layout_payload(file.pages(), width, height)));
  TRY(answer.send(RecordKind::page, read.text));
  TRY(answer.send(RecordKind::words, encode_words(in_points(std::move(read.words), dpi))));
  return answer.send(RecordKind::image,
                     TRY(encode_png(drawn.data(), pixel_width, pixel_height, std::size_t(pixel_width) * 3)));
}

// What the command line asks for.
struct Request {
  DocumentFormat format = DocumentFormat::pdf;
  bool page = false;  // one drawn page rather than the text
  int number = 0;
  double scale = 0;
  std::string languages = "eng";
  int threads = 1;
};

// LANGUAGES: codes joined by "+", each a valid code.
bool valid_languages(std::string_view joined) {
  if (joined.empty()) return false;
  for (std::size_t at = 0; at <= joined.size();) {
    const std::size_t plus = std::min(joined.find('+', at), joined.size());
    if (!valid_language_code(joined.substr(at, plus - at))) return false;
    at = plus + 1;
  }
  return true;
}

std::optional<Request> parse_request(int argc, char** argv) {
  if (argc < 4) return std::nullopt;
  const std::string_view format = argv[2], want = argv[3];
  Request r;
  if (format == "docx" && want == kWantText && argc == 4) {
    r.format = DocumentFormat::docx;
    return r;
  }
  if (format == "image") {
    r.format = DocumentFormat::image;
  } else if (format != "pdf") {
    return std::nullopt;
  }
  if (want == kWantText && (argc == 4 || argc == 6)) {
    if (argc == 4) return r;
    const std::string_view threads = argv[5];
    auto [t_end, t_ec] = std::from_chars(threads.data(), threads.data() + threads.size(), r.threads);
    if (t_ec != std::errc() || t_end != threads.data() + threads.size() || r.threads < 1 || r.threads > 64) {
      return std::nullopt;
    }
    r.languages = argv[4];
    return valid_languages(r.languages) ? std::optional(r) : std::nullopt;
  }
  if (want != kWantPage || (argc != 6 && argc != 7)) return std::nullopt;
  if (argc == 7) {
    r.languages = argv[6];
    if (!valid_languages(r.languages)) return std::nullopt;
  }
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
  const bool image = request.format == DocumentFormat::image;
  if (request.page && image) return draw_image_page(data, request.number, request.scale, request.languages, answer);
  if (request.page) return draw_pdf_page(data, request.number, request.scale, request.languages, answer);
  if (image) return read_image(data, request.languages, request.threads, answer);
  if (request.format == DocumentFormat::pdf) return read_pdf(data, request.languages, request.threads, answer);
  return answer.send(RecordKind::text, TRY(extract_docx_bytes(data)));
}

}  // namespace

void reader_main(int argc, char** argv) {
  const auto request = parse_request(argc, argv);
  if (!request) {
    (void)!posix::write_all(2,
                            "usage: brevanto read-document pdf|image|docx text [LANGUAGES THREADS]  (the document at descriptor 3)\n"
                            "       brevanto read-document pdf|image page NUMBER SCALE [LANGUAGES]  (NUMBER from 1, SCALE 0.25 to 4)\n"
                            "       LANGUAGES: Tesseract codes joined by \"+\" (eng by default)\n");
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
  if (!done) answer.finish(RecordKind::failure, done.error(), kReaderExitDescribed);
  answer.finish(RecordKind::end, {}, 0);
}

}  // namespace rag

extern "C" __attribute__((visibility("default"))) void brevanto_read_document(int argc, char** argv) {
  rag::reader_main(argc, argv);
}
