// The document reader child: the real program reading real files, and a
// stand-in reader (reader_fault) that crashes, hangs, floods or allocates in a
// real child process, and tries what its sandbox forbids. After every failure
// this process is still here and the next PDF reads normally.
#include "rag/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/posix.hpp"
#include "base/process.hpp"
#include "rag/extract.hpp"
#include "rag/highlight.hpp"
#include "rag/text.hpp"
#include "support/pdf.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// Fixture documents (brief.pdf, locked.pdf, brief.docx) are read from the source tree through the
// build's BREVANTO_SOURCE_DIR, so the tests do not depend on the working directory.
const fs::path kFixtures = fs::path(BREVANTO_SOURCE_DIR) / "tests/rag/fixtures";
// The brief fixture's text after normalize_ws collapses its whitespace. It holds umlauts, a
// section sign, curly quotes, ampersands and angle brackets, so comparing against it also checks
// that multibyte and markup-like characters survive the trip through the child.
constexpr const char* kBriefWords =
    "Memorandum Client: Müller & Söhne GmbH, R&D <draft> The contract was signed on 3 March 2021 under § 823 BGB. "
    "Plaintiff Defendant Second page: the “limitation period” has not expired.";
// Sanitizer builds run the reader without the address-space limit.
constexpr bool kAddressSpaceLimited =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    // When true, the reader runs under a 2 GiB address-space limit: inspect must report
    // 2147483648, and the allocation and out-of-memory cases can fail as the tests expect.
    true;
#endif

class ReaderTest : public ::testing::Test {
 protected:
  // The built program as the reader, and the stand-in that misbehaves as its
  // document asks.
  static rag::ReaderLaunch real() { return {testing_support::brevanto_binary()}; }
  static rag::ReaderLaunch faulty(std::chrono::milliseconds limit = rag::kReaderTimeLimit) {
    return {READER_FAULT, limit, {.languages = {"eng"}, .threads = 1}};
  }
  // Writes `content` byte for byte under dir_, replacing any file of the same name, and returns
  // the path.
  std::string file(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // The stand-in reader's outcome for a document saying `mode`.
  base::Result<std::string> fault(const std::string& mode, std::chrono::milliseconds limit = rag::kReaderTimeLimit) {
    return rag::extract_text(faulty(limit), file(mode.substr(0, mode.find(' ')) + ".pdf", mode));
  }
  // Proves the parent still works after a failure. An ASSERT here leaves only this helper, not the
  // calling test, and each message names the failure that came before.
  static void expect_brief_still_reads(const std::string& after) {
    auto r = rag::extract_text(real(), (kFixtures / "brief.pdf").string());
    ASSERT_TRUE(r.has_value()) << "after " << after << ": " << r.error();
    EXPECT_EQ(rag::normalize_ws(*r), kBriefWords) << "after " << after;
  }
  // Signal 0 only checks the pid. An unreaped zombie still answers, so ESRCH shows the child was
  // both killed and waited for.
  static bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

  // One page that uses `fonts` fonts, each with a ToUnicode map that names
  // character code 0xFFFFF0: the PDF library sizes each font's map by the
  // highest code, 64 MiB apiece, and fills it in.
  static std::string balloon_pdf(int fonts) {
    // A single CMap stream, object 5, that every font shares as its ToUnicode map.
    const std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Balloon def "
        "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <FFFFF0> <0041> endbfchar "
        "endcmap CMapName currentdict /CMap defineresource pop end end";
    // The content draws "(a)" once per font, so two fonts read back as "aa".
    std::string font_refs, content = "BT 72 700 Td";
    // Fonts are objects 6 onward: catalog, pages, page, content and CMap take 1 to 5. With two
    // fonts this writes "/F0 6 0 R /F1 7 0 R".
    for (int i = 0; i < fonts; ++i) {
      font_refs += " /F" + std::to_string(i) + " " + std::to_string(6 + i) + " 0 R";
      content += " /F" + std::to_string(i) + " 12 Tf (a) Tj";
    }
    content += " ET";
    // The references in these dictionaries treat the entries as objects 1, 2, 3 and so on, in this
    // order. The fonts pushed after them must therefore stay last.
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font <<" + font_refs +
            " >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream"};
    for (int i = 0; i < fonts; ++i) {
      objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 5 0 R >>");
    }
    return testing_support::assemble_pdf(objects);
  }

