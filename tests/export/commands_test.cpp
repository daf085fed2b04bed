// The commands "export_matter_pdf", "set_logo" and "reset_logo" against a
// real application state: the encrypted database in a temporary folder, real
// files, the report read back with poppler-utils.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "app/commands.hpp"
#include "db/db.hpp"
#include "export/pdf_probe.hpp"
#include "secrets/secrets.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using testing_support::read_file;
using testing_support::TempDir;

constexpr const char* kNotAnImage =
    "That file doesn't look like a supported image (PNG or JPEG). Try a different file.";

// Creates or truncates the file and writes the bytes in binary mode. The stream is a temporary, so
// it is flushed and closed at the end of the statement, before the next line reads or replaces the
// file. A file that cannot be opened is not reported here.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each test gets fresh temporary folders and a fresh application state. data_ holds the database
// and logo.bin; files_ holds what the tests export or offer as logos. One matter is created up
// front, and its id is kept for the commands.
class ExportCommands : public ::testing::Test {
 protected:
  // An ASSERT inside SetUp stops the test before its body runs when setup or the matter's creation
  // fails.
  void SetUp() override {
    ASSERT_TRUE(app::setup(state_, testing_support::test_environment(data_.path(), keychain_)));
    auto conn = state_.db()->lock();
    auto matter = db::create_matter(**conn, "Smith v. Jones");
    ASSERT_TRUE(matter);
    matter_id_ = matter->id;
  }

  using Handler = base::Result<Json> (*)(app::Context&, const app::Args&);
  // Builds the same Context a command receives, with an event sink that drops every event, and
  // passes the JSON arguments under the command's name. The handler's Result comes back unchanged,
  // so tests can check either the value or the exact error text.
  base::Result<Json> call(Handler handler, const char* name, const Json& args) {
    app::EventSink sink{[](std::string_view, const Json&) {}};
    app::Context ctx{state_, sink};
    app::Args a(args, name);
    return handler(ctx, a);
  }
  // The two arguments the export command reads. destPath is sent as the path's string form.
  base::Result<Json> export_pdf(const std::string& matter_id, const fs::path& dest) {
    return call(app::commands::export_matter_pdf, "export_matter_pdf",
                {{"matterId", matter_id}, {"destPath", dest.string()}});
  }
  base::Result<Json> set_logo(const fs::path& path) {
    return call(app::commands::set_logo, "set_logo", {{"path", path.string()}});
  }
  // reset_logo takes no arguments, so an empty JSON object is passed.
  base::Result<Json> reset_logo() { return call(app::commands::reset_logo, "reset_logo", Json::object()); }

  // Messages are stored straight through db, not through a command, so each export starts from
  // known content. An ASSERT in a void helper returns from the helper only; the calling test
  // carries on, with the failure already recorded.
  void add_message(const std::string& role, const std::string& content, std::vector<db::Citation> citations = {}) {
    auto conn = state_.db()->lock();
    ASSERT_TRUE(db::add_message(**conn, matter_id_, role, content, citations));
  }
  // nullopt means the key is absent, which several tests check after a command that must not touch
  // the settings.
  std::optional<std::string> setting(const std::string& key) {
    auto conn = state_.db()->lock();
    return db::get_setting(**conn, key);
  }
  void set(const std::string& key, const std::string& value) {
    auto conn = state_.db()->lock();
    ASSERT_TRUE(db::set_setting(**conn, key, value));
  }
  // Reads at most 1000 audit entries and keeps those whose action is "conversation_exported". A
  // failed read is recorded through EXPECT and yields an empty list.
  std::vector<db::AuditEntry> exports() {
    auto conn = state_.db()->lock();
    std::vector<db::AuditEntry> out;
    auto all = db::list_audit(**conn, 1000);
    EXPECT_TRUE(all);
    for (auto& e : all.value_or(std::vector<db::AuditEntry>{})) {
      if (e.action == "conversation_exported") out.push_back(e);
    }
    return out;
  }
  // The file the logo commands store the chosen image in. Tests read it, delete it, or put a
  // folder in its place to steer the commands.
  fs::path logo_bin() const { return data_.path() / "logo.bin"; }

