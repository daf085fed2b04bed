// The matter report as a reader sees it: its text, where each line sits on
// the page, its colours, its pages, its logo and its metadata, read back with
// poppler-utils.
#include <gtest/gtest.h>

#include <hpdf.h>

#include <ctime>
#include <regex>

#include "export/layout.hpp"
#include "export/pdf_probe.hpp"
#include "export/report.hpp"

namespace {
using pdf_probe::h;
using pdf_probe::Pdf;
using pdf_probe::Rgb;
using pdf_probe::Word;

// Only role, content and citations vary between test messages; the other fields are fixed.
db::Message message(std::string role, std::string content, std::vector<db::Citation> citations = {}) {
  return db::Message{"id", "matter", std::move(role), std::move(content), std::move(citations), "2026-01-01T00:00:00+00:00"};
}

// A failed build is recorded as a test failure, and an empty string is returned so the test can
// carry on.
std::string build(std::string_view name, const std::vector<db::Message>& messages,
                  const std::optional<std::string>& logo = std::nullopt) {
  auto bytes = exporting::build_matter_pdf(name, messages, logo);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

// Within a few units of the named colour (anti-aliasing never darkens ink).
void expect_colour(const Rgb& got, double r, double g, double b, const std::string& what) {
  EXPECT_NEAR(got.r, r * 255, 6) << what;
  EXPECT_NEAR(got.g, g * 255, 6) << what;
  EXPECT_NEAR(got.b, b * 255, 6) << what;
}
void expect_ink(const Rgb& c, const std::string& what) { expect_colour(c, 0.05, 0.05, 0.08, what); }
void expect_grey(const Rgb& c, const std::string& what) { expect_colour(c, 0.45, 0.45, 0.45, what); }
void expect_gold(const Rgb& c, const std::string& what) { expect_colour(c, 0.53, 0.43, 0.13, what); }

// Returns the first word with exactly this text. A missing word throws, which fails the test and
// names the word.
const Word& find_word(const std::vector<Word>& words, const std::string& text) {
  for (const Word& w : words) {
    if (w.text == text) return w;
  }
  throw std::runtime_error("no word " + text);
}

// A long enough conversation to fill several pages; every message is numbered.
std::vector<db::Message> long_conversation(int count) {
  std::vector<db::Message> out;
  for (int i = 0; i < count; ++i) {
    std::string content = "Message" + std::to_string(i) + " opens";
    for (int k = 0; k < 40; ++k) content += " clause";
    out.push_back(i % 2 == 0 ? message("user", content)
                             : message("assistant", content,
                                       {{"d1", "MSA.pdf", "excerpt " + std::to_string(i), "the parties agree"}}));
  }
  return out;
}

TEST(MatterReport, WithoutMessagesOnePageSaysSo) {
  // The two clock readings bracket the build, so a minute that turns during it is accepted either
  // way.
  const std::time_t before = std::time(nullptr);
  Pdf pdf(build("Smith v. Jones", {}));
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(pdf.pages(), 1);
  const auto lines = pdf.text_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Smith v. Jones");
  EXPECT_EQ(lines[2].text, "No conversation yet.");
  // The local time when the report was made, to the minute.
  std::tm t1{}, t2{};
  localtime_r(&before, &t1);
  localtime_r(&after, &t2);
  EXPECT_TRUE(lines[1].text == "Generated " + exporting::generated_at(t1) ||
              lines[1].text == "Generated " + exporting::generated_at(t2))
      << lines[1].text;
  // The format is checked on its own, apart from generated_at: month name, day, year, then a
  // 12-hour time with AM or PM.
  EXPECT_TRUE(std::regex_match(lines[1].text,
                               std::regex(R"(Generated [A-Z][a-z]+ [1-9]\d?, \d{4} at [1-9]\d?:\d\d (AM|PM))")))
      << lines[1].text;

  const auto words = pdf.words();
  expect_ink(pdf.ink_of(find_word(words, "Smith")), "title");
  expect_grey(pdf.ink_of(find_word(words, "Generated")), "generated-at line");
  expect_grey(pdf.ink_of(find_word(words, "conversation")), "empty notice");
}

// Only the exact role "user" is labelled "You". "system" and "User" get the assistant's label. Ten
// lines: title, generated-at line, then a label and a text line for each message.
TEST(MatterReport, SpeakersAreYouInGoldAndBrevantoInInk) {
  Pdf pdf(build("Matter", {message("user", "Question"), message("assistant", "Answer"),
                           message("system", "Aside"), message("User", "Shouted")}));
  const auto lines = pdf.text_lines();
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  ASSERT_EQ(texts.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 2, texts.end()),
            (std::vector<std::string>{"You", "Question", "Brevanto", "Answer", "Brevanto", "Aside", "Brevanto",
                                      "Shouted"}));
  expect_gold(pdf.ink_of(lines[2]), "You");
  expect_ink(pdf.ink_of(lines[3]), "user's text");
  expect_ink(pdf.ink_of(lines[4]), "Brevanto");
  expect_ink(pdf.ink_of(lines[5]), "assistant's text");
  expect_ink(pdf.ink_of(lines[8]), "Brevanto for a role that is not exactly \"user\"");
}

// Each line's baseline sits h(size) below the previous one, with h(s) = 1.35 × s pt in
// millimetres; h(11) = 5.23875 mm. Gaps come first: 8 mm after the generated-at line, 6 mm between
// messages, 2 mm before a sources heading. Labels are 10 pt, text 11 pt, source headings and
// snippets 9 pt.
TEST(MatterReport, LinesSitTheirOwnHeightBelowThePreviousOneAfterTheGaps) {
  Pdf pdf(build("Smith v. Jones",
                {message("user", "Question?"),
                 message("assistant", "Answer.", {{"d", "MSA.pdf", "excerpt 3", "Either party may terminate."},
                                                  {"d", "Lease.docx", "excerpt 12", "Rent is due monthly."}}),
                 message("user", "Thanks.")}));
  // 279.4 mm page height less the 20 mm top margin.
  const double title = 259.4;
  const struct {
    std::string text;
    double baseline;
  } expected[] = {
      {"Smith v. Jones", title},
      {"Generated", title - h(9)},
      {"You", title - h(9) - 8 - h(10)},
      {"Question?", title - h(9) - 8 - h(10) - h(11)},
      {"Brevanto", title - h(9) - 8 - h(10) - h(11) - 6 - h(10)},
      {"Answer.", title - h(9) - 8 - 2 * h(10) - 2 * h(11) - 6},
      {"SOURCES", title - h(9) - 8 - 2 * h(10) - 2 * h(11) - 6 - 2 - h(8)},
      {"[1] - MSA.pdf - excerpt 3", title - 2 * h(9) - 8 - 2 * h(10) - 2 * h(11) - 6 - 2 - h(8)},
      {"Either party may terminate.", title - 3 * h(9) - 8 - 2 * h(10) - 2 * h(11) - 6 - 2 - h(8)},
      {"[2] - Lease.docx - excerpt 12", title - 4 * h(9) - 8 - 2 * h(10) - 2 * h(11) - 6 - 2 - h(8)},
      {"Rent is due monthly.", title - 5 * h(9) - 8 - 2 * h(10) - 2 * h(11) - 6 - 2 - h(8)},
      {"You", title - 5 * h(9) - 8 - 3 * h(10) - 2 * h(11) - 12 - 2 - h(8)},
      {"Thanks.", title - 5 * h(9) - 8 - 3 * h(10) - 3 * h(11) - 12 - 2 - h(8)},
  };
  const auto lines = pdf.text_lines();
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // starts_with, because the generated-at line holds more words than the one expected.
    EXPECT_TRUE(lines[i].text.starts_with(expected[i].text)) << lines[i].text;
    EXPECT_NEAR(lines[i].baseline_mm, expected[i].baseline, 0.05) << expected[i].text;
    // Every line starts at the 20 mm left margin.
    EXPECT_NEAR(lines[i].x_mm, 20.0, 0.05) << expected[i].text;
  }
  const auto words = pdf.words();
  expect_grey(pdf.ink_of(find_word(words, "SOURCES")), "sources heading");
  expect_grey(pdf.ink_of(find_word(words, "MSA.pdf")), "source heading");
  expect_grey(pdf.ink_of(find_word(words, "Either")), "snippet");
  // Sizes: the title 18 pt, the sources heading 8, a source heading 9.
  EXPECT_NEAR(lines[0].size_pt, 18, 0.05);
  EXPECT_NEAR(lines[6].size_pt, 8, 0.05);
  EXPECT_NEAR(lines[7].size_pt, 9, 0.05);
  EXPECT_NEAR(lines[3].size_pt, 11, 0.05);
}