  TempDir dir_;
};

// extract_text gives the whole document as one string, and read_document gives one string per
// page; joining the pages must reproduce the whole.
TEST_F(ReaderTest, TheRealReaderGivesTheTextOfTheDocumentPageByPage) {
  auto r = rag::extract_text(real(), (kFixtures / "brief.pdf").string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rag::normalize_ws(*r), kBriefWords);
  // Checked before normalization, to show the reader keeps line breaks.
  EXPECT_NE(r->find("Memorandum\n"), std::string::npos) << *r;

  auto pages = rag::read_document(real(), (kFixtures / "brief.pdf").string(), rag::DocumentFormat::pdf);
  ASSERT_TRUE(pages.has_value()) << pages.error();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_TRUE(rag::normalize_ws((*pages)[1]).starts_with("Second page:")) << (*pages)[1];
  EXPECT_EQ(rag::join_pages(*pages), *r);
  // Empty pages are dropped, and a page that already ends in a newline gets no second one: {"one",
  // "", "two\n", "three"} becomes "one\ntwo\nthree".
  EXPECT_EQ(rag::join_pages({"one", "", "two\n", "three"}), "one\ntwo\nthree");
}

TEST_F(ReaderTest, ReadersThatDieOrMisbehaveGiveASentenceAndTheNextPdfStillReads) {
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
      {"malformed", "PDF parse error: the PDF reader gave an answer that is cut short or malformed"},
      {"overflow", "PDF parse error: the PDF reader gave more than 256 MiB of text and was stopped"},
  };
  // Without the address-space limit the reservation succeeds and the child
  // answers "allocated 3 GiB" instead.
  if (kAddressSpaceLimited) {
    cases.push_back({"allocate", "PDF parse error: the PDF reader ran out of memory (the limit is 2 GiB)"});
  }
  for (const auto& c : cases) {
    auto r = fault(c.mode);
    // On an unexpected success, the text that came back is printed.
    ASSERT_FALSE(r.has_value()) << c.mode << ": " << *r;
    EXPECT_EQ(r.error(), c.error) << c.mode;
    expect_brief_still_reads(c.mode);
  }
}

TEST_F(ReaderTest, TheRealReaderRunningOutOfMemoryIsReportedAsSuch) {
  if (!kAddressSpaceLimited) GTEST_SKIP() << "sanitizer builds run the reader without the address-space limit";
  // Two fonts stay well inside the limit; forty need 2.5 GiB.
  auto small = rag::extract_text(real(), file("two-fonts.pdf", balloon_pdf(2)));
  // Two fonts at 64 MiB each is 128 MiB, well inside the limit.
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(rag::normalize_ws(*small), "aa");
  // Forty fonts at 64 MiB each is 2560 MiB (2.5 GiB), past the 2 GiB limit.
  auto r = rag::extract_text(real(), file("forty-fonts.pdf", balloon_pdf(40)));
  // r->size() is only reached when r holds text, which is the failing case here.
  ASSERT_FALSE(r.has_value()) << "read " << r->size() << " bytes";
  EXPECT_EQ(r.error(), "PDF parse error: the PDF reader ran out of memory (the limit is 2 GiB)");
  expect_brief_still_reads("the reader ran out of memory");
}

