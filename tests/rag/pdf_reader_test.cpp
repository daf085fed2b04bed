// The PDF reader child: the real program reading real files, and a stand-in
// reader (pdf_reader_fault) that crashes, hangs, floods or allocates in a
// real child process. After every failure this process is still here and the
// next PDF reads normally.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rag/extract.hpp"
#include "rag/pdf_reader.hpp"
#include "rag/text.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// Fixture files live in the source tree, located through a macro that must be defined at compile
// time, so the tests do not depend on the working directory.
const fs::path kFixtures = fs::path(BREVANTO_SOURCE_DIR) / "tests/rag/fixtures";
constexpr const char* kBriefWords =
    "Memorandum Client: Müller & Söhne GmbH, R&D <draft> The contract was signed on 3 March 2021 under § 823 BGB. "
    "Plaintiff Defendant Second page: the “limitation period” has not expired.";
// Sanitizer builds run the reader without the address-space limit.
constexpr bool kAddressSpaceLimited =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    // Outside sanitizer builds the child runs under a 2 GiB address-space limit, which the
    // allocate case, the balloon test and the inspect report all depend on.
    true;
#endif

class PdfReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { use_real_reader(); }
  void TearDown() override { use_real_reader(); }

  static void use_real_reader() {
    rag::set_pdf_extractor_program(testing_support::brevanto_binary());
    rag::set_pdf_time_limit(120s);
  }
  std::string pdf(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // The stand-in reader's outcome for a file saying `mode`.
  base::Result<std::string> fault(const std::string& mode) {
    rag::set_pdf_extractor_program(PDF_READER_FAULT);
    auto r = rag::extract_text(pdf(mode.substr(0, mode.find(' ')) + ".pdf", mode));
    use_real_reader();
    return r;
  }
  // Proves that this process survived the previous failure and that a normal PDF still reads
  // normally; `after` names that failure in the message.
  static void expect_brief_still_reads(const std::string& after) {
    auto r = rag::extract_text((kFixtures / "brief.pdf").string());
    ASSERT_TRUE(r.has_value()) << "after " << after << ": " << r.error();
    EXPECT_EQ(rag::normalize_ws(*r), kBriefWords) << "after " << after;
  }
  // Signal 0 only probes for the process; a zombie still answers, so this is true only once the
  // child has been reaped.
  static bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

  // One page that uses `fonts` fonts, each with a ToUnicode map that names
  // character code 0xFFFFF0: the PDF library sizes each font's map by the
  // highest code, 64 MiB apiece, and fills it in.
  static std::string balloon_pdf(int fonts) {
    // Every font points at this one stream (object 5), so the file stays small while the map is
    // built once per font: 2 fonts take 128 MiB, 40 take 2.5 GiB.
    const std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Balloon def "
        "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <FFFFF0> <0041> endbfchar "
        "endcmap CMapName currentdict /CMap defineresource pop end end";
    std::string font_refs, content = "BT 72 700 Td";
    for (int i = 0; i < fonts; ++i) {
      // Font i is object 6 + i because objects 1 to 5 are the catalog, page tree, page, content
      // and map; two fonts give "/F0 6 0 R /F1 7 0 R".
      font_refs += " /F" + std::to_string(i) + " " + std::to_string(6 + i) + " 0 R";
      // Each font shows "a" once, so the page's text is one "a" per font, which is why the
      // two-font file reads "aa".
      content += " /F" + std::to_string(i) + " 12 Tf (a) Tj";
    }
    content += " ET";
    // Element k becomes object k + 1, matching the numbers used in the references above.
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font <<" + font_refs +
            " >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream"};
    for (int i = 0; i < fonts; ++i) {
      objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 5 0 R >>");
    }
    std::string pdf = "%PDF-1.4\n", xref;
    for (std::size_t k = 0; k < objects.size(); ++k) {
      char entry[24];
      // An entry is 20 bytes (ten-digit offset, generation, "n", space, line feed); the offset is
      // taken before the object is appended, so it points at "k+1 0 obj".
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
      xref += entry;
      pdf += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
    }
    const std::size_t xref_at = pdf.size();
    // The count includes the free object 0, hence one more than the objects written.
    const std::string size = std::to_string(objects.size() + 1);
    return pdf + "xref\n0 " + size + "\n0000000000 65535 f \n" + xref + "trailer\n<< /Size " + size +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  }

  TempDir dir_;
};