TEST(MatterReport, MessageTextWrapsIntoLinesOfAtMostNinetyBytes) {
  std::string content;
  std::vector<std::string> words;
  // i × 37 mod 1000 gives words of two to four characters in a shuffled order. Every 50th word
  // ends a paragraph with a blank line.
  for (int i = 0; i < 200; ++i) {
    words.push_back("w" + std::to_string(i * 37 % 1000));
    content += words.back() + (i % 50 == 49 ? "\n\n" : " ");
  }
  Pdf pdf(build("Matter", {message("assistant", content)}));
  const auto lines = pdf.text_lines();
  // The first three lines are the title, the generated-at line and the speaker label; the rest is
  // the message body.
  std::vector<std::string> body(lines.size() - 3);
  std::transform(lines.begin() + 3, lines.end(), body.begin(), [](const Word& w) { return w.text; });
  ASSERT_GT(body.size(), 5u);
  std::vector<std::string> back;
  for (std::size_t i = 0; i < body.size(); ++i) {
    EXPECT_LE(body[i].size(), 90u);
    if (i + 1 < body.size()) {
      const std::size_t next_first = std::min(body[i + 1].find(' '), body[i + 1].size());
      EXPECT_GT(body[i].size() + 1 + next_first, 90u) << "a paragraph break or a short line: " << body[i];
    }
    std::istringstream in(body[i]);
    for (std::string w; in >> w;) back.push_back(w);
  }
  // Reassembled from the lines, the words come back complete and in their original order.
  EXPECT_EQ(back, words);
}