TEST_F(ReaderTest, AReaderPastTheTimeLimitIsKilledAndReaped) {
  // "hang" spins with its streams open; "linger" closes them and waits.
  for (const std::string mode : {"hang", "linger"}) {
    const std::string pid_file = (dir_ / (mode + ".pid")).string();
    // "linger" closes stdout and stderr, so the parent sees end of file on both streams while the
    // child still lives. Only the time limit can end it.
    auto r = rag::extract_text(faulty(1s), file(mode + ".pdf", mode + " " + pid_file));
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error(), "PDF parse error: the PDF reader took longer than 1 second and was stopped") << mode;
    const pid_t pid = std::stoi(testing_support::read_file(pid_file));
    // A killed child that was not reaped would still answer as a zombie.
    EXPECT_TRUE(gone(pid)) << mode << ": child " << pid << " is still there";
    expect_brief_still_reads(mode);
  }
  // The same hang in a .docx file gets the Word reader's wording. 1500 ms is reported in
  // milliseconds, not rounded to seconds as 1 s was above.
  auto r = rag::extract_text(faulty(1500ms), file("hang.docx", "hang " + (dir_ / "docx.pid").string()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Word document error: the Word reader took longer than 1500 milliseconds and was stopped");
}

TEST_F(ReaderTest, TheReaderStartsCleanLimitedAndWithoutThePath) {
  // A descriptor of ours without close-on-exec, a blocked signal, an ignored
  // SIGPIPE and the session bus address must not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocks SIGUSR1 in this thread; a signal mask survives exec, so the child must show "blocked:
  // none".
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  // An ignored disposition also survives exec, so the launcher has to reset it for the child to
  // see "SIGPIPE: default".
  sigaction(SIGPIPE, &ignore, &old_pipe);
  // With overwrite 0, an existing value is kept; either way the child's environment must hold only
  // OMP_THREAD_LIMIT=1.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", 0), 0);
  auto r = fault("inspect");
  // Restored before any assertion, since an ASSERT would leave the test early with the mask and
  // disposition still changed.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The arguments line is the child's cmdline after the program path, with NULs turned into
  // spaces. The NUL ending the last argument becomes the trailing space.
  EXPECT_EQ(*r, std::string("fds: 0 1 2 3\n"
                            "stdin: null\n"
                            "document: regular, read-only\n"
                            "address space: ") +
                    (kAddressSpaceLimited ? "2147483648" : "unlimited") +
                    "\n"
                    "core: 0\n"
                    "own group: yes\n"
                    "blocked: none\n"
                    "SIGPIPE: default\n"
                    "environment: OMP_THREAD_LIMIT=1\n"
                    "arguments: read-document pdf text eng 1 \n");
}

TEST_F(ReaderTest, BothStreamsAreDrainedSoALoudReaderNeverStalls) {
  auto r = fault("flood", 20s);
  ASSERT_TRUE(r.has_value()) << r.error();
  // 8u << 20 is 8388608 bytes: only the stdout blocks, with no record framing left in the text.
  EXPECT_EQ(r->size(), 8u << 20);
  EXPECT_EQ(r->find_first_not_of('o'), std::string::npos);
}

TEST_F(ReaderTest, TheSandboxRefusesWhatAReaderNeverNeeds) {
  // "kept" lets the sandboxed "read file" check compare content. The checks after the run then
  // prove the write, truncate and remove attempts changed nothing.
  file("existing.txt", "kept");
  auto r = fault("sandbox " + dir_.path().string());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r,
            "unix socket: refused (Operation not permitted)\n"
            "inet socket: refused (Operation not permitted)\n"
            "create file: refused (Operation not permitted)\n"
            "write file: refused (Operation not permitted)\n"
            "truncate file: refused (Operation not permitted)\n"
            "remove file: refused (Operation not permitted)\n"
            "exec: refused (Operation not permitted)\n"
            "fork: refused (Operation not permitted)\n"
            "ptrace: refused (Operation not permitted)\n"
            "signal the parent: refused (Operation not permitted)\n"
            "read file: allowed\n"
            "read document: allowed\n");
  EXPECT_EQ(testing_support::read_file(dir_ / "existing.txt"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "new.txt"));
}

