// Scanned documents read by the built reader: a scan made in the test from a
// real text PDF, measured against the original's words; its pages as PNG
// files and as one TIFF; and hostile images that must end in a sentence or in
// bounded time.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "rag/extract.hpp"
#include "rag/reader.hpp"
#include "support/scan.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

rag::ReaderLaunch reader() { return rag::ReaderLaunch{brevanto_binary()}; }

// The text of page `i` (from 0) of a reading with pages.
std::string page_text(const rag::DocumentText& doc, std::size_t i) {
  const std::size_t end = i + 1 < doc.page_starts.size() ? doc.page_starts[i + 1] : doc.text.size();
  return doc.text.substr(doc.page_starts[i], end - doc.page_starts[i]);
}

// A page's text without the line feed that joins it to the next.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// How a reader that failed rather than gave a reason ends: these sentences
// describe a crash, a reader stopped at its limits, or a broken answer.
bool reader_broke(const std::string& sentence) {
  for (const char* broke : {"crashed with", "stopped with exit code", "cut short or malformed", "took longer than",
                            "ran out of memory", "could not be started", "gave more than"}) {
    if (sentence.find(broke) != std::string::npos) return true;
  }
  return false;
}

TEST(WordAccuracy, CountsSubstitutionsDeletionsAndInsertionsInOrder) {
  struct Case {
    const char* reference;
    const char* reading;
    double accuracy;
  } cases[] = {
      {"The Tenant shall pay rent.", "The Tenant shall pay rent.", 1.0},
      // Case, white space, surrounding punctuation and typographic forms aside.
      {"\"Charges\" means the fees (clause 4).", "\u201ccharges\u201d  means\nthe FEES clause 4", 1.0},
      {"the party's data", "the party\u2019s data", 1.0},
      // Punctuation inside a word is kept.
      {"clause 1.1 applies", "clause 11 applies", 2.0 / 3},
      {"one two three four", "one two tree four", 0.75},   // a substitution
      {"one two three four", "one three four", 0.75},      // a deletion
      {"one two three four", "one two two three four", 0.75},  // an insertion
      {"one two", "two one", 0.0},                         // the same words out of order
      {"one two three four", "two one four three", 0.25},
      {"one two three four", "", 0.0},
      {"one two", "one two three four five six", 0.0 - 1.0},  // more words added than the reference has
      {"", "", 1.0},
      {"-- ()", "", 1.0},  // words of punctuation alone are no words
      {"", "stray", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(word_accuracy(c.reference, c.reading), c.accuracy, 1e-9) << c.reference << " | " << c.reading;
  }
  EXPECT_EQ(comparable_words("  (a) The \u2018Term\u2019, 2.2; -- end.\n"),
            (std::vector<std::string>{"a", "the", "term", "2.2", "end"}));
}

TEST(ScannedDocuments, AScannedPdfReadsAsItsOriginalPageByPage) {
  TempDir dir;
  const Scan scan = make_scan(dir.path());
  auto read = rag::read_text(reader(), scan.pdf.string());
  ASSERT_TRUE(read) << read.error();
  const double whole = word_accuracy(scan.whole_reference(), read->text);
  std::printf("scanned PDF: word accuracy %.4f over %zu reference words\n", whole,
              comparable_words(scan.whole_reference()).size());
  EXPECT_GE(whole, 0.97) << read->text;
  // Each page's words on their own page: page 2 fed sideways, page 3 faded.
  ASSERT_EQ(read->page_starts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const double page = word_accuracy(scan.reference[i], page_text(*read, i));
    std::printf("  page %zu: %.4f\n", i + 1, page);
    EXPECT_GE(page, 0.95) << "page " << i + 1 << ":\n" << page_text(*read, i);
  }
}

// Pages recognised side by side on several threads come out in page order,
// each as one thread reads it, and every page's progress is reported once,
// in order.
TEST(ScannedDocuments, PagesReadOnSeveralThreadsComeOutInOrder) {
  TempDir dir;
  const Scan scan = make_scan(dir.path());
  rag::ReaderLaunch one = reader(), three = reader();
  one.recognition.threads = 1;
  three.recognition.threads = 3;
  std::vector<std::pair<int, int>> progress;
  const rag::ReadWatch watch{[&](int page, int pages) { progress.emplace_back(page, pages); }, {}};
  auto alone = rag::read_text(one, scan.pdf.string());
  auto together = rag::read_text(three, scan.pdf.string(), watch);
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_TRUE(together) << together.error();
  EXPECT_EQ(together->text, alone->text);
  EXPECT_EQ(together->page_starts, alone->page_starts);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
}

// Pages with a text layer keep it, word for word and space for space, in a
// document scanned in part; only the scanned page is recognised.
TEST(ScannedDocuments, AMixedPdfRecognisesOnlyItsScannedPage) {
  TempDir dir;
  const auto pages = contract_pages(3);
  const fs::path original = dir / "original.pdf", mixed = dir / "mixed.pdf";
  std::ofstream(original, std::ios::binary) << text_pdf(pages);
  std::vector<GreyImage> images(3);
  images[1] = draw_pages(original)[1];
  std::ofstream(mixed, std::ios::binary) << mixed_pdf(pages, images);

  auto text = rag::read_text(reader(), original.string());
  auto read = rag::read_text(reader(), mixed.string());
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->page_starts.size(), 3u);
  EXPECT_EQ(page_text(*read, 0), page_text(*text, 0));
  EXPECT_EQ(trimmed(page_text(*read, 2)), trimmed(page_text(*text, 2)));
  const double accuracy = word_accuracy(pdftotext_page(original, 2), page_text(*read, 1));
  std::printf("scanned page of a mixed PDF: word accuracy %.4f\n", accuracy);
  EXPECT_GE(accuracy, 0.95) << page_text(*read, 1);
}

