/*
 * Turns UTF-8 text into WinAnsiEncoding and places it line by line on libharu pages. for_each_word
 * splits the text at white space, and for_each_line fills those words greedily up to a byte limit.
 * Layout draws each line inside one text object per page and starts a new page when the bottom
 * margin would be crossed. finish must run after the last end_page to size the collected pages.
 */
#include "export/layout.hpp"

#include <hpdf_objects.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/text.hpp"

namespace exporting {
namespace {

// WinAnsiEncoding bytes 0x80-0x9F; the other printable bytes are ASCII and
// Latin-1 themselves. The dashes, bullet, curly quotes and ellipsis never get
// here: they are replaced first.
char win_ansi_special(char32_t c) {
  // Only code points that append_win_ansi has not already handled reach this table; anything
  // absent from it maps to '?'.
  switch (c) {
    case 0x20ac: return '\x80';
    case 0x201a: return '\x82';
    case 0x0192: return '\x83';
    case 0x201e: return '\x84';
    case 0x2020: return '\x86';
    case 0x2021: return '\x87';
    case 0x02c6: return '\x88';
    case 0x2030: return '\x89';
    case 0x0160: return '\x8a';
    case 0x2039: return '\x8b';
    case 0x0152: return '\x8c';
    case 0x017d: return '\x8e';
    case 0x02dc: return '\x98';
    case 0x2122: return '\x99';
    case 0x0161: return '\x9a';
    case 0x203a: return '\x9b';
    case 0x0153: return '\x9c';
    case 0x017e: return '\x9e';
    case 0x0178: return '\x9f';
    default: return '?';
  }
}

// Calls fn(word) for each run of non-white-space characters. Invalid bytes
// belong to words.
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  // start is npos between words and holds the offset of the current word's first byte while inside
  // one.
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    bool space = false;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      space = base::is_white_space(static_cast<unsigned char>(text[pos]));
    } else if (auto c = base::decode_utf8(text, pos, len)) {  // an invalid byte: len 1, part of a word
      space = base::is_white_space(*c);
    }
    if (space) {
      if (start != std::string_view::npos) fn(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) fn(text.substr(start));
}

// Calls fn(line) for each line of the greedy fill; `line` is reused.
template <class Fn>
void for_each_line(std::string_view text, std::size_t limit, Fn&& fn) {
  std::string line;
  bool any = false;
  for_each_word(text, [&](std::string_view word) {
    if (!any) {
      line.assign(word);
      any = true;
    } else if (line.size() + 1 + word.size() <= limit) {
      line.push_back(' ');
      line.append(word);
    } else {
      fn(std::as_const(line));
      line.assign(word);
    }
  });
  fn(std::as_const(line));  // the last line, or the one empty line of a text without words
}

HPDF_REAL pt(float mm) { return mm * kPointsPerMm; }

}  // namespace

// Converts points to millimetres at 25.4 mm per 72 pt; 11 pt gives 14.85 pt, about 5.24 mm.
float line_height_mm(float size) { return size * 1.35f * 25.4f / 72.0f; }

std::size_t wrap_limit(float size) {
  // 498.61417 is the 612 pt page width less two 20 mm margins (113.39 pt). At 11 pt, dividing by
  // 5.5 gives 90.66, which is floored to 90.
  const double fit = std::floor(498.61417 / (double(size) * 0.5));
  return fit < 10 ? 10 : static_cast<std::size_t>(fit);
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t limit) {
  std::vector<std::string> lines;
  for_each_line(text, limit, [&](const std::string& line) { lines.push_back(line); });
  return lines;
}