// The raw text keeps line breaks, as "Memorandum\n" shows; only the comparison collapses white
// space.
TEST_F(PdfReaderTest, TheRealReaderGivesTheTextOfTheDocument) {
  auto r = rag::extract_text((kFixtures / "brief.pdf").string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rag::normalize_ws(*r), kBriefWords);
  EXPECT_NE(r->find("Memorandum\n"), std::string::npos) << *r;
}

TEST_F(PdfReaderTest, ReadersThatDieGiveASentenceAndTheNextPdfStillReads) {
  struct Case {
    std::string mode;
    std::string error;
  };
  std::vector<Case> cases{
      {"abort", "PDF parse error: the PDF reader crashed with signal 6 (Aborted)"},
      // A sanitizer runtime catches the fault itself, reports it and exits with 1.
      {"segv", kAddressSpaceLimited ? "PDF parse error: the PDF reader crashed with signal 11 (Segmentation fault)"
                                    : "PDF parse error: the PDF reader stopped with exit code 1"},
      {"exit 7", "PDF parse error: the PDF reader stopped with exit code 7"},
      // Not an error description: the protocol's "described" status with nothing said.
      {"exit 3", "PDF parse error: the PDF reader stopped with exit code 3"},
  };
  // Without the address-space limit the reservation succeeds and the child
  // prints "allocated 3 GiB" instead.
  if (kAddressSpaceLimited) {
    cases.push_back({"allocate", "PDF parse error: the PDF reader ran out of memory (the limit is 2 GiB)"});
  }
  for (const auto& c : cases) {
    auto r = fault(c.mode);
    ASSERT_FALSE(r.has_value()) << c.mode << ": " << *r;
    EXPECT_EQ(r.error(), c.error) << c.mode;
    expect_brief_still_reads(c.mode);
  }
}

TEST_F(PdfReaderTest, TheRealReaderRunningOutOfMemoryIsReportedAsSuch) {
  if (!kAddressSpaceLimited) GTEST_SKIP() << "sanitizer builds run the reader without the address-space limit";
  // Two fonts stay well inside the limit; forty need 2.5 GiB.
  auto small = rag::extract_text(pdf("two-fonts.pdf", balloon_pdf(2)));
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(rag::normalize_ws(*small), "aa");
  auto r = rag::extract_text(pdf("forty-fonts.pdf", balloon_pdf(40)));
  // Printing the size on an unexpected success shows how far the reading got.
  ASSERT_FALSE(r.has_value()) << "read " << r->size() << " bytes";
  EXPECT_EQ(r.error(), "PDF parse error: the PDF reader ran out of memory (the limit is 2 GiB)");
  expect_brief_still_reads("the reader ran out of memory");
}

TEST_F(PdfReaderTest, AReaderPastTheTimeLimitIsKilledAndReaped) {
  // "hang" spins with its streams open; "linger" closes them and waits.
  for (const std::string mode : {"hang", "linger"}) {
    rag::set_pdf_extractor_program(PDF_READER_FAULT);
    rag::set_pdf_time_limit(1s);
    const std::string path = pdf(mode + ".pdf", mode);
    auto r = rag::extract_text(path);
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error(), "PDF parse error: the PDF reader took longer than 1 second and was stopped") << mode;
    const pid_t pid = std::stoi(testing_support::read_file(path + ".pid"));
    // A killed child that was not reaped would still answer as a zombie.
    EXPECT_TRUE(gone(pid)) << mode << ": child " << pid << " is still there";
    use_real_reader();
    expect_brief_still_reads(mode);
  }
  // A limit that is not whole seconds is stated in milliseconds.
  rag::set_pdf_extractor_program(PDF_READER_FAULT);
  rag::set_pdf_time_limit(1500ms);
  auto r = rag::extract_text(pdf("hang.pdf", "hang"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "PDF parse error: the PDF reader took longer than 1500 milliseconds and was stopped");
}

