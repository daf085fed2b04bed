/*
 * Turns a PDF into facts a test can compare by running poppler-utils on it and parsing their
 * output. A Pdf holds a file path, either given or a report.pdf written into its own temporary
 * folder. Every query runs its tool afresh and throws std::runtime_error when the tool exits
 * non-zero. words() converts the tools' top-origin point boxes into baselines in millimetres from
 * the page's bottom; text_lines() and ink_of build on it, and render() crops one page through
 * pdftoppm. png() and jpeg() encode solid-colour fixtures in memory with stb_image_write.
 */
#include "export/pdf_probe.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace pdf_probe {
namespace fs = std::filesystem;

namespace {

// pdftotext boxes a word from the font's ascender to its descender; for the
// Helvetica family these are 718 and -207 per 1000 of the size (AFM metrics).
constexpr double kAscender = 0.718;
// Positive, and subtracted from the box's bottom to reach the baseline.
constexpr double kDescender = 0.207;
// The letter page height (11 in × 72), used to turn top-origin y values into distances from the
// bottom.
constexpr double kPageHeightPt = 792;

// "&amp;" is replaced last, so "&amp;lt;" ends as "&lt;" and not "<". Each search resumes after
// the inserted text, so that text is never scanned again.
std::string unescape_html(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += std::strlen(to)) {
      s.replace(pos, std::strlen(from), to);
    }
  }
  return s;
}

// The stb_image_write callback: context is the std::string being filled, and each chunk of encoded
// bytes is appended to it.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
}

}  // namespace

// path_ is built from dir_, which the class declares first, so the folder exists before its path
// is used.
Pdf::Pdf(const std::string& bytes) : path_(dir_ / "report.pdf") {
  std::ofstream(path_, std::ios::binary) << bytes;
}

// Returns the tool's standard output. A non-zero exit throws with the tool's name and its standard
// error.
std::string Pdf::run(const std::vector<std::string>& argv) const {
  auto r = testing_support::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
  return r.out;
}

// The final "-" sends pdftotext's output to standard output instead of a file.
std::string Pdf::text() const { return run({"/usr/bin/pdftotext", "-enc", "UTF-8", path_.string(), "-"}); }

std::string Pdf::page_text(int page) const {
  const std::string p = std::to_string(page);
  return run({"/usr/bin/pdftotext", "-enc", "UTF-8", "-f", p, "-l", p, path_.string(), "-"});
}

// Form feeds at page ends are removed, and lines left empty are dropped.
std::vector<std::string> Pdf::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) {
    line.erase(std::remove(line.begin(), line.end(), '\f'), line.end());
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Walks the -bbox output in order, counting each "<page " that comes before the next word, so
// every word gets its page number from 1.
std::vector<Word> Pdf::words() const {
  const std::string html = run({"/usr/bin/pdftotext", "-enc", "UTF-8", "-bbox", path_.string(), "-"});
  static const std::regex word_re(
      R"re(<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="([-\d.]+)" yMax="([-\d.]+)">([^<]*)</word>)re");
  std::vector<Word> out;
  int page = 0;
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t next_page = html.find("<page ", pos);
    std::size_t next_word = html.find("<word ", pos);
    if (next_word == std::string::npos) break;
    if (next_page != std::string::npos && next_page < next_word) {
      ++page;
      // Steps one past the page tag, so the next search finds the following tag.
      pos = next_page + 1;
      continue;
    }
    std::size_t end = html.find("</word>", next_word);
    std::smatch m;
    // 7 is the length of "</word>"; the element runs from "<word " to its closing tag inclusive.
    const std::string element = html.substr(next_word, end + 7 - next_word);
    if (std::regex_match(element, m, word_re)) {
      const double x_min = std::stod(m[1]), y_min = std::stod(m[2]), y_max = std::stod(m[4]);
      // The box spans 0.925 of the size. For example, an 11 pt word's box is 10.175 pt high, and
      // its baseline sits 0.207 × 11 = 2.277 pt above the box's bottom.
      const double size = (y_max - y_min) / (kAscender + kDescender);
      const double baseline_from_top = y_max - kDescender * size;
      out.push_back({page, x_min / kPtPerMm, (kPageHeightPt - baseline_from_top) / kPtPerMm, size,
                     unescape_html(m[5])});
    }
    pos = end + 7;
  }
  return out;
}

// Consecutive words on the same page whose baselines differ by less than 0.05 mm are joined with
// one space. Position and size come from the line's first word.
std::vector<Word> Pdf::text_lines() const {
  std::vector<Word> out;
  for (const Word& w : words()) {
    if (!out.empty() && out.back().page == w.page && std::abs(out.back().baseline_mm - w.baseline_mm) < 0.05) {
      out.back().text += " " + w.text;
    } else {
      out.push_back(w);
    }
  }
  return out;
}