// A word longer than a line is not split: it gets a line of its own, one body line below the line
// before it.
TEST(MatterReport, ALongWordStaysOnOneLine) {
  const std::string word(300, 'x');
  Pdf pdf(build("Matter", {message("assistant", "Before " + word + " after")}));
  const auto lines = pdf.text_lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3].text, "Before");
  EXPECT_EQ(lines[4].text.substr(0, 40), word.substr(0, 40));  // runs off the page's edge, whole
  EXPECT_NEAR(lines[4].baseline_mm, lines[3].baseline_mm - h(11), 0.05);
  EXPECT_EQ(lines[5].text, "after");
}

TEST(MatterReport, TypographicCharactersBecomePlainOnesAndLatin1Prints) {
  const std::string fancy =
      "\u201cNotice\u201d and \u2018cure\u2019 \u2013 see \u00a7 4 \u2014 caf\u00e9, M\u00fcller \u2022 "
      "a\u00b7b wait\u2026 \u6f22 \U0001F600 \u20ac5";
  Pdf pdf(build("Acme \u2014 \u201cSeries A\u201d \u00e9", {message(
                    "assistant", fancy, {{"d", "Brief \u2013 final.pdf", "page 2", "\u2018Quoted\u2019\u2026"}})}));
  const auto lines = pdf.text_lines();
  EXPECT_EQ(lines[0].text, "Acme - \"Series A\" \u00e9");
  // Curly quotes become straight ones; en and em dashes, the bullet and the middle dot become "-";
  // the ellipsis becomes "..."; the Han character and the emoji become "?". é, ü, § and € stay as
  // they are.
  EXPECT_EQ(lines[3].text,
            "\"Notice\" and 'cure' - see \u00a7 4 - caf\u00e9, M\u00fcller - a-b wait... ? ? \u20ac5");
  EXPECT_EQ(lines[5].text, "[1] - Brief - final.pdf - page 2");
  EXPECT_EQ(lines[6].text, "'Quoted'...");
}