TEST_F(PdfReaderTest, TheReaderStartsCleanAndLimited) {
  // A descriptor of ours without close-on-exec, a blocked signal and an
  // ignored SIGPIPE must not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked on this thread, the one that starts the child, which would otherwise inherit the mask.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  auto r = fault("inspect");
  // Settings are restored before any assertion, so a failure here does not leave SIGPIPE ignored
  // or SIGUSR1 blocked for later tests.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error();
  // 2147483648 is 2 GiB; "core: 0" means no core files, and "own group: yes" means the child leads
  // its own process group.
  EXPECT_EQ(*r, std::string("fds: 0 1 2\n"
                            "stdin: null\n"
                            "address space: ") +
                    (kAddressSpaceLimited ? "2147483648" : "unlimited") +
                    "\n"
                    "core: 0\n"
                    "own group: yes\n"
                    "blocked: none\n"
                    "SIGPIPE: default\n");
}

TEST_F(PdfReaderTest, BothStreamsAreDrainedSoALoudReaderNeverStalls) {
  rag::set_pdf_time_limit(20s);
  auto r = fault("flood");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 8u << 20);
  EXPECT_EQ(r->find_first_not_of('o'), std::string::npos);
}

TEST_F(PdfReaderTest, AReaderThatCannotStartIsReported) {
  rag::set_pdf_extractor_program((dir_ / "no-such-program").string());
  auto missing = rag::extract_text((kFixtures / "brief.pdf").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "PDF parse error: the PDF reader could not be started: No such file or directory (os error 2)");

  // The path exists but is not executable, giving EACCES (13) rather than ENOENT.
  rag::set_pdf_extractor_program((kFixtures / "brief.pdf").string());  // not executable
  auto not_program = rag::extract_text((kFixtures / "brief.pdf").string());
  ASSERT_FALSE(not_program.has_value());
  EXPECT_EQ(not_program.error(), "PDF parse error: the PDF reader could not be started: Permission denied (os error 13)");

  // An empty program path is caught before any start is tried, with its own sentence.
  rag::set_pdf_extractor_program("");
  auto unset = rag::extract_text((kFixtures / "brief.pdf").string());
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error(), "PDF parse error: the PDF reader is not set up in this program");
  use_real_reader();
  expect_brief_still_reads("a reader that could not start");
}

TEST_F(PdfReaderTest, EncryptedAndMissingFilesKeepTheReadersOwnSentence) {
  auto locked = rag::extract_text((kFixtures / "locked.pdf").string());
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "PDF parse error: the document is encrypted and needs a password");
  const std::string missing = (dir_ / "missing.pdf").string();
  auto gone_file = rag::extract_text(missing);
  ASSERT_FALSE(gone_file.has_value());
  // The reader's own sentence comes through after the "PDF parse error: " prefix.
  EXPECT_EQ(gone_file.error(), "PDF parse error: Couldn't open file '" + missing + "': No such file or directory.");
}

// The hidden door itself, as the parent starts it.
TEST(PdfReaderDoor, ExitStatusAndStandardOutputCarryTheResult) {
  const std::string program = testing_support::brevanto_binary();
  auto text = testing_support::run_process({program, "extract-pdf", (kFixtures / "brief.pdf").string()});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(rag::normalize_ws(text.out), kBriefWords);

  auto locked = testing_support::run_process({program, "extract-pdf", (kFixtures / "locked.pdf").string()});
  // Status 3 carries a description on standard output, which the parent turns into the error
  // sentence.
  EXPECT_EQ(locked.exit_code, 3);
  EXPECT_EQ(locked.out, "the document is encrypted and needs a password");

  auto usage = testing_support::run_process({program, "extract-pdf"});
  // A wrong call gives status 2, usage on standard error and nothing on standard output.
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "usage: brevanto extract-pdf PATH\n");
}

}  // namespace