// The real reader turns its sandbox on before it reads the document's first
// byte: started on a pipe that stays empty, it is found sandboxed, waiting.
TEST(ReaderDoor, IsSandboxedBeforeTheFirstByteOfTheDocument) {
  // A pipe rather than a file, so the child blocks on its first read and can be inspected while
  // still waiting.
  auto [document_read, document_write] = *posix::pipe();
  base::ChildSpec spec;
  spec.argv = {testing_support::brevanto_binary(), std::string(rag::kReaderDoor), "pdf", "text"};
  spec.hand = {{document_read.get(), rag::kDocumentFd}};
  spec.out = base::Output::capture;
  spec.err = base::Output::capture;
  auto child = base::Child::start(spec);
  ASSERT_TRUE(child) << child.error();
  // Our copy of the read end is closed, so only the child holds it. The write end stays open, so
  // the child sees no end of file.
  document_read.reset();

  const std::string status_file = "/proc/" + std::to_string(child->pid()) + "/status";
  std::string status;
  // Polls up to 500 × 10 ms (5 s) until the status shows seccomp mode 2, a filter being in force.
  for (int i = 0; i < 500 && status.find("Seccomp:\t2") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    status = testing_support::read_file(status_file);
  }
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
  std::string cmdline = testing_support::read_file("/proc/" + std::to_string(child->pid()) + "/cmdline");
  // The length 24 is given explicitly because the literal holds NULs: 1 + 13 + 1 + 3 + 1 + 4 + 1
  // bytes.
  EXPECT_EQ(cmdline, testing_support::brevanto_binary() + std::string("\0read-document\0pdf\0text\0", 24));

  // Sends the whole brief, then closes the write end, so the child reads to end of file and
  // answers.
  ASSERT_TRUE(posix::write_all(document_write.get(), testing_support::read_file(kFixtures / "brief.pdf")));
  document_write.reset();
  auto outcome = child->finish(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->end, base::ChildEnd::exited);
  EXPECT_EQ(outcome->code, 0) << outcome->err;
  EXPECT_NE(outcome->out.find("Second page"), std::string::npos);
  EXPECT_TRUE(outcome->out.ends_with(rag::encode_record(rag::RecordKind::end, {})));
}

TEST_F(ReaderTest, AReaderThatCannotStartIsReported) {
  const std::string brief = (kFixtures / "brief.pdf").string();
  // A launch with only a program path; a missing program surfaces as execve's ENOENT inside the
  // sentence.
  auto missing = rag::extract_text({(dir_ / "no-such-program").string()}, brief);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "PDF parse error: the PDF reader could not be started: execve(" +
                                 (dir_ / "no-such-program").string() + "): No such file or directory (os error 2)");

  // The PDF itself used as the program: it exists but cannot be executed, so execve fails with
  // EACCES.
  auto not_program = rag::extract_text({brief}, brief);  // not executable
  ASSERT_FALSE(not_program.has_value());
  EXPECT_EQ(not_program.error(),
            "PDF parse error: the PDF reader could not be started: execve(" + brief + "): Permission denied (os error 13)");

  // A default launch with no program at all gets its own sentence instead of an execve error.
  auto unset = rag::extract_text({}, brief);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error(), "PDF parse error: the PDF reader is not set up in this program");
  expect_brief_still_reads("a reader that could not start");
}

TEST_F(ReaderTest, EncryptedMissingAndOddFilesKeepASentence) {
  auto locked = rag::extract_text(real(), (kFixtures / "locked.pdf").string());
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "PDF parse error: the document is encrypted and needs a password");
  const std::string missing = (dir_ / "missing.pdf").string();
  auto gone_file = rag::extract_text(real(), missing);
  ASSERT_FALSE(gone_file.has_value());
  // A missing document is reported as the failed open of its path, in the same PDF parse error
  // form.
  EXPECT_EQ(gone_file.error(), "PDF parse error: open(" + missing + "): No such file or directory (os error 2)");
}