TEST(MatterReport, SourcesBlockOnlyForMessagesWithCitations) {
  Pdf pdf(build("Matter", {message("assistant", "No sources here."),
                           message("assistant", "Cited.", {{"d", "MSA.pdf", "excerpt 3", "snippet one"}})}));
  const std::string text = pdf.text();
  // find and rfind agree, so "SOURCES" appears once, and it comes after the cited message.
  EXPECT_EQ(text.find("SOURCES"), text.rfind("SOURCES"));
  EXPECT_GT(text.find("SOURCES"), text.find("Cited."));
  EXPECT_NE(text.find("[1] - MSA.pdf - excerpt 3"), std::string::npos);
}

// Sources are numbered as the prompt numbered them, so the answer's markers
// resolve on paper; a passage with pages names them after its locator.
TEST(MatterReport, SourcesAreNumberedAndNameTheirPages) {
  // Numbering restarts with each message. A span {12, 13} prints "pp. 12-13", {4, 4} prints "p.
  // 4", and no span adds no page part.
  Pdf pdf(build("Matter", {message("assistant", "Both apply [1][3].",
                                   {{"d", "MSA.pdf", "excerpt 3", "one", db::PageSpan{12, 13}},
                                    {"d", "Lease.docx", "excerpt 12", "two", std::nullopt},
                                    {"d", "Brief.pdf", "excerpt 1", "three", db::PageSpan{4, 4}}}),
                           message("assistant", "Again [1].", {{"d", "MSA.pdf", "excerpt 9", "four", std::nullopt}})}));
  std::vector<std::string> headings;
  for (const auto& line : pdf.text_lines()) {
    if (line.text.starts_with("[")) headings.push_back(line.text);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"[1] - MSA.pdf - excerpt 3 - pp. 12-13", "[2] - Lease.docx - excerpt 12",
                                                "[3] - Brief.pdf - excerpt 1 - p. 4", "[1] - MSA.pdf - excerpt 9"}));
}

TEST(MatterReport, LongConversationContinuesOnPagesStartingAtTheTop) {
  const auto messages = long_conversation(40);
  Pdf pdf(build("Matter", messages));
  const int pages = pdf.pages();
  ASSERT_GE(pages, 3);
  const auto lines = pdf.text_lines();
  int page = 0;
  // Pages advance one at a time. Each page's first line is back at the 259.4 mm top, and no line's
  // bottom (its baseline less its height) goes below the 20 mm bottom margin.
  for (const Word& line : lines) {
    if (line.page != page) {
      EXPECT_EQ(line.page, page + 1);
      page = line.page;
      EXPECT_NEAR(line.baseline_mm, 259.4, 0.05) << "first line of page " << page;
    }
    EXPECT_GE(line.baseline_mm - h(line.size_pt), 20.0 - 0.05) << line.text;
  }
  EXPECT_EQ(page, pages);
  // Nothing lost at the page breaks: every message and every source, in order.
  const std::string text = pdf.text();
  // Each search starts where the previous hit was, so every message and source must appear in
  // order, not just somewhere.
  std::size_t at = 0;
  for (int i = 0; i < 40; ++i) {
    at = text.find("Message" + std::to_string(i) + " opens", at);
    ASSERT_NE(at, std::string::npos) << i;
    if (i % 2 == 1) {
      at = text.find("[1] - MSA.pdf - excerpt " + std::to_string(i), at);
      ASSERT_NE(at, std::string::npos) << i;
    }
  }
  for (const char* key : {"MediaBox", "CropBox", "TrimBox"}) {
    EXPECT_EQ(pdf.info()[key], "0.00     0.00   612.00   792.00") << key;
  }
}

