#pragma once
// The page-layout cursor of the matter report and the text rules it applies:
// positions in millimetres from the bottom-left corner of a US Letter page,
// the built-in Helvetica fonts in WinAnsiEncoding, greedy word wrapping.
#include <hpdf.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace exporting {

enum class Font { Helvetica, HelveticaBold, HelveticaOblique };

struct Colour {
  float r, g, b;
};
inline constexpr Colour kInk{0.05f, 0.05f, 0.08f};
inline constexpr Colour kGrey{0.45f, 0.45f, 0.45f};
inline constexpr Colour kGold{0.53f, 0.43f, 0.13f};

inline constexpr float kPointsPerMm = 2.834646f;
inline constexpr float kPageWidthPt = 612.0f;
inline constexpr float kPageHeightPt = 792.0f;
inline constexpr float kLeftMm = 20.0f;
inline constexpr float kTopMm = 259.4f;     // first line of a page
inline constexpr float kBottomMm = 20.0f;   // no line's bottom below this
inline constexpr float kLogoBottomMm = 243.4f;
inline constexpr float kLogoHeightMm = 16.0f;
inline constexpr float kTopBelowLogoMm = 237.4f;

// 1.35 times the font size, in millimetres.
float line_height_mm(float size);

// Bytes per wrapped line: the usable width over half the font size, at least
// 10 (90 at 11 pt, 110 at 9 pt).
std::size_t wrap_limit(float size);

// The words of `text` (split at Unicode white space) filled greedily into lines
// of at most `limit` bytes; a longer word stands alone. No words: one empty line.
std::vector<std::string> wrap_text(std::string_view text, std::size_t limit);

// UTF-8 text as the built-in fonts show it: "…" becomes "...", dashes, bullets
// and middle dots "-", curly quotes straight ones; then WinAnsiEncoding bytes,
// with "?" for every character that encoding lacks (control characters and
// invalid UTF-8 included).
std::string to_win_ansi(std::string_view text);
void append_win_ansi(std::string_view text, std::string& out);

// Places lines on the pages of one document. The first line of a page sits at
// the cursor; every later line sits its own line height below the previous
// one. The cursor drops by each line's height and each gap, and a line whose
// bottom would fall below the margin starts a new page at the top.
class Layout {
 public:
  explicit Layout(HPDF_Doc doc);
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  // Opens a page with the cursor at `y_mm`. A given image is drawn first, its
  // lower-left corner at (20 mm, 243.4 mm), 16 mm high.
  void start_page(float y_mm, HPDF_Image logo = nullptr);

  void line(std::string_view text, Font font, Colour colour, float size);
  void wrapped(std::string_view text, Font font, Colour colour, float size);
  // Moves the cursor down; never starts a page by itself.
  void gap(float mm);
  // Closes the current page and appends it to the finished pages.
  void end_page();
  // Gives every finished page the Letter media, trim and crop boxes.
  void finish();

  float y() const { return y_; }
  std::size_t page_count() const { return pages_.size(); }

 private:
  HPDF_Doc doc_;
  std::array<HPDF_Font, 3> fonts_{};
  std::vector<HPDF_Page> pages_;  // finished, in order
  HPDF_Page current_ = nullptr;   // the page being filled, none after end_page
  float y_ = kTopMm;
  bool placed_ = false;  // whether a line is on the current page yet
  std::string encoded_;  // reused buffer for the line being shown
};

}  // namespace exporting