// The hidden door itself, as the parent starts it.
TEST(ReaderDoor, ExitStatusAndRecordsCarryTheResult) {
  const std::string program = testing_support::brevanto_binary();
  // Opens the document and hands it to the child at kDocumentFd, captures both streams, and allows
  // 60 s. On a failed start, value_or gives an empty outcome, so the checks below still run and
  // fail visibly.
  auto run = [&](const std::string& document, std::vector<std::string> request) {
    base::ChildSpec spec;
    spec.argv = {program, std::string(rag::kReaderDoor)};
    spec.argv.insert(spec.argv.end(), request.begin(), request.end());
    auto opened = posix::open(document, O_RDONLY);
    EXPECT_TRUE(opened) << opened.error().text;
    if (opened) spec.hand = {{opened->get(), rag::kDocumentFd}};
    spec.out = base::Output::capture;
    spec.err = base::Output::capture;
    auto outcome = base::run(spec, 60s);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome.value_or(base::ChildOutcome{});
  };
  using rag::RecordKind;
  const auto locked = run((kFixtures / "locked.pdf").string(), {"pdf", "text"});
  // An encrypted PDF ends with the "described" exit code. Its only output is one failure record
  // carrying the sentence, with no end record.
  EXPECT_EQ(locked.code, rag::kReaderExitDescribed);
  EXPECT_EQ(locked.out, rag::encode_record(RecordKind::failure, "the document is encrypted and needs a password"));

  const auto word = run((kFixtures / "brief.docx").string(), {"docx", "text"});
  EXPECT_EQ(word.code, 0) << word.err;
  // A Word document's answer opens with a text record, not page records.
  EXPECT_TRUE(word.out.starts_with(std::string(1, static_cast<char>(RecordKind::text))));
  EXPECT_TRUE(word.out.ends_with(rag::encode_record(RecordKind::end, {})));

  // No request, a format without a mode, an unknown format, and an unknown mode: each exits with
  // the usage code, prints nothing on stdout, and puts usage on stderr.
  for (const auto& request : std::vector<std::vector<std::string>>{{}, {"pdf"}, {"doc", "text"}, {"pdf", "image"}}) {
    const auto usage = run((kFixtures / "brief.pdf").string(), request);
    EXPECT_EQ(usage.code, rag::kReaderExitUsage);
    EXPECT_EQ(usage.out, "");
    EXPECT_TRUE(usage.err.starts_with("usage: brevanto read-document")) << usage.err;
  }
}

}  // namespace

