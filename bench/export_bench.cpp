// The matter report of a 2,000-message conversation with 8 sources per
// message: pages per second and the memory a build takes, against a baseline
// measured in the same run: libharu writing the very same lines, already
// wrapped, encoded and positioned, in the same fonts and colours, with no
// layout work. Smaller conversations show how memory follows their size.
#include <hpdf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "export/layout.hpp"
#include "export/report.hpp"

namespace {
using namespace exporting;

const char* kWords[] = {"the",    "parties", "agree",     "that",      "notice",   "shall",  "be",      "given",
                        "in",     "writing", "within",    "ninety",    "days",     "of",     "any",     "termination",
                        "clause", "section", "indemnify", "licensee",  "warranty", "breach", "remedy",  "governing",
                        "law",    "\u2014",  "\u201cAgreement\u201d", "party\u2019s", "\u00a7", "caf\u00e9", "\u2026"};

std::string sentence(std::mt19937& rng, int words) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  for (int i = 0; i < words; ++i) s += (i ? " " : "") + std::string(kWords[pick(rng)]);
  return s;
}

std::vector<db::Message> conversation(int count) {
  std::mt19937 rng(7);
  std::vector<db::Message> out;
  for (int i = 0; i < count; ++i) {
    db::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = sentence(rng, i % 2 == 0 ? 25 : 150);
    for (int k = 0; k < 8; ++k) {
      m.citations.push_back({"doc", "Master Services Agreement " + std::to_string(k) + ".pdf",
                             "excerpt " + std::to_string(i + k), sentence(rng, 38).substr(0, 237) + "\u2026"});
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::size_t conversation_bytes(const std::vector<db::Message>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) {
    n += m.content.size();
    for (const auto& c : m.citations) n += c.doc_name.size() + c.locator.size() + c.snippet.size();
  }
  return n;
}

// One line of the baseline, prepared before the clock starts.
struct Prepared {
  std::string text;  // WinAnsiEncoding bytes
  Font font;
  Colour colour;
  float size;
  bool new_page;  // the line opens a page
  float x_pt, dy_pt;  // the text move before the line
};

// The lines of the report, wrapped, encoded and placed: all the layout work,
// done here so that the baseline does none of it.
std::vector<Prepared> prepare(const std::vector<db::Message>& messages) {
  std::vector<Prepared> out;
  float y = kTopMm;
  bool placed = false;
  auto line = [&](std::string_view text, Font font, Colour colour, float size) {
    const float h = line_height_mm(size);
    bool new_page = out.empty();
    if (y - h < kBottomMm) {
      y = kTopMm;
      placed = false;
      new_page = true;
    }
    Prepared p{to_win_ansi(text), font, colour, size, new_page, 0, 0};
    if (!placed) {
      p.x_pt = kLeftMm * kPointsPerMm;
      p.dy_pt = y * kPointsPerMm;
      placed = true;
    } else {
      p.dy_pt = -h * kPointsPerMm;
    }
    out.push_back(std::move(p));
    y -= h;
  };
  auto wrapped = [&](std::string_view text, Font font, Colour colour, float size) {
    for (const auto& l : wrap_text(text, wrap_limit(size))) line(l, font, colour, size);
  };
  // A gap folds into the move of the line after it (always a single line)
  // unless that line opens a page.
  float pending_gap = 0;
  auto gap = [&](float mm) {
    y -= mm;
    if (placed) pending_gap += mm * kPointsPerMm;
  };
  auto line_after_gap = [&](std::string_view text, Font font, Colour colour, float size) {
    const std::size_t before = out.size();
    line(text, font, colour, size);
    if (!out[before].new_page) out[before].dy_pt -= pending_gap;
    pending_gap = 0;
  };
  line("Smith v. Jones", Font::HelveticaBold, kInk, 18);
  line("Generated March 5, 2026 at 3:07 PM", Font::Helvetica, kGrey, 9);
  gap(8);
  for (const auto& m : messages) {
    const bool user = m.role == "user";
    line_after_gap(user ? "You" : "Brevanto", Font::HelveticaBold, user ? kGold : kInk, 10);
    wrapped(m.content, Font::Helvetica, kInk, 11);
    gap(2);
    line_after_gap("SOURCES", Font::HelveticaBold, kGrey, 8);
    for (std::size_t k = 0; k < m.citations.size(); ++k) {
      const auto& c = m.citations[k];
      wrapped("[" + std::to_string(k + 1) + "] \u2014 " + c.doc_name + " \u00b7 " + c.locator, Font::HelveticaBold, kGrey,
              9);
      wrapped(c.snippet, Font::HelveticaOblique, kGrey, 9);
    }
    gap(6);
  }
  return out;
}

void ignore_error(HPDF_STATUS, HPDF_STATUS, void*) {}

// libharu alone: pages, fonts, colours, moves and strings, then the bytes.
std::string baseline(const std::vector<Prepared>& lines, std::size_t& pages) {
  HPDF_Doc doc = HPDF_New(ignore_error, nullptr);
  HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
  HPDF_SetPagesConfiguration(doc, 1024);
  HPDF_Font fonts[3] = {HPDF_GetFont(doc, "Helvetica", "WinAnsiEncoding"),
                        HPDF_GetFont(doc, "Helvetica-Bold", "WinAnsiEncoding"),
                        HPDF_GetFont(doc, "Helvetica-Oblique", "WinAnsiEncoding")};
  HPDF_Page page = nullptr;
  pages = 0;
  for (const Prepared& l : lines) {
    if (l.new_page) {
      if (page) HPDF_Page_EndText(page);
      page = HPDF_AddPage(doc);
      HPDF_Page_SetWidth(page, kPageWidthPt);
      HPDF_Page_SetHeight(page, kPageHeightPt);
      HPDF_Page_BeginText(page);
      ++pages;
    }
    HPDF_Page_SetFontAndSize(page, fonts[static_cast<int>(l.font)], l.size);
    HPDF_Page_SetRGBFill(page, l.colour.r, l.colour.g, l.colour.b);
    HPDF_Page_MoveTextPos(page, l.x_pt, l.dy_pt);
    HPDF_Page_ShowText(page, l.text.c_str());
  }
  if (page) HPDF_Page_EndText(page);
  HPDF_SaveToStream(doc);
  std::string bytes(HPDF_GetStreamSize(doc), '\0');
  HPDF_UINT32 size = static_cast<HPDF_UINT32>(bytes.size());
  HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(bytes.data()), &size);
  bytes.resize(size);
  HPDF_Free(doc);
  return bytes;
}

// Peak resident memory of a fresh run of this program in `mode`: "none"
// only builds the conversation, "report" also builds the report once,
// "baseline" writes the prepared lines once.
double peak_mb(const char* mode, int count) {
  const std::string out = bench::capture({"/proc/self/exe", "--peak", mode, std::to_string(count)});
  double mb = -1;
  if (std::sscanf(out.c_str(), "%lf", &mb) != 1) mb = -1;
  return mb;
}

int peak_child(const std::string& mode, int count) {
  const auto messages = conversation(count);
  if (mode == "report") {
    if (!build_matter_pdf("Smith v. Jones", messages, std::nullopt)) return 1;
  } else if (mode == "baseline") {
    std::size_t pages = 0;
    const auto lines = prepare(messages);
    (void)baseline(lines, pages);
  }
  std::printf("%.2f\n", double(bench::peak_rss_bytes()) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak") return peak_child(argv[2], std::atoi(argv[3]));

  std::printf("matter report: messages with 8 sources each; medians of 7 builds, interleaved\n");
  for (int count : {500, 1000, 2000}) {
    const auto messages = conversation(count);
    const auto lines = prepare(messages);
    std::size_t base_pages = 0, ours_pages = 0, ours_bytes = 0, base_bytes = 0;
    std::vector<double> ours, base;
    for (int run = 0; run < 7; ++run) {
      ours.push_back(bench::median_ms(1, [&] {
        auto pdf = build_matter_pdf("Smith v. Jones", messages, std::nullopt);
        if (!pdf) std::abort();
        ours_bytes = pdf->size();
      }));
      base.push_back(bench::median_ms(1, [&] { base_bytes = baseline(lines, base_pages).size(); }));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(base.begin(), base.end());
    const double ours_ms = ours[ours.size() / 2], base_ms = base[base.size() / 2];
    {
      // The page objects of one report, to check that both lay out alike.
      const std::string pdf = build_matter_pdf("Smith v. Jones", messages, std::nullopt).value();
      for (std::size_t at = 0; (at = pdf.find("/Type /Page\012", at)) != std::string::npos; ++at) ++ours_pages;
    }
    const double conv_mb = double(conversation_bytes(messages)) / 1e6;
    const double none_mb = peak_mb("none", count);
    const double ours_mb = peak_mb("report", count) - none_mb;
    const double base_mb = peak_mb("baseline", count) - none_mb;

    std::printf("%d messages (%.1f MB of text), %zu lines\n", count, conv_mb, lines.size());
    std::printf("  build_matter_pdf: %7.1f ms  %6.0f pages/s  %zu pages  %.1f MB pdf  peak +%.1f MB\n", ours_ms,
                double(ours_pages) / (ours_ms / 1000), ours_pages, double(ours_bytes) / 1e6, ours_mb);
    std::printf("  libharu baseline: %7.1f ms  %6.0f pages/s  %zu pages  %.1f MB pdf  peak +%.1f MB\n", base_ms,
                double(base_pages) / (base_ms / 1000), base_pages, double(base_bytes) / 1e6, base_mb);
    std::printf("  time ratio report / baseline: %.2f (goal <= 1.5)\n", ours_ms / base_ms);
    std::printf("  peak memory over the conversation alone, per MB of its text: %.1f (baseline %.1f)\n",
                ours_mb / conv_mb, base_mb / conv_mb);
  }
  return 0;
}