  // Members are built in declaration order and destroyed in reverse. state_ is therefore torn down
  // before the keychain and temporary folders it was set up against.
  secrets::MemoryKeychain keychain_;
  TempDir data_;
  TempDir files_;
  app::AppState state_;
  std::string matter_id_;
};

TEST_F(ExportCommands, ExportWritesTheConversationAndRecordsIt) {
  add_message("user", "What is the notice period?");
  // The second and third citation fields make the source heading and the fourth its snippet, as
  // the expected text shows. The snippet's typographic apostrophe comes out as a plain one in the
  // report.
  add_message("assistant", "Ninety days.", {{"doc-1", "MSA.pdf", "excerpt 3", "ninety (90) days\u2019 notice"}});
  const fs::path dest = files_ / "Smith v. Jones";  // no extension is added

  auto r = export_pdf(matter_id_, dest);
  ASSERT_TRUE(r) << r.error();
  // A successful export returns JSON null as its value.
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(fs::exists(dest));
  // The first entry of files_ is dest itself: the report is written to exactly the given name.
  EXPECT_EQ(fs::directory_iterator(files_.path())->path(), dest);

  pdf_probe::Pdf pdf(dest);
  const std::string text = pdf.text();
  // "You" labels the user's message. The citation yields the "SOURCES" heading, its numbered
  // heading and its snippet.
  for (const char* expected : {"Smith v. Jones", "You", "What is the notice period?", "Brevanto", "Ninety days.",
                               "SOURCES", "[1] - MSA.pdf - excerpt 3", "ninety (90) days' notice"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(pdf.info()["Title"], "Smith v. Jones");

  // Exactly one audit entry per successful export: destination "local", no model, and the matter's
  // name as detail.
  const auto entries = exports();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].matter_id, matter_id_);
  EXPECT_EQ(entries[0].destination, "local");
  EXPECT_EQ(entries[0].model, std::nullopt);
  EXPECT_EQ(entries[0].detail, "Smith v. Jones");
}

TEST_F(ExportCommands, ExportReplacesAnExistingFile) {
  const fs::path dest = files_ / "report.pdf";
  write(dest, std::string(500000, 'z'));  // longer than the report: no old tail may remain
  // Mode 0644 on the old file, so the test can see that group and other read bits are not carried
  // over to the report.
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(export_pdf(matter_id_, dest));
  // A report is the lawyer's alone, whatever the file it replaced allowed.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Only the report remains in the folder; no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(files_.path()), fs::directory_iterator()), 1);
  const std::string bytes = read_file(dest);
  EXPECT_TRUE(bytes.starts_with("%PDF-"));
  EXPECT_EQ(bytes.find("zzzz"), std::string::npos);
  // This test adds no messages, so the report ends with the empty-conversation notice.
  EXPECT_EQ(pdf_probe::Pdf(dest).lines().back(), "No conversation yet.");
}

// A report whose writing fails part way (here every file may grow to 256
// bytes only, as a full disk would stop it) leaves the earlier file whole.
TEST_F(ExportCommands, AReportThatCannotBeWrittenWholeLeavesTheEarlierFile) {
  const fs::path dest = files_ / "report.pdf";
  const std::string earlier(500000, 'z');
  write(dest, earlier);
  // The current limits are kept so the same values can be restored after the export.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Only the soft limit is lowered, to 256 bytes, far below the size of any report, so the write
  // fails part way.
  small.rlim_cur = 256;
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the test
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = export_pdf(matter_id_, dest);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, handler);
  ASSERT_FALSE(r);
  // The earlier 500000-byte file is still there, byte for byte, and nothing was audited for the
  // failed export.
  EXPECT_EQ(read_file(dest), earlier) << "the earlier report was cut";
  EXPECT_EQ(std::distance(fs::directory_iterator(files_.path()), fs::directory_iterator()), 1) << "a part was left beside it";
  EXPECT_TRUE(exports().empty());
}