namespace {

// Two pages of numbered clauses; the passage runs from the foot of page 1
// onto page 2.
std::vector<testing_support::PdfPage> two_pages() {
  // Clause 2 starts at the foot of page 1 and ends at the top of page 2, so a passage spans both
  // pages.
  return {{{"Terms of Sale", "1. Price. The price is fixed for one year.", "2. Delivery. Seller delivers the goods"}},
          {{"within thirty days of the order (at its cost).", "3. Risk. Risk passes on delivery."}}};
}

// Reuses ReaderTest's temporary folder and helpers for page drawing.
class DrawPageTest : public ReaderTest {};

// At scale 1.5, a 612 × 792 pt page becomes 918 × 1188 pixels, and the PNG's own header must
// agree.
TEST_F(DrawPageTest, APageIsDrawnWithItsTextAndWordBoxes) {
  const std::string path = file("sale.pdf", testing_support::make_pdf(two_pages()));
  auto pages = rag::read_document(real(), path, rag::DocumentFormat::pdf);
  ASSERT_TRUE(pages) << pages.error();
  for (int number : {1, 2}) {
    auto drawn = rag::draw_page(real(), path, number, 1.5);
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_EQ(drawn->page_count, 2);
    EXPECT_EQ(drawn->width, 612);
    EXPECT_EQ(drawn->height, 792);
    EXPECT_EQ(drawn->pixel_width, 918);
    EXPECT_EQ(drawn->pixel_height, 1188);
    EXPECT_EQ(rag::png_size(drawn->png), std::pair(918, 1188));
    // The same text as reading the document gives for that page.
    EXPECT_EQ(drawn->text, (*pages)[number - 1]);
    std::string words;
    for (const auto& w : drawn->words) words += (words.empty() ? "" : " ") + w.text;
    // Word boxes joined with single spaces must equal the page's normalized text, so the boxes
    // cover every word in order.
    EXPECT_EQ(words, rag::normalize_ws(drawn->text));
  }
  // The first word of page 1 stands where its line was drawn: 72 pt in, its
  // baseline 72 pt below the top.
  auto first = rag::draw_page(real(), path, 1, 1);
  ASSERT_TRUE(first);
  const rag::WordBox& terms = first->words.at(0);
  EXPECT_EQ(terms.text, "Terms");
  EXPECT_NEAR(terms.x, 72, 1);
  EXPECT_LT(terms.y, 72);
  EXPECT_NEAR(terms.y + terms.h, 72, 4);
}

TEST_F(DrawPageTest, APassageOverTwoPagesIsFoundOnTheBoxesOfBoth) {
  const std::string path = file("sale.pdf", testing_support::make_pdf(two_pages()));
  const std::string passage = "2. Delivery. Seller delivers the goods within thirty days of the order (at its cost).";
  const std::vector<std::vector<std::string>> expected{
      {"2.", "Delivery.", "Seller", "delivers", "the", "goods"},
      {"within", "thirty", "days", "of", "the", "order", "(at", "its", "cost)."}};
  for (int number : {1, 2}) {
    auto drawn = rag::draw_page(real(), path, number, 2);
    ASSERT_TRUE(drawn) << drawn.error();
    // Picks the part of the passage that falls on this page, for a passage running over pages 1
    // and 2.
    const auto part = rag::passage_part({1, 2}, number);
    const auto boxes = rag::passage_boxes(drawn->text, drawn->words, passage, part);
    ASSERT_TRUE(boxes) << "page " << number;
    std::vector<std::string> found;
    for (std::size_t i : *boxes) found.push_back(drawn->words[i].text);
    // Poppler may cut "order (at" at the parenthesis; the characters are what count.
    std::string joined, wanted;
    for (const auto& w : found) joined += w;
    for (const auto& w : expected[number - 1]) wanted += w;
    EXPECT_EQ(joined, wanted) << "page " << number;
    // One highlight over the passage's line, in the drawn image's pixels.
    const auto rects = rag::highlight_rects(drawn->words, *boxes, drawn->pixel_width / drawn->width,
                                            drawn->pixel_height / drawn->height);
    ASSERT_EQ(rects.size(), 1u) << "page " << number;
    const rag::WordBox& head = drawn->words[boxes->front()];
    EXPECT_NEAR(rects[0].x, head.x * 2, 1);
    EXPECT_NEAR(rects[0].y, head.y * 2, 1);
  }
}

TEST_F(DrawPageTest, TurnedPagesAndAbsurdSizesAndCounts) {
  // A page turned a quarter is shown landscape.
  std::vector<testing_support::PdfPage> turned{{{"Sideways"}, 612, 792, 90}};
  auto landscape = rag::draw_page(real(), file("turned.pdf", testing_support::make_pdf(turned)), 1, 1);
  ASSERT_TRUE(landscape) << landscape.error();
  EXPECT_EQ(std::pair(landscape->width, landscape->height), std::pair(792.0, 612.0));
  EXPECT_EQ(std::pair(landscape->pixel_width, landscape->pixel_height), std::pair(792, 612));
  const rag::WordBox& word = landscape->words.at(0);
  EXPECT_TRUE(word.x >= 0 && word.x + word.w <= 792 && word.y >= 0 && word.y + word.h <= 612);

  // A page of 20,000 points square is drawn no larger than the pixel budget.
  std::vector<testing_support::PdfPage> huge{{{"Vast"}, 20000, 20000, 0}};
  // At scale 4, this page would be 80000 pixels a side. The drawing must shrink it within
  // kMaxPagePixels and kMaxPageSide, yet stay at least 4000 pixels wide and square.
  auto big = rag::draw_page(real(), file("huge.pdf", testing_support::make_pdf(huge)), 1, 4);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->width, 20000);
  EXPECT_LE(double(big->pixel_width) * big->pixel_height, rag::kMaxPagePixels);
  EXPECT_LE(big->pixel_width, rag::kMaxPageSide);
  EXPECT_GE(big->pixel_width, 4000);
  EXPECT_EQ(big->pixel_width, big->pixel_height);