// Each "Key: value" line becomes one entry, split at the first colon, with the value's leading
// spaces removed. Lines without a colon are skipped.
std::map<std::string, std::string> Pdf::info() const {
  std::map<std::string, std::string> out;
  std::istringstream in(run({"/usr/bin/pdfinfo", "-box", "-enc", "UTF-8", path_.string()}));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

int Pdf::pages() const { return std::stoi(info().at("Pages")); }

// After the two header lines, the columns are page, num, type, width, height, color, comp, bpc,
// enc, interp, object, ID, x-ppi and y-ppi. A row that does not read fully is dropped.
std::vector<ImageRow> Pdf::images() const {
  std::vector<ImageRow> out;
  std::istringstream in(run({"/usr/bin/pdfimages", "-list", path_.string()}));
  std::string line;
  std::getline(in, line);  // header
  std::getline(in, line);  // rule
  while (std::getline(in, line)) {
    std::istringstream row(line);
    ImageRow r;
    int num = 0;
    row >> r.page >> num >> r.type >> r.width >> r.height >> r.color;
    std::string comp, bpc, enc, interp, object, id;
    row >> comp >> bpc >> enc >> interp >> object >> id >> r.x_ppi >> r.y_ppi;
    if (row) out.push_back(r);
  }
  return out;
}

// Turns a rectangle measured from the bottom-left in millimetres into a pdftoppm crop measured
// from the top-left in pixels. The origin is floored and the size ceiled, so the crop covers the
// whole rectangle. At 150 dpi (5.906 px/mm), x_mm 5 gives x 29; y_mm 225 with h_mm 50 puts the top
// 4.4 mm below the page's top, giving y 25.
Raster Pdf::render(int page, int dpi, double x_mm, double y_mm, double w_mm, double h_mm) const {
  const double px_per_mm = dpi / 25.4;
  const double page_h_mm = kPageHeightPt / kPtPerMm;
  const int x = int(std::floor(x_mm * px_per_mm));
  const int y = int(std::floor((page_h_mm - y_mm - h_mm) * px_per_mm));
  const int w = int(std::ceil(w_mm * px_per_mm));
  const int hgt = int(std::ceil(h_mm * px_per_mm));
  const fs::path prefix = dir_ / "render";
  run({"/usr/bin/pdftoppm", "-r", std::to_string(dpi), "-f", std::to_string(page), "-l", std::to_string(page),
       "-singlefile", "-x", std::to_string(x), "-y", std::to_string(y), "-W", std::to_string(w), "-H",
       std::to_string(hgt), path_.string(), prefix.string()});
  const std::string ppm = testing_support::read_file(prefix.string() + ".ppm");
  // P6 <width> <height> <max>\n<rgb bytes>
  std::istringstream header(ppm);
  std::string magic;
  Raster raster;
  int max = 0;
  header >> magic >> raster.width >> raster.height >> max;
  raster.mm_per_px = 25.4 / dpi;
  // The raster's origin comes from the rounded pixel origin, not the requested millimetres, so a
  // pixel index maps back to its true page position.
  raster.left_mm = x * raster.mm_per_px;
  raster.top_mm = page_h_mm - y * raster.mm_per_px;
  if (magic != "P6" || max != 255) throw std::runtime_error("unexpected pdftoppm output");
  // One byte past the max value is the single whitespace before the pixel data.
  std::size_t offset = std::size_t(header.tellg()) + 1;
  raster.pixels.resize(std::size_t(raster.width) * std::size_t(raster.height));
  for (std::size_t i = 0; i < raster.pixels.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(ppm.data() + offset + i * 3);
    raster.pixels[i] = {p[0], p[1], p[2]};
  }
  return raster;
}

// Estimates a box from the baseline to about cap height, narrower than the text's advance and at
// least 0.5 mm wide, renders it at 400 dpi, and keeps the pixel with the lowest channel sum.
Rgb Pdf::ink_of(const Word& word) const {
  // The box from the baseline up to the cap height, a little inside the advance.
  const double width_mm = 0.9 * word.size_pt * 0.45 * double(word.text.size()) / kPtPerMm;
  const double height_mm = 0.6 * word.size_pt / kPtPerMm;
  Raster r = render(word.page, 400, word.x_mm, word.baseline_mm, std::max(width_mm, 0.5), height_mm);
  Rgb darkest{255, 255, 255};
  for (const Rgb& p : r.pixels) {
    if (p.r + p.g + p.b < darkest.r + darkest.g + darkest.b) darkest = p;
  }
  return darkest;
}

// One channel writes r as grey; two write r and a as grey plus alpha; three or four take that many
// of r, g, b, a. Each row is width × channels bytes.
std::string png(int width, int height, int channels, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t a) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) {
    const std::uint8_t px[4] = {r, g, b, a};
    if (channels == 1) pixels.push_back(r);
    else if (channels == 2) pixels.insert(pixels.end(), {r, a});
    else pixels.insert(pixels.end(), px, px + channels);
  }
  std::string out;
  stbi_write_png_to_func(append_bytes, &out, width, height, channels, pixels.data(), width * channels);
  return out;
}

// Always three channels, at JPEG quality 90.
std::string jpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {r, g, b});
  std::string out;
  stbi_write_jpg_to_func(append_bytes, &out, width, height, 3, pixels.data(), 90);
  return out;
}

}  // namespace pdf_probe