TEST(MatterReport, MoreThanAThousandPagesStayInOrder) {
  // Past 1,024 pages the page tree gains a level; reading order must not change.
  std::vector<db::Message> messages;
  for (int i = 0; i < 1200; ++i) {
    std::string content = "Message" + std::to_string(i);
    // About 600 words per message push the report past 1024 pages.
    for (int k = 0; k < 600; ++k) content += " clause";
    messages.push_back(message(i % 2 ? "assistant" : "user", content));
  }
  Pdf pdf(build("Matter", messages));
  EXPECT_GT(pdf.pages(), 1024);
  const std::string text = pdf.text();
  std::size_t at = 0;
  for (int i = 0; i < 1200; ++i) {
    // The trailing space keeps "Message1" from matching inside "Message10".
    at = text.find("Message" + std::to_string(i) + " ", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
}

TEST(MatterReport, LetterPagesAndTheMatterNameAsTitle) {
  // The title metadata keeps the full Unicode name, even characters the page text would replace
  // with "?".
  const std::string name = "\u0141\u00f3d\u017a & S\u00f8n \u2014 \u6f22\u5b57 \U0001F600";
  Pdf pdf(build(name, {message("user", "Hello")}));
  auto info = pdf.info();
  EXPECT_EQ(info["Title"], name);
  // Letter size, 612 × 792 points, for every box.
  EXPECT_EQ(info["Page size"], "612 x 792 pts (letter)");
  for (const char* key : {"MediaBox", "CropBox", "TrimBox"}) {
    EXPECT_EQ(info[key], "0.00     0.00   612.00   792.00") << key;
  }
}

class LogoTest : public ::testing::Test {
 protected:
  // Where the red of the logo is on page 1, in millimetres from the bottom-left.
  struct Box {
    double left = 1e9, right = -1e9, bottom = 1e9, top = -1e9;
  };
  // Renders a 120 × 50 mm window from (5, 225) mm at 150 dpi and returns the bounds of strongly
  // red pixels, using Raster's pixel-edge mapping. The Box starts inverted, so a report without
  // red leaves left greater than right.
  static Box red_box(const Pdf& pdf) {
    auto r = pdf.render(1, 150, 5, 225, 120, 50);  // a window around the logo's band
    Box b;
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        const Rgb& p = r.at(x, y);
        if (p.r > 200 && p.g < 60 && p.b < 60) {
          b.left = std::min(b.left, r.left_mm + x * r.mm_per_px);
          b.right = std::max(b.right, r.left_mm + (x + 1) * r.mm_per_px);
          b.top = std::max(b.top, r.top_mm - y * r.mm_per_px);
          b.bottom = std::min(b.bottom, r.top_mm - (y + 1) * r.mm_per_px);
        }
      }
    }
    return b;
  }
};