  // A hundred thousand pages: the last one is drawn, the next does not exist.
  const std::string long_path = file("long.pdf", testing_support::make_long_pdf(100'000, 100'000));
  auto last = rag::draw_page(real(), long_path, 100'000, 1);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->page_count, 100'000);
  EXPECT_EQ(rag::normalize_ws(last->text), "The same page again.");
  // One past the last page is refused with a sentence that gives the real count.
  auto past = rag::draw_page(real(), long_path, 100'001, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "This document has no page 100001 \u2014 it has 100000 pages.");

  // A page tree that claims a hundred thousand pages and holds one: poppler
  // either finds the one page or, seeing more pages claimed than the file has
  // objects, counts none. Either way every request ends with a sentence.
  const std::string liar = file("liar.pdf", testing_support::make_long_pdf(100'000, 1));
  // Page 1 may be drawn, but page 50000 must fail with one of the two sentences.
  for (int page : {1, 50'000}) {
    auto drawn = rag::draw_page(real(), liar, page, 1);
    if (drawn) {
      EXPECT_EQ(page, 1);
      continue;
    }
    const std::string n = std::to_string(page);
    EXPECT_TRUE(drawn.error().starts_with("This document has no page " + n + " \u2014 it has ") ||
                drawn.error().starts_with("PDF parse error: page " + n + " "))
        << drawn.error();
  }
  expect_brief_still_reads("absurd pages");
}

TEST_F(DrawPageTest, TheReaderRefusesPageRequestsOutsideItsRange) {
  const std::string brief = (kFixtures / "brief.pdf").string();
  // Covers page 0, scales of 0.2, 4.5 and nan, a page that is no number, a missing scale, and a
  // page request for a Word document. Each must end with the usage exit code.
  for (const auto& request : std::vector<std::vector<std::string>>{
           {"pdf", "page", "0", "1"}, {"pdf", "page", "1", "0.2"}, {"pdf", "page", "1", "4.5"},
           {"pdf", "page", "1", "nan"}, {"pdf", "page", "x", "1"}, {"pdf", "page", "1"}, {"docx", "page", "1", "1"}}) {
    base::ChildSpec spec;
    spec.argv = {testing_support::brevanto_binary(), std::string(rag::kReaderDoor)};
    spec.argv.insert(spec.argv.end(), request.begin(), request.end());
    auto opened = posix::open(brief, O_RDONLY);
    ASSERT_TRUE(opened);
    spec.hand = {{opened->get(), rag::kDocumentFd}};
    spec.out = base::Output::capture;
    spec.err = base::Output::capture;
    auto outcome = base::run(spec, 60s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, rag::kReaderExitUsage) << testing::PrintToString(request);
  }
  // A page that is not a PDF's is described like any unreadable PDF.
  auto not_pdf = rag::draw_page(real(), file("notes.pdf", "plain words, not a PDF"), 1, 1);
  ASSERT_FALSE(not_pdf);
  EXPECT_TRUE(not_pdf.error().starts_with("PDF parse error: ")) << not_pdf.error();
}

}  // namespace
