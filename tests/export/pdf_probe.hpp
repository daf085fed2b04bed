#pragma once
// Reading a report the way a reader's tools do: poppler-utils for the text,
// word boxes, page facts, images and rendered pixels; and small PNG and JPEG
// fixtures made on the spot.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace pdf_probe {

struct Word {
  int page = 0;  // from 1
  double x_mm = 0;         // left edge from the page's left side
  double baseline_mm = 0;  // from the page's bottom
  double size_pt = 0;      // font size, from the box height
  std::string text;
};

// One row of `pdfimages -list`.
struct ImageRow {
  int page = 0;
  std::string type;  // "image", "smask"
  int width = 0;
  int height = 0;
  std::string color;  // "rgb", "gray"
  double x_ppi = 0;
  double y_ppi = 0;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A rendered area: `width` × `height` pixels, rows top to bottom; pixel
// (x, y) covers [left_mm + x·mm_per_px, +mm_per_px) across and
// [top_mm − (y+1)·mm_per_px, top_mm − y·mm_per_px) up from the page's bottom.
struct Raster {
  int width = 0;
  int height = 0;
  double left_mm = 0;
  double top_mm = 0;
  double mm_per_px = 0;
  std::vector<Rgb> pixels;
  const Rgb& at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

class Pdf {
 public:
  explicit Pdf(const std::string& bytes);
  explicit Pdf(std::filesystem::path file) : path_(std::move(file)) {}

  const std::filesystem::path& path() const { return path_; }
  // pdftotext of the whole document (pages end with a form feed) or one page.
  std::string text() const;
  std::string page_text(int page) const;
  std::vector<std::string> lines() const;  // non-empty lines of text()
  // Every word with its position, in reading order.
  std::vector<Word> words() const;
  // Lines rebuilt from words that share a page and a baseline.
  std::vector<Word> text_lines() const;
  // `pdfinfo -box`: "Pages", "Title", "Page size", "MediaBox", "CropBox", "TrimBox", ...
  std::map<std::string, std::string> info() const;
  int pages() const;
  std::vector<ImageRow> images() const;
  // Renders a part of a page at `dpi`; the rectangle is in millimetres from
  // the page's bottom-left corner.
  Raster render(int page, int dpi, double x_mm, double y_mm, double w_mm, double h_mm) const;
  // The darkest pixel inside the box of `word` (the glyphs' own fill colour
  // once the resolution covers whole pixels with ink).
  Rgb ink_of(const Word& word) const;

 private:
  std::string run(const std::vector<std::string>& argv) const;
  testing_support::TempDir dir_;
  std::filesystem::path path_;
};

// Fixtures: a solid-colour image, encoded.
std::string png(int width, int height, int channels, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t a = 255);
std::string jpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

inline constexpr double kPtPerMm = 2.834646;
// h(s) in millimetres, written out from the rule (1.35 × size).
inline double h(double size) { return size * 1.35 * 25.4 / 72.0; }

}  // namespace pdf_probe