void append_win_ansi(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // Printable ASCII is copied without decoding. Other bytes below 0x80, including 0x7f, go
    // through the switch and end as '?'.
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(static_cast<char>(byte));
      pos += 1;
      continue;
    }
    std::size_t len = 1;
    auto decoded = byte < 0x80 ? std::optional<char32_t>(byte) : base::decode_utf8(text, pos, len);
    pos += len;  // 1 for an invalid byte
    if (!decoded) {
      out.push_back('?');
      continue;
    }
    const char32_t c = *decoded;
    switch (c) {
      case 0x2026: out.append("..."); break;
      case 0x2013: case 0x2014: case 0x2022: case 0x00b7: out.push_back('-'); break;
      case 0x2018: case 0x2019: out.push_back('\''); break;
      case 0x201c: case 0x201d: out.push_back('"'); break;
      default:
        if (c >= 0xa0 && c <= 0xff) {
          out.push_back(static_cast<char>(c));
        } else {
          out.push_back(win_ansi_special(c));  // '?' for controls and everything unmapped
        }
    }
  }
}

std::string to_win_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_win_ansi(text, out);
  return out;
}

// The fonts are looked up once, in the order of the Font enumerators, which line uses as the
// index.
Layout::Layout(HPDF_Doc doc) : doc_(doc) {
  fonts_[0] = HPDF_GetFont(doc, "Helvetica", "WinAnsiEncoding");
  fonts_[1] = HPDF_GetFont(doc, "Helvetica-Bold", "WinAnsiEncoding");
  fonts_[2] = HPDF_GetFont(doc, "Helvetica-Oblique", "WinAnsiEncoding");
}

void Layout::start_page(float y_mm, HPDF_Image logo) {
  current_ = HPDF_AddPage(doc_);
  if (logo != nullptr) {
    const float height = pt(kLogoHeightMm);
    const float width = height * float(HPDF_Image_GetWidth(logo)) / float(HPDF_Image_GetHeight(logo));
    HPDF_Page_DrawImage(current_, logo, pt(kLeftMm), pt(kLogoBottomMm), width, height);
  }
  // One text object stays open from here until end_page; the page's first line sets the absolute
  // position.
  HPDF_Page_BeginText(current_);
  y_ = y_mm;
  placed_ = false;
}

void Layout::line(std::string_view text, Font font, Colour colour, float size) {
  const float h = line_height_mm(size);
  // The document's first line opens a page at the cursor as it stands, which gap may already have
  // moved. Later pages start at kTopMm without a logo.
  if (current_ == nullptr) {
    start_page(y_);
  } else if (y_ - h < kBottomMm) {
    end_page();
    start_page(kTopMm);
  }
  HPDF_Page_SetFontAndSize(current_, fonts_[static_cast<std::size_t>(font)], size);
  HPDF_Page_SetRGBFill(current_, colour.r, colour.g, colour.b);
  if (!placed_) {
    HPDF_Page_MoveTextPos(current_, pt(kLeftMm), pt(y_));
    placed_ = true;
  } else {
    // Each later line steps down by its own height from the previous line's start.
    HPDF_Page_MoveTextPos(current_, 0, -pt(h));
  }
  encoded_.clear();
  append_win_ansi(text, encoded_);
  HPDF_Page_ShowText(current_, encoded_.c_str());
  y_ -= h;
}

void Layout::wrapped(std::string_view text, Font font, Colour colour, float size) {
  for_each_line(text, wrap_limit(size), [&](const std::string& l) { line(l, font, colour, size); });
}

void Layout::gap(float mm) {
  // Before a page's first line only y_ moves, and that line's absolute placement then uses it.
  if (placed_ && current_ != nullptr) HPDF_Page_MoveTextPos(current_, 0, -pt(mm));
  y_ -= mm;
}

void Layout::end_page() {
  // Calling end_page with no open page does nothing, so a second call is harmless.
  if (current_ == nullptr) return;
  HPDF_Page_EndText(current_);
  pages_.push_back(current_);
  current_ = nullptr;
}

void Layout::finish() {
  const HPDF_Box letter{0, 0, kPageWidthPt, kPageHeightPt};
  for (HPDF_Page page : pages_) {
    HPDF_Page_SetWidth(page, kPageWidthPt);
    HPDF_Page_SetHeight(page, kPageHeightPt);
    // The library sets only the media box; the other two are plain entries.
    HPDF_Dict_Add(page, "CropBox", HPDF_Box_Array_New(page->mmgr, letter));
    HPDF_Dict_Add(page, "TrimBox", HPDF_Box_Array_New(page->mmgr, letter));
  }
}

}  // namespace exporting