TEST(ScannedDocuments, PngPagesAndTheirMultiPageTiffReadAlike) {
  TempDir dir;
  const Scan scan = make_scan(dir.path());
  auto tiff = rag::read_text(reader(), scan.tiff.string());
  ASSERT_TRUE(tiff) << tiff.error();
  ASSERT_EQ(tiff->page_starts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto png = rag::read_text(reader(), scan.pngs[i].string());
    ASSERT_TRUE(png) << png.error();
    const double accuracy = word_accuracy(scan.reference[i], png->text);
    std::printf("PNG page %zu: word accuracy %.4f\n", i + 1, accuracy);
    EXPECT_GE(accuracy, 0.95) << png->text;
    EXPECT_EQ(trimmed(page_text(*tiff, i)), trimmed(png->text)) << "page " << i + 1;
  }
  // A photocopier's JPEG of the first page, compression artefacts and all.
  const fs::path jpeg = dir / "page-1.jpg";
  write_jpeg(jpeg, draw_pages(scan.original)[0], 75);
  auto photo = rag::read_text(reader(), jpeg.string());
  ASSERT_TRUE(photo) << photo.error();
  EXPECT_EQ(photo->page_starts.size(), 1u);
  EXPECT_GE(word_accuracy(scan.reference[0], photo->text), 0.95) << photo->text;
}

// Files made to hurt the reader: each read ends with the reader's own
// sentence, or with text, well inside the time given, and never with the
// reader crashed or stopped at its limits.
TEST(ScannedDocuments, HostileImagesEndWithASentenceWellInsideTheLimits) {
  TempDir dir;
  const Scan scan = make_scan(dir.path());
  const HostileFiles files = make_hostile_files(dir.path(), scan);
  struct Case {
    fs::path path;
    std::string may_read;  // what a reading may find instead of nothing: the cut TIFF's whole first page
  } cases[] = {{files.huge_png, ""}, {files.truncated_tiff, scan.reference[0]}, {files.blank_pdf, ""}};
  rag::ReaderLaunch launch = reader();
  launch.time_limit = 60s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    const auto start = std::chrono::steady_clock::now();
    auto read = rag::read_text(launch, c.path.string());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 60s);
    if (read) {
      const bool nothing = comparable_words(read->text).empty();
      EXPECT_TRUE(nothing || word_accuracy(c.may_read, read->text) >= 0.95) << read->text;
    } else {
      std::printf("%s: %s\n", c.path.filename().c_str(), read.error().c_str());
      EXPECT_FALSE(read.error().empty());
      EXPECT_FALSE(reader_broke(read.error())) << read.error();
      EXPECT_FALSE(read.error().starts_with("Unsupported file type")) << read.error();
    }
  }
}

}  // namespace