// A 400 × 100 image drawn 16 mm high is 64 mm wide (400 / 100 × 16), which is 158.75 ppi. It spans
// 20 to 84 mm across and 243.4 to 259.4 mm up, and appears once, on page 1 only.
TEST_F(LogoTest, PngLogoIsSixteenMillimetresHighOnTheFirstPageOnly) {
  Pdf pdf(build("Matter", long_conversation(30), pdf_probe::png(400, 100, 3, 220, 20, 20)));
  ASSERT_GE(pdf.pages(), 2);
  const auto images = pdf.images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].page, 1);
  EXPECT_EQ(images[0].width, 400);
  EXPECT_EQ(images[0].height, 100);
  EXPECT_NEAR(400 / images[0].x_ppi * 25.4, 64.0, 0.3);
  EXPECT_NEAR(100 / images[0].y_ppi * 25.4, 16.0, 0.3);

  const Box b = red_box(pdf);
  // One pixel at 150 dpi: the red box's edges are exact to that.
  const double px = 25.4 / 150;
  EXPECT_NEAR(b.left, 20.0, px);
  EXPECT_NEAR(b.right, 84.0, px);
  EXPECT_NEAR(b.bottom, 243.4, px);
  EXPECT_NEAR(b.top, 259.4, px);

  const auto lines = pdf.text_lines();
  EXPECT_EQ(lines[0].text, "Matter");
  EXPECT_NEAR(lines[0].baseline_mm, 237.4, 0.05);
  for (const Word& line : lines) {
    // Only lines near the top of later pages are checked; they start at the usual top, with no
    // room kept for a logo.
    if (line.page > 1 && line.baseline_mm > 259.0) {
      EXPECT_NEAR(line.baseline_mm, 259.4, 0.05);
    }
  }
}

TEST_F(LogoTest, JpegLogoIsEmbeddedLikeAPng) {
  Pdf pdf(build("Matter", {message("user", "Hi")}, pdf_probe::jpeg(400, 100, 220, 20, 20)));
  const auto images = pdf.images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 400);
  EXPECT_EQ(images[0].height, 100);
  EXPECT_NEAR(100 / images[0].y_ppi * 25.4, 16.0, 0.3);
  const Box b = red_box(pdf);
  EXPECT_NEAR(b.right - b.left, 64.0, 0.5);
  EXPECT_NEAR(pdf.text_lines()[0].baseline_mm, 237.4, 0.05);
}

// A 90 × 180 image at 16 mm high is 8 mm wide.
TEST_F(LogoTest, WidthFollowsTheImagesProportions) {
  Pdf pdf(build("Matter", {}, pdf_probe::png(90, 180, 3, 220, 20, 20)));
  const Box b = red_box(pdf);
  EXPECT_NEAR(b.right - b.left, 8.0, 0.4);
  EXPECT_NEAR(b.top - b.bottom, 16.0, 0.4);
}

// An RGBA image with alpha 128 is embedded as an image plus a soft mask. With alpha 255 no mask is
// written, and a one-channel image stays grey.
TEST_F(LogoTest, TransparencyIsKeptAndGreyStaysGrey) {
  Pdf translucent(build("Matter", {}, pdf_probe::png(40, 10, 4, 220, 20, 20, 128)));
  auto rows = translucent.images();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].type, "image");
  EXPECT_EQ(rows[1].type, "smask");

  Pdf opaque(build("Matter", {}, pdf_probe::png(40, 10, 4, 220, 20, 20, 255)));
  EXPECT_EQ(opaque.images().size(), 1u);  // no mask when nothing shows through

  Pdf grey(build("Matter", {}, pdf_probe::png(40, 10, 1, 90, 90, 90)));
  rows = grey.images();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].color, "gray");
}

TEST_F(LogoTest, BytesThatAreNoImageLeaveTheLogoOut) {
  const std::string real = pdf_probe::png(400, 100, 3, 220, 20, 20);
  // A GIF and a bare "BM" header are formats the report does not take. In each case the report has
  // no image and the title stays at the 259.4 mm top.
  const std::string cases[] = {
      "",
      "just some text pretending to be a .png",
      real.substr(0, 40),                                   // a PNG cut short
      std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13),  // a format the report does not take
      "BM" + std::string(60, '\0'),
  };
  for (const std::string& bytes : cases) {
    Pdf pdf(build("Matter", {message("user", "Hi")}, bytes));
    EXPECT_TRUE(pdf.images().empty());
    const auto lines = pdf.text_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NEAR(lines[0].baseline_mm, 259.4, 0.05);
  }
}

