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
// The child is asked for the text (`... FORMAT text [LANGUAGES THREADS]`:
// every page's text, to index) or for one drawn page (`... FORMAT page
// NUMBER SCALE LANGUAGES`: the page as a PNG image, its text and the boxes
// of its words, to show a cited passage where it stands). FORMAT is pdf,
// docx (text only) or image (PNG, JPEG or TIFF, a page per image of a
// TIFF). Where a page's words come from (the PDF's text layer or
// recognition of the page's image in LANGUAGES, Tesseract codes joined by
// "+", on THREADS threads) is the child's business: both requests answer in
// the same records, and a page reads the same text both ways.
//
// The answer on standard output is a sequence of records: one byte of kind,
// the payload's length as 4 bytes big-endian, the payload. A complete answer
// ends with an `end` record; a failure is one `failure` record and exit
// status kReaderExitDescribed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace rag {

// The subcommand under which the program runs as the reader.
inline constexpr std::string_view kReaderDoor = "read-document";

// The descriptor number at which the reader finds the document.
inline constexpr int kDocumentFd = 3;

enum class DocumentFormat { pdf, docx, image };

// The format that reads a file with this extension (lower case, as
// file_extension gives it), if any reads it.
std::optional<DocumentFormat> format_for_extension(std::string_view extension);

// What the reader is asked for (the request's WHAT).
inline constexpr std::string_view kWantText = "text";
inline constexpr std::string_view kWantPage = "page";  // then the page number (from 1) and the scale

enum class RecordKind : char {
  page = 'p',     // one page's text, in page order (PDF)
  text = 't',     // the whole document's text (Word)
  layout = 'l',   // a drawn page: "PAGES WIDTH HEIGHT" (the page count, its size in points as shown)
  words = 'w',    // a drawn page's words with their boxes (encode_words)
  image = 'i',    // a drawn page as a PNG image
  progress = 'r', // "PAGE PAGES": recognition of that page (from 1) of all pages begins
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

// The scales a page may be drawn at (1 is 72 pixels per inch), and the most
// pixels a drawn page may have: a larger page is drawn at the largest scale
// that fits, so an absurd page size costs no more memory than a big screen.
inline constexpr double kMinPageScale = 0.25;
inline constexpr double kMaxPageScale = 4.0;
inline constexpr double kMaxPagePixels = 16.0 * 1024 * 1024;
inline constexpr double kMaxPageSide = 8192;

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

// Recognising a scanned page is slow (seconds a page on one core), so each
// page whose recognition begins gives its document this much more time.
inline constexpr std::chrono::seconds kRecognisedPageTime{60};
// The most pages of one document that are recognised; a document with more
// scanned pages is refused whole with a sentence (split it to read it).
inline constexpr int kMaxRecognisedPages = 2000;
// The resolution scanned pages of a PDF are drawn at for recognition.
inline constexpr int kRecognitionDpi = 300;
// The largest image read (pixels), a page of an image file or a PDF page
// drawn for recognition: an A0 sheet at 300 dpi is about 140 million.
inline constexpr double kMaxImagePixels = 150e6;
// Where the installed Tesseract languages are (`CODE.traineddata`).
inline constexpr const char* kTessdataDir = "/usr/share/tesseract-ocr/5/tessdata";

// How scanned pages are read.
struct Recognition {
  // Tesseract language codes, in order; checked by valid_language_code.
  std::vector<std::string> languages{"eng"};
  // Threads recognising pages side by side; 0: all cores but one (at least one).
  int threads = 0;
};

// Whether `code` can name a Tesseract language ("eng", "chi_sim", "deu_latf"):
// 1 to 32 ASCII letters, digits and "_", starting with a letter.
bool valid_language_code(std::string_view code);

// The languages installed in `dir` (kTessdataDir), sorted, without the
// orientation data ("osd") and the equation data ("equ").
std::vector<std::string> installed_languages(const std::string& dir = kTessdataDir);

// The threads a Recognition asks for on this machine.
int recognition_threads(const Recognition& recognition);

// What the caller learns while a document is read, and how it stops it.
struct ReadWatch {
  // Recognition of page `page` (from 1) of `pages` begins.
  std::function<void(int page, int pages)> recognising;
  // Asked several times a second; true stops the reader, and the read fails
  // with kReadCancelled.
  std::function<bool()> cancelled;
};
inline constexpr const char* kReadCancelled = "The reading of the document was cancelled.";

// How the reader child is started.
struct ReaderLaunch {
  // The program started as the reader: the brevanto program itself; tests
  // and benchmarks, which are other programs, name the built brevanto. While
  // it is empty every PDF or Word file fails with a sentence.
  std::string program;
  // How long one document may take before its reader is stopped.
  std::chrono::milliseconds time_limit = kReaderTimeLimit;
  Recognition recognition = {};
};

// The document's text, as one piece per page of a PDF or an image file and
// one piece for a Word file; or the sentence the user sees ("PDF parse
// error: ..." for a PDF, "Image error: ..." for an image).
base::Result<std::vector<std::string>> read_document(const ReaderLaunch& reader, const std::string& path,
                                                     DocumentFormat format, const ReadWatch& watch = {});

// A PDF's pages joined as one text: a line feed between two pages where the
// first does not end with one; pages without text add nothing. With
// `starts`, where each page begins in the text is appended to it (a page
// without text begins where the next text goes).
std::string join_pages(const std::vector<std::string>& pages, std::vector<std::size_t>* starts = nullptr);

// One word of a drawn page and where it stands: in points from the page's
// top-left corner as it is shown (its rotation applied).
struct WordBox {
  std::string text;
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const WordBox&) const = default;
};

// One page of a PDF or an image file drawn for the viewer.
struct DrawnPage {
  int page_count = 0;
  double width = 0, height = 0;  // the page in points, as shown
  std::string text;              // the page's text, exactly as reading the document gives it
  std::vector<WordBox> words;    // in reading order
  std::string png;               // the page drawn at the scale asked for, or smaller when capped
  int pixel_width = 0, pixel_height = 0;
};

// The page numbered `page` (from 1) drawn at `scale` (between kMinPageScale
// and kMaxPageScale), with its text and word boxes; or the sentence the user
// sees: that the document has no such page, or "PDF parse error: ...". Runs
// the reader child, like read_document; `format` is pdf or image.
base::Result<DrawnPage> draw_page(const ReaderLaunch& reader, const std::string& path, int page, double scale,
                                  DocumentFormat format = DocumentFormat::pdf);

// The words record's payload: per word its box as four 32-bit floats, then its
// text's length and the text; decode_words answers nullopt when cut or malformed.
std::string encode_words(const std::vector<WordBox>& words);
std::optional<std::vector<WordBox>> decode_words(std::string_view payload);

// The width and height in a PNG's header; nullopt when it is not a PNG.
std::optional<std::pair<int, int>> png_size(std::string_view png);

// The reader's side, for `PROGRAM read-document FORMAT WHAT` (in its own
// module, brevanto_reader, the only code that needs poppler and libzip):
// reads the document at kDocumentFd inside the sandbox and ends the process.
[[noreturn]] void reader_main(int argc, char** argv);

}  // namespace rag