TEST_F(ExportCommands, MissingMatterFailsAndWritesNothing) {
  const fs::path dest = files_ / "report.pdf";
  // An id in the usual form that no matter in this database has.
  auto r = export_pdf("00000000-0000-4000-8000-000000000000", dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That matter no longer exists.");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(exports().empty());
}

// Each destination fails when the report is opened: a missing parent folder, a folder itself, and
// a regular file used as a folder. The error carries the operating system's text and number after
// a fixed prefix.
TEST_F(ExportCommands, UnwritablePathFailsWithTheSystemTextAndNoAuditEntry) {
  write(files_ / "a-file", "x");
  const struct {
    fs::path dest;
    std::string error;
  } cases[] = {
      {files_ / "no-such-folder" / "report.pdf", "Could not write PDF: No such file or directory (os error 2)"},
      {files_.path(), "Could not write PDF: Is a directory (os error 21)"},
      {files_ / "a-file" / "report.pdf", "Could not write PDF: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = export_pdf(matter_id_, c.dest);
    ASSERT_FALSE(r) << c.dest;
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the failed exports is audited.
  EXPECT_TRUE(exports().empty());
}

TEST_F(ExportCommands, ArgumentsAreChecked) {
  // destPath is left out; the error text must name the missing argument.
  auto r = call(app::commands::export_matter_pdf, "export_matter_pdf", {{"matterId", matter_id_}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("destPath"), std::string::npos) << r.error();
  EXPECT_TRUE(exports().empty());
}

// The logo is drawn only when the has_logo setting is the exact text "true". Different case, "1",
// a trailing space or an absent key all give a report without it, even though logo.bin holds a
// valid PNG.
TEST_F(ExportCommands, ReportCarriesTheLogoOnlyWhenHasLogoIsExactlyTrue) {
  write(logo_bin(), pdf_probe::png(400, 100, 3, 200, 30, 30));
  const struct {
    std::optional<std::string> has_logo;
    bool logo;
  } cases[] = {{"true", true}, {std::nullopt, false}, {"TRUE", false}, {"1", false}, {"true ", false}};
  for (const auto& c : cases) {
    {
      auto conn = state_.db()->lock();
      // The nullopt case deletes the key, so absence is tested, not an empty value.
      if (c.has_logo) ASSERT_TRUE(db::set_setting(**conn, "has_logo", *c.has_logo));
      else ASSERT_TRUE(db::delete_setting(**conn, "has_logo"));
    }
    // The same destination each round; each export replaces the previous report.
    const fs::path dest = files_ / "report.pdf";
    ASSERT_TRUE(export_pdf(matter_id_, dest));
    pdf_probe::Pdf pdf(dest);
    EXPECT_EQ(pdf.images().size(), c.logo ? 1u : 0u) << c.has_logo.value_or("(absent)");
    // The title's baseline with a logo is 237.4 mm: the logo's top at 259.4 mm, less its 16 mm
    // height, less a 6 mm gap. Without a logo the baseline stays at 259.4 mm.
    EXPECT_NEAR(pdf.text_lines()[0].baseline_mm, c.logo ? 237.4 : 259.4, 0.05);
  }
}

TEST_F(ExportCommands, MissingOrBrokenLogoFileGivesAReportWithoutLogo) {
  set("has_logo", "true");
  const fs::path dest = files_ / "report.pdf";
  ASSERT_TRUE(export_pdf(matter_id_, dest));  // no logo.bin at all
  EXPECT_TRUE(pdf_probe::Pdf(dest).images().empty());

  write(logo_bin(), "not an image");
  ASSERT_TRUE(export_pdf(matter_id_, dest));
  EXPECT_TRUE(pdf_probe::Pdf(dest).images().empty());
  EXPECT_EQ(exports().size(), 2u);
}

TEST_F(ExportCommands, SetLogoStoresTheBytesAndTheName) {
  set("logo_reset_at", "2026-01-01T00:00:00+00:00");
  const std::string png = pdf_probe::png(400, 100, 3, 200, 30, 30);
  write(files_ / "firm-logo.png", png);

  auto r = set_logo(files_ / "firm-logo.png");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(logo_bin()), png);
  EXPECT_EQ(setting("has_logo"), "true");
  EXPECT_EQ(setting("logo_filename"), "firm-logo.png");
  EXPECT_EQ(setting("logo_reset_at"), std::nullopt);
  // The result is the settings record in camelCase keys, with logoResetAt null once set_logo has
  // cleared it.
  EXPECT_EQ((*r)["hasLogo"], true);
  EXPECT_EQ((*r)["logoFilename"], "firm-logo.png");
  EXPECT_TRUE((*r)["logoResetAt"].is_null());
  EXPECT_TRUE(r->contains("ollamaUrl"));  // the whole settings record

  // The report now carries it.
  ASSERT_TRUE(export_pdf(matter_id_, files_ / "report.pdf"));
  EXPECT_EQ(pdf_probe::Pdf(files_ / "report.pdf").images().size(), 1u);
}

// A second set_logo overwrites logo.bin and the stored name. The JPEG's 400×100 pixels reach the
// report as they were.
TEST_F(ExportCommands, SetLogoAgainReplacesFileAndName_JpegAccepted) {
  write(files_ / "first.png", pdf_probe::png(40, 10, 3, 200, 30, 30));
  const std::string jpeg = pdf_probe::jpeg(400, 100, 30, 30, 200);
  write(files_ / "second.jpg", jpeg);
  ASSERT_TRUE(set_logo(files_ / "first.png"));
  auto r = set_logo(files_ / "second.jpg");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(logo_bin()), jpeg);
  EXPECT_EQ(setting("logo_filename"), "second.jpg");

  ASSERT_TRUE(export_pdf(matter_id_, files_ / "report.pdf"));
  const auto images = pdf_probe::Pdf(files_ / "report.pdf").images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 400);
  EXPECT_EQ(images[0].height, 100);
}

TEST_F(ExportCommands, SetLogoRefusesWhatIsNotAnImageAndKeepsTheEarlierLogo) {
  const std::string png = pdf_probe::png(40, 10, 3, 200, 30, 30);
  write(files_ / "firm.png", png);
  ASSERT_TRUE(set_logo(files_ / "firm.png"));
  write(files_ / "notes.png", "These are meeting notes, not a picture.\n");
  write(files_ / "empty.png", "");
  // The explicit length of 13 keeps the zero bytes; a std::string built from a bare char pointer
  // would stop at the first one.
  write(files_ / "anim.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13));
  // The first half of a valid PNG, which must be refused like the others.
  write(files_ / "cut.png", png.substr(0, png.size() / 2));

  // Four different rejects all give the same message. The logo set before them stays: its bytes,
  // its name and the flag.
  for (const char* name : {"notes.png", "empty.png", "anim.gif", "cut.png"}) {
    auto r = set_logo(files_ / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), kNotAnImage);
  }
  EXPECT_EQ(read_file(logo_bin()), png);
  EXPECT_EQ(setting("logo_filename"), "firm.png");
  EXPECT_EQ(setting("has_logo"), "true");
}

// Reading the chosen file fails before anything is saved, so logo.bin never appears and has_logo
// stays absent.
TEST_F(ExportCommands, SetLogoReadFailuresCarryTheSystemText) {
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {files_ / "missing.png", "Could not read that file: No such file or directory (os error 2)"},
      {files_.path(), "Could not read that file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = set_logo(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(logo_bin()));
  EXPECT_EQ(setting("has_logo"), std::nullopt);
}

TEST_F(ExportCommands, SetLogoThatCannotBeSavedLeavesTheSettings) {
  // A folder named logo.bin makes the save step fail after the image was read and accepted.
  fs::create_directory(logo_bin());  // something that is not a file is in the way
  write(files_ / "firm.png", pdf_probe::png(40, 10, 3, 200, 30, 30));
  auto r = set_logo(files_ / "firm.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not save the logo: Is a directory (os error 21)");
  EXPECT_EQ(setting("has_logo"), std::nullopt);
  EXPECT_EQ(setting("logo_filename"), std::nullopt);
}

// The stored name is the path's last component as text. An invalid UTF-8 byte becomes U+FFFD, and
// a "." component earlier in the path does not change the result.
TEST_F(ExportCommands, LogoFilenameIsTheLastComponentAsText) {
  const std::string png = pdf_probe::png(4, 4, 3, 200, 30, 30);
  const std::string odd = std::string("caf\xe9-logo.png");  // Latin-1 byte: not UTF-8
  write(files_ / odd, png);
  ASSERT_TRUE(set_logo(files_ / odd));
  EXPECT_EQ(setting("logo_filename"), "caf\uFFFD-logo.png");
  fs::create_directory(files_ / "dir");
  write(files_ / "dir" / "logo.png", png);
  // A plain string is passed here and converted to a path at the call.
  ASSERT_TRUE(set_logo((files_ / "dir" / "." / "logo.png").string()));
  EXPECT_EQ(setting("logo_filename"), "logo.png");
}

// reset_logo removes logo.bin, has_logo and logo_filename, and stores a UTC stamp (ending
// "+00:00") that it also returns. Repeating it is not an error and stamps again.
TEST_F(ExportCommands, ResetTwiceSucceedsAndStampsEachTime) {
  write(files_ / "firm.png", pdf_probe::png(40, 10, 3, 200, 30, 30));
  ASSERT_TRUE(set_logo(files_ / "firm.png"));

  auto first = reset_logo();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(fs::exists(logo_bin()));
  EXPECT_EQ(setting("has_logo"), std::nullopt);
  EXPECT_EQ(setting("logo_filename"), std::nullopt);
  EXPECT_EQ((*first)["hasLogo"], false);
  EXPECT_TRUE((*first)["logoFilename"].is_null());
  const std::string stamp1 = (*first)["logoResetAt"].get<std::string>();
  EXPECT_TRUE(stamp1.ends_with("+00:00")) << stamp1;
  EXPECT_EQ(setting("logo_reset_at"), stamp1);

  // The pause lets the second stamp differ from the first; the stamps are then compared as text.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = reset_logo();  // no logo.bin any more: not an error
  ASSERT_TRUE(second) << second.error();
  const std::string stamp2 = (*second)["logoResetAt"].get<std::string>();
  EXPECT_GT(stamp2, stamp1);
  EXPECT_EQ(setting("logo_reset_at"), stamp2);
}

// After a reset, the report has no logo even when logo.bin is still there. A folder with content
// stays when the reset deletes logo.bin, yet reset_logo still succeeds.
TEST_F(ExportCommands, AfterResetTheReportHasNoLogoEvenIfTheFileStayed) {
  write(files_ / "firm.png", pdf_probe::png(40, 10, 3, 200, 30, 30));
  ASSERT_TRUE(set_logo(files_ / "firm.png"));
  // Make the deletion fail: replace logo.bin with a folder that has content.
  fs::remove(logo_bin());
  fs::create_directory(logo_bin());
  write(logo_bin() / "inside", "x");
  ASSERT_TRUE(reset_logo());
  EXPECT_TRUE(fs::exists(logo_bin()));
  // And a readable logo.bin put back by hand changes nothing either.
  fs::remove_all(logo_bin());
  write(logo_bin(), pdf_probe::png(40, 10, 3, 200, 30, 30));

  ASSERT_TRUE(export_pdf(matter_id_, files_ / "report.pdf"));
  EXPECT_TRUE(pdf_probe::Pdf(files_ / "report.pdf").images().empty());
}

}  // namespace