// The layout cursor on its own: where a page ends, and what a gap does.
class LayoutTest : public ::testing::Test {
 protected:
  // Swallows every libharu error, so a failing call shows up as a wrong PDF instead of stopping
  // the test.
  static void no_error(HPDF_STATUS, HPDF_STATUS, void*) {}
  void SetUp() override { doc_ = HPDF_New(no_error, nullptr); }
  void TearDown() override { HPDF_Free(doc_); }
  // Writes the document to libharu's memory stream and reads it back. size returns the number of
  // bytes actually read, and the string is cut to it.
  std::string save() {
    HPDF_SaveToStream(doc_);
    std::string bytes(HPDF_GetStreamSize(doc_), '\0');
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(bytes.size());
    HPDF_ReadFromStream(doc_, reinterpret_cast<HPDF_BYTE*>(bytes.data()), &size);
    bytes.resize(size);
    return bytes;
  }
  HPDF_Doc doc_ = nullptr;
};

TEST_F(LayoutTest, ALineWhoseBottomWouldPassTwentyMillimetresStartsANewPage) {
  exporting::Layout layout(doc_);
  layout.start_page(exporting::kTopMm);
  // 259.4 - 45 × 5.23875 = 23.66 mm is still above the margin; one more is not.
  for (int i = 1; i <= 46; ++i) layout.line("line " + std::to_string(i), exporting::Font::Helvetica, exporting::kInk, 11);
  layout.end_page();
  layout.finish();
  Pdf pdf(save());
  ASSERT_EQ(pdf.pages(), 2);
  const auto lines = pdf.text_lines();
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(lines[44].text, "line 45");
  EXPECT_EQ(lines[44].page, 1);
  // The 45th line sits 44 line heights below the first.
  EXPECT_NEAR(lines[44].baseline_mm, 259.4 - 44 * h(11), 0.05);
  EXPECT_EQ(lines[45].page, 2);
  EXPECT_NEAR(lines[45].baseline_mm, 259.4, 0.05);
}

// A gap can push the cursor below the bottom, even below zero, without opening a page. The next
// line then opens one. An empty wrapped line still takes a line's height, and a second end_page
// adds no page.
TEST_F(LayoutTest, AGapMovesTheCursorButNeverStartsAPage) {
  exporting::Layout layout(doc_);
  layout.start_page(exporting::kTopMm);
  layout.gap(5);  // before any line: the first line sits at the lowered cursor
  layout.line("first", exporting::Font::Helvetica, exporting::kInk, 11);
  layout.gap(3);
  layout.line("second", exporting::Font::Helvetica, exporting::kInk, 11);
  layout.gap(300);  // far past the bottom, still the same page
  EXPECT_LT(layout.y(), 0.0f);
  layout.line("third", exporting::Font::Helvetica, exporting::kInk, 11);
  layout.wrapped("", exporting::Font::Helvetica, exporting::kInk, 11);  // an empty line still takes its height
  layout.line("fourth", exporting::Font::Helvetica, exporting::kInk, 11);
  layout.end_page();
  layout.end_page();  // nothing left to close
  layout.finish();
  EXPECT_EQ(layout.page_count(), 2u);
  Pdf pdf(save());
  ASSERT_EQ(pdf.pages(), 2);
  const auto lines = pdf.text_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NEAR(lines[0].baseline_mm, 254.4, 0.05);
  // The second line sits the 3 mm gap plus one line height below the first.
  EXPECT_NEAR(lines[1].baseline_mm, 254.4 - 3 - h(11), 0.05);
  EXPECT_EQ(lines[2].page, 2);
  EXPECT_NEAR(lines[2].baseline_mm, 259.4, 0.05);
  // The empty wrapped line keeps its height, so "fourth" sits two line heights below "third".
  EXPECT_NEAR(lines[3].baseline_mm, 259.4 - 2 * h(11), 0.05);
}

}  // namespace
