#pragma once
// Scanned documents made by the tests themselves: a real text PDF (libharu,
// a standard font, pages of contract prose), its pages drawn at 300 dpi by
// poppler the way a scanner would see them, and those images wrapped as an
// image-only PDF, written as PNG files and as one multi-page TIFF. The text
// PDF's words as pdftotext reads them are the reference a reading of the
// scan is measured against (word_accuracy).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// An 8-bit grey image, rows top to bottom without padding; 0 is black.
struct GreyImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

inline constexpr int kScanDpi = 300;

// `count` pages of a services agreement (headings, numbered clauses, 250 to
// 350 words each); past the third page the first three come back as
// schedules with other parties, sums and dates, so no two pages are alike.
// Each page is a list of paragraphs; a paragraph starting with "#" is a heading.
std::vector<std::vector<std::string>> contract_pages(int count);

// A US Letter PDF of the pages in Helvetica (headings in Helvetica-Bold),
// with a text layer. (The stand-in poppler draws for Times leaves gaps
// inside words, "A greement", that would count against every reading.)
std::string text_pdf(const std::vector<std::vector<std::string>>& pages);

// Each page of the PDF at `path` drawn in grey at `dpi`, anti-aliased; a
// failure to load or draw throws.
std::vector<GreyImage> draw_pages(const std::filesystem::path& path, int dpi = kScanDpi);

// The image turned a quarter clockwise: a sheet fed into the scanner sideways.
GreyImage turned_sideways(const GreyImage& image);
// Ink and paper mapped into [ink, paper]: a faint copy on off-white stock.
GreyImage faded(const GreyImage& image, std::uint8_t ink = 150, std::uint8_t paper = 215);

// An image-only PDF: one page per image, each page the image's size at
// `dpi`, drawn by the image alone (no text, /Rotate 0), compressed.
std::string image_pdf(const std::vector<GreyImage>& images, int dpi = kScanDpi);
// The pages of text_pdf, but where images[i] has pixels page i is that
// image alone, as image_pdf makes it: a document scanned in part.
std::string mixed_pdf(const std::vector<std::vector<std::string>>& pages, const std::vector<GreyImage>& images,
                      int dpi = kScanDpi);

// A grey PNG written row by row, so huge images cost one row of memory:
// `row(y, bytes)` fills row y packed at `bit_depth` bits per pixel (1 or 8).
// The resolution `dpi` is recorded in the file. Throws when it cannot write.
void write_grey_png(const std::filesystem::path& path, int width, int height, int bit_depth, int dpi,
                    const std::function<void(int y, std::uint8_t* bytes)>& row);
void write_png(const std::filesystem::path& path, const GreyImage& image, int dpi = kScanDpi);
// A grey JPEG at `quality` (a camera's or a copier's), `dpi` recorded.
void write_jpeg(const std::filesystem::path& path, const GreyImage& image, int quality = 90, int dpi = kScanDpi);
// One TIFF with one page per image (deflate-compressed, `dpi` recorded).
void write_tiff(const std::filesystem::path& path, const std::vector<GreyImage>& images, int dpi = kScanDpi);

// A PDF of `pages` Letter pages, each drawing the one tiny white image all
// pages share: a long scan of nothing.
std::string blank_image_pdf(int pages);

// The text of page `page` (from 1) of the PDF at `path` as pdftotext
// (poppler-utils) reads it; throws when pdftotext fails.
std::string pdftotext_page(const std::filesystem::path& path, int page);

// A scan of `pages` pages of contract_pages in `dir`: the original, the
// scanned PDF (page 2 fed sideways, page 3 faded, when there are that many),
// the same page images as PNG files and as one TIFF, and the original's
// words per page.
struct Scan {
  std::filesystem::path original, pdf, tiff;
  std::vector<std::filesystem::path> pngs;  // one per page
  std::vector<std::string> reference;       // per page, pdftotext of the original
  std::string whole_reference() const;      // the pages' references in order
};
Scan make_scan(const std::filesystem::path& dir, int pages = 3);

// Files made to hurt a reader, in `dir`: a 30,000 x 30,000 pixel white PNG
// (one bit a pixel, about 110 KB on disk), the scan's TIFF cut in half, and
// a PDF of 5,000 blank image pages.
struct HostileFiles {
  std::filesystem::path huge_png, truncated_tiff, blank_pdf;
};
HostileFiles make_hostile_files(const std::filesystem::path& dir, const Scan& scan);

// The measure of a reading against the reference: word accuracy, 1 - WER,
// where WER is the word-level edit distance (substitutions, deletions and
// insertions, in order) over the reference's word count. It falls below 0
// when a reading adds more words than the reference has; an empty reference
// scores 1 against an empty reading and 0 against any other.
//
// Words are compared after this normalisation: the text is split at white
// space; typographic quotes, apostrophes and dashes become their ASCII
// forms; ASCII letters are lower-cased; ASCII punctuation is stripped from
// both ends of each word (inside a word it stays: "1.1", "Tenant's"); words
// left empty are dropped.
std::vector<std::string> comparable_words(std::string_view text);
std::size_t word_distance(const std::vector<std::string>& reference, const std::vector<std::string>& reading);
double word_accuracy(std::string_view reference, std::string_view reading);

}  // namespace testing_support
