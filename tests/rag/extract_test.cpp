/*
 * Tests rag::extract_text and rag::file_extension. The reader is chosen from the lower-cased final
 * extension alone. Plain text must be valid UTF-8 and comes back unchanged. PDF and Word files are
 * read through a ReaderLaunch that points at the built program. Every outcome is checked as exact
 * text or a fixed error prefix. Each test builds its inputs in a TempDir, using fixtures,
 * hand-written bytes or ZIP archives made with libzip, so it controls exactly what the reader
 * sees. The tests also cover FIFOs and oversized files refused up front, concurrent reads, cut or
 * damaged files, and highly compressed Word text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rag/extract.hpp"
#include "rag/reader.hpp"
#include "rag/text.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

const fs::path kFixtures = fs::path(BREVANTO_SOURCE_DIR) / "tests/rag/fixtures";

// PDF and Word files are read by the built program's reader door.
const rag::ReaderLaunch& reader() {
  // A function-local static is built once, and thread-safely, so the concurrent PDF test can share
  // it.
  static const rag::ReaderLaunch launch{.program = testing_support::brevanto_binary()};
  return launch;
}

void write_file(const fs::path& path, const std::string& content) {
  // Binary mode keeps CR LF and arbitrary bytes exactly as given.
  std::ofstream out(path, std::ios::binary);
  out << content;
  // A failed ASSERT here only returns from this helper. The test is marked failed, but the caller
  // carries on.
  ASSERT_TRUE(out.good()) << path;
}

std::string fixture(const std::string& name) { return testing_support::read_file(kFixtures / name); }

struct Member {
  std::string name;
  std::string content;
  bool encrypted = false;
};

// Writes a ZIP archive with the given members (deflated, or AES-encrypted).
void write_zip(const fs::path& path, const std::vector<Member>& members) {
  // On failure zip_open stores the libzip error code here, and the assert message shows it.
  int err = 0;
  // ZIP_TRUNCATE replaces any earlier archive at the path, so a path can be reused across cases.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& m : members) {
    // With freep 0, libzip does not take ownership of the buffer. It reads from m.content later,
    // when zip_close runs, so the members vector must stay alive until then.
    zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t index = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(z);
    // Only marked members get AES-256 encryption. zip_file_set_encryption returns 0 on success.
    if (m.encrypted) {
      ASSERT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret"), 0)
          << zip_strerror(z);
    }
  }
  // The archive is written here, and the buffered contents are read at this point.
  ASSERT_EQ(zip_close(z), 0);
}

// Wraps the body in a w:document with a trailing section-properties element, so every Word case
// shares the same surrounding XML.
std::string document_xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         body + "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
}

// The header part holds "Header text", which appears in no expected result, so only
// word/document.xml is extracted.
void write_docx(const fs::path& path, const std::string& body) {
  write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", document_xml(body)},
                   {"word/header1.xml", "<w:hdr><w:p><w:r><w:t>Header text</w:t></w:r></w:p></w:hdr>"}});
}

// rfind with position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ---- choosing the reader ---------------------------------------------------

TEST(FileExtension, LastDotOfTheNameLowerCasedInFull) {
  // Only the last dot of the final path component counts, and a trailing slash is ignored. A name
  // whose only dot is the first character has no extension, and a name ending in a dot has none
  // either. The Unicode cases rely on full case mapping, not byte-by-byte lower-casing.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/docs/Brief.PDF", "pdf"},
      {"brief.pdf", "pdf"},
      {"Notes.MarkDown", "markdown"},
      {"memo.doc", "doc"},
      {"archive.tar.gz", "gz"},
      {"README", ""},
      {"/docs/.notes", ""},
      {"name.", ""},
      {"..", ""},
      {"/docs/v1.2/README", ""},
      {"/docs/dir.TXT/", "txt"},
      {"..hidden", "hidden"},
      {"x.DOCX", "docx"},
      {"x.\xc7\x85", "\xc7\x86"},              // titlecase DŽ to dž
      {"x.\xc4\xb0", "i\xcc\x87"},             // İ becomes i + combining dot above
      {"x.\xce\xa3\xce\x91\xce\xa3", "σας"},   // ΣΑΣ: the word-final sigma is ς
      {"x.\xce\xa3", "σ"},                     // a lone capital sigma is not word-final
      {"x.\xff\xfe", ""},                      // not UTF-8: treated as none
  };
  // Each path is printed on failure so the failing case can be identified.
  for (const auto& [path, ext] : cases) EXPECT_EQ(rag::file_extension(path), ext) << path;
}

TEST(ExtractText, UnknownExtensionsAreRefusedWithoutOpeningTheFile) {
  TempDir dir;
  // The message is the lower-cased extension after a dot, and stays just the dot when there is no
  // extension or it is not valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"memo.doc", "Unsupported file type: .doc"},
      {"README", "Unsupported file type: ."},
      {".notes", "Unsupported file type: ."},
      {"draft.", "Unsupported file type: ."},
      {"archive.tar.gz", "Unsupported file type: .gz"},
      {"Scan.GIF", "Unsupported file type: .gif"},
      {"photo.heic", "Unsupported file type: .heic"},
      {"x.\xce\xa3\xce\x91\xce\xa3", "Unsupported file type: .σας"},
      {"x.\xff", "Unsupported file type: ."},
  };
  for (const auto& [name, error] : cases) {
    auto path = dir / name;
    write_file(path, "plain words");
    auto r = rag::extract_text(reader(), path.string());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), error) << name;
    // A path in a missing directory gives the same refusal, which shows the type is judged before
    // the file is opened.
    auto missing = rag::extract_text(reader(), (dir / "gone" / name).string());
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_EQ(missing.error(), error) << name;
  }
}

TEST(ExtractText, TheExtensionAloneDecides) {
  TempDir dir;
  // A real PDF named .txt is read as text and fails as text.
  write_file(dir / "brief.txt", fixture("brief.pdf"));
  auto as_text = rag::extract_text(reader(), (dir / "brief.txt").string());
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ(as_text.error(), "stream did not contain valid UTF-8");
  // A text file named .pdf goes to the PDF reader.
  write_file(dir / "notes.pdf", "Just some notes, no PDF here.\n");
  auto as_pdf = rag::extract_text(reader(), (dir / "notes.pdf").string());
  ASSERT_FALSE(as_pdf.has_value());
  // Only the prefix is checked; the cause after it comes from the PDF reader.
  EXPECT_TRUE(starts_with(as_pdf.error(), "PDF parse error: ")) << as_pdf.error();
  // A text file named .docx goes to the ZIP reader.
  write_file(dir / "notes.docx", "Just some notes, no archive here.\n");
  auto as_docx = rag::extract_text(reader(), (dir / "notes.docx").string());
  ASSERT_FALSE(as_docx.has_value());
  EXPECT_TRUE(starts_with(as_docx.error(), "invalid Zip archive: ")) << as_docx.error();
}

// ---- plain text ------------------------------------------------------------

TEST(ExtractText, PlainTextIsReturnedUnchanged) {
  TempDir dir;
  // Leading bytes, CR LF endings, tabs, trailing blank lines and a non-breaking space all come
  // back exactly as written. An empty file gives an empty string, not an error.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"empty.txt", ""},
      {"memo.txt", "\xef\xbb\xbf  Line one\r\nLine two\t \n\n"},
      {"memo.text", "Schriftsatz vom 3. März — § 823 BGB\n"},
      {"Notes.MarkDown", "# Heading\n\n* item **bold** [link](x)\n"},
      {"notes.md", "   \n\u00a0"},
  };
  for (const auto& [name, content] : cases) {
    write_file(dir / name, content);
    auto r = rag::extract_text(reader(), (dir / name).string());
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
    EXPECT_EQ(*r, content) << name;
  }
}

TEST(ExtractText, PlainTextFailures) {
  TempDir dir;
  // Each file breaks UTF-8 in a different way, and each gets the same message.
  const std::vector<std::pair<std::string, std::string>> invalid{
      {"latin1.txt", "Caf\xe9 au lait"},                      // single-byte code page
      {"cut.txt", "Euro \xe2\x82"},                           // truncated sequence at the end
      {"surrogate.md", "a \xed\xa0\x80 b"},                   // encoded surrogate
      {"overlong.txt", "slash \xc0\xaf"},                     // overlong form
      {"high.txt", "beyond \xf4\x90\x80\x80 max"},            // above U+10FFFF
  };
  for (const auto& [name, content] : invalid) {
    write_file(dir / name, content);
    auto r = rag::extract_text(reader(), (dir / name).string());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8") << name;
  }

  auto vanished = dir / "vanished.txt";
  write_file(vanished, "here for a moment");
  // The file existed and is then removed, so opening it fails with ENOENT.
  fs::remove(vanished);
  auto gone = rag::extract_text(reader(), vanished.string());
  ASSERT_FALSE(gone.has_value());
  // OS errors read as the call and path, the system message, then the errno number in parentheses.
  EXPECT_EQ(gone.error(), "open(" + vanished.string() + "): No such file or directory (os error 2)");

  // A directory opens successfully but fails on read, so the message names read rather than open.
  fs::create_directory(dir / "folder.txt");
  auto folder = rag::extract_text(reader(), (dir / "folder.txt").string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "read(" + (dir / "folder.txt").string() + "): Is a directory (os error 21)");

  // latin1.txt is a regular file, so a path through it fails at open with ENOTDIR.
  const std::string inner = (dir / "latin1.txt" / "inner.txt").string();
  auto not_dir = rag::extract_text(reader(), inner);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error(), "open(" + inner + "): Not a directory (os error 20)");
}

// A FIFO waits for a writer that never comes: such a file is refused at once,
// whatever reader its name picks, and so is a file past the size limit.
TEST(ExtractText, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  TempDir dir;
  // One FIFO for each reader: text, PDF and Word.
  for (const std::string name : {"x.txt", "x.pdf", "x.docx"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The read runs on another thread so the test can give up after 10 s instead of blocking for
    // good.
    auto pending = std::async(std::launch::async, [&] { return rag::extract_text(reader(), path); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on the FIFO after 10 s";
      const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck read end
      if (writer >= 0) close(writer);
    }
    // get() waits for the read; if nothing had let it finish, the test would hang here.
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    const std::string refused = "open(" + path + "): not a regular file, so it is not read";
    // The PDF reader puts its own prefix in front of the same refusal.
    EXPECT_EQ(r.error(), name == "x.pdf" ? "PDF parse error: " + refused : refused);
  }
  const std::string huge = (dir / "huge.txt").string();
  write_file(huge, "");
  // (256 << 20) + 1 = 268,435,457 bytes: one byte more than 256 MiB. The refusal comes at open,
  // with EFBIG's text and number.
  std::filesystem::resize_file(huge, (256u << 20) + 1);  // sparse: no disk used
  auto r = rag::extract_text(reader(), huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "open(" + huge + "): File too large (os error 27)");
}

// ---- PDF -------------------------------------------------------------------

constexpr const char* kBriefWords =
    "Memorandum Client: Müller & Söhne GmbH, R&D <draft> The contract was signed on 3 March 2021 under § 823 BGB. "
    "Plaintiff Defendant Second page: the “limitation period” has not expired.";

TEST(ExtractText, PdfGivesTheWholeDocumentInReadingOrder) {
  TempDir dir;
  // The upper-case name checks that the extension is matched without regard to case.
  for (const std::string name : {"brief.pdf", "Brief.PDF"}) {
    write_file(dir / name, fixture("brief.pdf"));
    auto r = rag::extract_text(reader(), (dir / name).string());
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
    // Compared after rag::normalize_ws, so only the word sequence must match. Line breaks are
    // checked below on the raw text.
    EXPECT_EQ(rag::normalize_ws(*r), kBriefWords) << name;
    // Lines and pages stay apart; no page markers are added.
    EXPECT_NE(r->find("Memorandum\n"), std::string::npos) << *r;
    EXPECT_NE(r->find("Defendant\n"), std::string::npos) << *r;
    EXPECT_EQ(r->find('\f'), std::string::npos) << *r;
  }
}

TEST(ExtractText, ScannedPdfWithoutTextLayerGivesEmptyText) {
  // A PDF without a text layer succeeds with empty text instead of failing.
  auto r = rag::extract_text(reader(), (kFixtures / "scanned.pdf").string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "");
}

TEST(ExtractText, BrokenPdfsGiveTheParseError) {
  TempDir dir;
  const std::string brief = fixture("brief.pdf");
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases{
      {"empty.pdf", ""},
      {"text.pdf", "This is a letter, not a PDF.\n"},
      {"header-only.pdf", "%PDF-1.7\n1 0 obj\n<< /Type /Catalog"},
      {"garbage.pdf", std::string("%PDF-1.4\n") + std::string(4096, '\xff')},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    auto r = rag::extract_text(reader(), (dir / c.name).string());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(starts_with(r.error(), "PDF parse error: ")) << c.name << ": " << r.error();
    // The message must carry some cause after the prefix.
    EXPECT_GT(r.error().size(), std::string("PDF parse error: ").size()) << c.name;
  }

  auto missing = rag::extract_text(reader(), (dir / "missing.pdf").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(starts_with(missing.error(), "PDF parse error: ")) << missing.error();
  // For a missing file the OS reason appears inside the PDF error.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  fs::create_directory(dir / "folder.pdf");
  auto folder = rag::extract_text(reader(), (dir / "folder.pdf").string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(starts_with(folder.error(), "PDF parse error: ")) << folder.error();

  auto locked = rag::extract_text(reader(), (kFixtures / "locked.pdf").string());
  ASSERT_FALSE(locked.has_value());
  // A password-protected PDF gets a fixed sentence instead of the reader's own cause.
  EXPECT_EQ(locked.error(), "PDF parse error: the document is encrypted and needs a password");
}

TEST(ExtractText, ConcurrentPdfReadsKeepTheirOwnErrors) {
  // Each read is its own reader child; concurrent reads must not mix up
  // their outputs or their errors.
  TempDir dir;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after join, so no lock is needed.
  std::vector<std::string> faults(4);
  for (std::size_t t = 0; t < faults.size(); ++t) {
    threads.emplace_back([&, t] {
      const std::string missing = (dir / ("missing-" + std::to_string(t) + ".pdf")).string();
      // Up to 6 rounds per thread, stopping at the first fault recorded.
      for (int round = 0; round < 6 && faults[t].empty(); ++round) {
        auto bad = rag::extract_text(reader(), missing);
        // The error must name this thread's own path in parentheses, so an error meant for another
        // thread would be caught here.
        if (bad || bad.error().find("(" + missing + ")") == std::string::npos) {
          faults[t] = bad ? "no error" : bad.error();
        }
        auto good = rag::extract_text(reader(), (kFixtures / "brief.pdf").string());
        // The good read must give the full brief text. If it does not, the wrong text or the error
        // is kept for the report.
        if (!good || rag::normalize_ws(*good) != kBriefWords) faults[t] = good ? *good : good.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < faults.size(); ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

TEST(ExtractText, TruncatedPdfNeverCrashes) {
  // Poppler rebuilds what it can of a cut file; whatever it keeps must be a
  // prefix of the real text, or the load fails with the parse error.
  TempDir dir;
  const std::string brief = fixture("brief.pdf");
  // Keeps a quarter, a half, and all but the last 100 bytes of the fixture.
  for (std::size_t keep : {brief.size() / 4, brief.size() / 2, brief.size() - 100}) {
    auto path = dir / ("cut" + std::to_string(keep) + ".pdf");
    write_file(path, brief.substr(0, keep));
    auto r = rag::extract_text(reader(), path.string());
    if (r) {
      // rfind(x, 0) == 0 means the normalised result is a prefix of the full text. An empty result
      // also passes.
      EXPECT_EQ(std::string(kBriefWords).rfind(rag::normalize_ws(*r), 0), 0u) << keep << ": " << *r;
    } else {
      EXPECT_TRUE(starts_with(r.error(), "PDF parse error: ")) << keep << ": " << r.error();
    }
  }
}

// ---- Word ------------------------------------------------------------------

TEST(ExtractText, WordDocumentMadeByAWordProcessor) {
  // Both names are read, so the .DOCX extension is matched without regard to case as well.
  TempDir dir;
  for (const std::string name : {"brief.docx", "Brief.DOCX"}) {
    write_file(dir / name, fixture("brief.docx"));
    auto r = rag::extract_text(reader(), (dir / name).string());
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
    // Each paragraph becomes one line ending in a newline. Entities such as & and the typographic
    // quotes come through as characters.
    EXPECT_EQ(*r,
              "Memorandum\n"
              "Client: Müller & Söhne GmbH, R&D <draft>\n"
              "The contract was signed on 3 March 2021 under § 823 BGB.\n"
              "Plaintiff\n"
              "Defendant\n"
              "Second page: the “limitation period” has not expired.\n")
        << name;
  }
}

TEST(ExtractText, WordParagraphScan) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  };
  // Only w:t text counts. Runs inside a paragraph join with nothing between them, and each
  // non-empty paragraph ends with one newline. Entities are decoded once, and numeric references
  // are left as written. A run with no closing tag drops only its own paragraph.
  const std::vector<Case> cases{
      {"runs of one paragraph join without separator",
       "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\"> world</w:t></w:r></w:p>",
       "Hello world\n"},
      {"a paragraph of two spaces adds nothing",
       "<w:p><w:r><w:t xml:space=\"preserve\">  </w:t></w:r></w:p><w:p></w:p><w:p/>", ""},
      {"two paragraphs", "<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:r><w:t>B</w:t></w:r></w:p>", "A\nB\n"},
      {"tab, break and page break contribute nothing",
       "<w:p><w:r><w:t>Smith</w:t><w:tab/><w:t>Jones</w:t><w:br/><w:t>Esq.</w:t>"
       "<w:br w:type=\"page\"/></w:r></w:p>",
       "SmithJonesEsq.\n"},
      {"entities, one level, numeric references kept",
       "<w:p><w:r><w:t>R&amp;D &lt;draft&gt;</w:t></w:r></w:p>"
       "<w:p><w:r><w:t>&amp;amp; &amp;lt; &quot;q&quot; &apos;s&apos; &#8217; &#x2019;</w:t></w:r></w:p>",
       "R&D <draft>\n&amp; &lt; \"q\" 's' &#8217; &#x2019;\n"},
      {"deleted text and field codes are not runs",
       "<w:p><w:r><w:t>Kept</w:t></w:r><w:del><w:r><w:delText>Gone</w:delText></w:r></w:del>"
       "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText></w:r>"
       "<w:r><w:t>text</w:t></w:r></w:p>",
       "Kepttext\n"},
      {"each table cell's paragraph is a line",
       "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid><w:gridCol/></w:tblGrid>"
       "<w:tr><w:trPr/><w:tc><w:tcPr/><w:p><w:r><w:t>Cell 1</w:t></w:r></w:p></w:tc>"
       "<w:tc><w:p><w:r><w:t>Cell 2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
       "Cell 1\nCell 2\n"},
      {"unicode white space is trimmed, zero-width space is not",
       "<w:p><w:r><w:t>\u00a0\u3000Text\u2003</w:t></w:r></w:p><w:p><w:r><w:t>\u200bX</w:t></w:r></w:p>",
       "Text\n\u200bX\n"},
      {"start tags with attributes after any XML white space",
       "<w:p><w:r><w:t\nxml:space=\"preserve\">a</w:t><w:t\txml:space=\"preserve\">b</w:t>"
       "<w:t\r\nxml:space=\"preserve\">c</w:t></w:r></w:p>",
       "abc\n"},
      {"an empty w:t element is no run start", "<w:p><w:r><w:t/></w:r><w:r><w:t>x</w:t></w:r></w:p>", "x\n"},
      {"an unterminated run ends its paragraph only",
       "<w:p><w:r><w:t>lost</w:r></w:p><w:p><w:r><w:t>found</w:t></w:r></w:p>", "found\n"},
      {"text after the last paragraph end is scanned too",
       "<w:p><w:r><w:t>body</w:t></w:r></w:p><w:sdt><w:r><w:t>tail</w:t></w:r></w:sdt>", "body\ntail\n"},
      {"no paragraphs at all", "", ""},
  };
  // Every case overwrites the same case.docx, which works because write_zip truncates.
  TempDir dir;
  for (const auto& c : cases) {
    auto path = dir / "case.docx";
    write_docx(path, c.body);
    auto r = rag::extract_text(reader(), path.string());
    // Every case here must succeed, even the empty body, which gives empty text.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.text) << c.name;
  }
}

TEST(ExtractText, WordFailures) {
  TempDir dir;
  // If a read unexpectedly succeeds, a marker string is returned so the EXPECT_EQ below shows the
  // case instead of reading a missing error.
  auto error_of = [&](const std::string& name) {
    auto r = rag::extract_text(reader(), (dir / name).string());
    EXPECT_FALSE(r.has_value()) << name;
    return r ? std::string("(no error)") : r.error();
  };

  // The member is looked up by its exact, case-sensitive path: word/Document.xml and a top-level
  // document.xml do not count.
  write_zip(dir / "no-document.docx", {{"[Content_Types].xml", "<Types/>"},
                                       {"word/Document.xml", document_xml("<w:p><w:r><w:t>x</w:t></w:r></w:p>")},
                                       {"document.xml", document_xml("")}});
  EXPECT_EQ(error_of("no-document.docx"), "specified file not found in archive");

  // The member's XML is checked as UTF-8 like plain text, and fails with the same message.
  write_zip(dir / "latin1.docx", {{"word/document.xml", document_xml("<w:p><w:r><w:t>Caf\xe9</w:t></w:r></w:p>")}});
  EXPECT_EQ(error_of("latin1.docx"), "stream did not contain valid UTF-8");

  write_file(dir / "text.docx", "PK but not really an archive");
  EXPECT_TRUE(starts_with(error_of("text.docx"), "invalid Zip archive: ")) << error_of("text.docx");

  write_file(dir / "empty.docx", "");
  EXPECT_TRUE(starts_with(error_of("empty.docx"), "invalid Zip archive: ")) << error_of("empty.docx");

  const std::string real = fixture("brief.docx");
  write_file(dir / "truncated.docx", real.substr(0, real.size() / 2));
  // Half of a real archive loses its central directory, so the archive cannot be opened.
  EXPECT_TRUE(starts_with(error_of("truncated.docx"), "invalid Zip archive: ")) << error_of("truncated.docx");

  // A flipped byte inside the compressed member fails its read, never the process.
  std::string damaged = real;
  // The first occurrence of the member name is used as the anchor for the damage.
  auto at = damaged.find("word/document.xml");
  ASSERT_NE(at, std::string::npos);
  // XOR with 0x5a flips bits in the 40 bytes from 40 to 79 past the name.
  for (std::size_t i = at + 40; i < at + 80; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  write_file(dir / "damaged.docx", damaged);
  EXPECT_TRUE(starts_with(error_of("damaged.docx"), "invalid Zip archive: ")) << error_of("damaged.docx");

  // AES support is checked at run time. When it is missing, the test fails instead of silently
  // skipping the case.
  if (zip_encryption_method_supported(ZIP_EM_AES_256, 1)) {
    write_zip(dir / "encrypted.docx",
              {{"word/document.xml", document_xml("<w:p><w:r><w:t>secret</w:t></w:r></w:p>"), true}});
    EXPECT_TRUE(starts_with(error_of("encrypted.docx"), "unsupported Zip archive: ")) << error_of("encrypted.docx");
  } else {
    ADD_FAILURE() << "libzip without AES support: cannot build the encrypted archive";
  }

  // A missing Word file gives the plain OS open error, with no archive prefix.
  EXPECT_EQ(error_of("vanished.docx"), "open(" + (dir / "vanished.docx").string() + "): No such file or directory (os error 2)");

  // A zip bomb: a few kilobytes that would inflate to megabytes of one repeated run.
  std::string bomb;
  while (bomb.size() < (4u << 20)) bomb += "<w:p><w:r><w:t>again</w:t></w:r></w:p>";
  write_zip(dir / "bomb.docx", {{"word/document.xml", document_xml(bomb)}});
  // Repeated text like this compresses far beyond 100 to 1, so the read is refused before the text
  // is inflated in full.
  EXPECT_EQ(error_of("bomb.docx"), "unsupported Zip archive: the document's text is compressed more than 100 to 1");
  // Small texts may shrink that well and are read.
  bomb.resize(std::string("<w:p><w:r><w:t>again</w:t></w:r></w:p>").size() * 20000);
  write_zip(dir / "small.docx", {{"word/document.xml", document_xml(bomb)}});
  auto small = rag::extract_text(reader(), (dir / "small.docx").string());
  ASSERT_TRUE(small.has_value()) << small.error();
  // Each paragraph becomes a line of its own.
  EXPECT_TRUE(small->starts_with("again\nagain\n"));

  fs::create_directory(dir / "folder.docx");
  // A directory named .docx fails at read, like the plain-text case, with no archive prefix.
  EXPECT_EQ(error_of("folder.docx"), "read(" + (dir / "folder.docx").string() + "): Is a directory (os error 21)");
}

}  // namespace
