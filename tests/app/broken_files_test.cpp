// The corpus of broken real-world files (tests/fixtures/broken, made by its
// make.py) through import, re-index and the document view, with the router on
// a real encrypted database and the stand-in engine on loopback. Every file
// either indexes with the words it carries or fails with its exact sentence,
// and none of them takes the program down.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "db/db.hpp"
#include "rag/chunk.hpp"
#include "rag/reader.hpp"
#include "rag/text.hpp"
#include "secrets/secrets.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;
using namespace std::string_literals;

const fs::path kCorpus = fs::path(BREVANTO_SOURCE_DIR) / "tests/fixtures/broken";

class BrokenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::setup(state_, testing_support::test_environment(dir_ / "app", keychain_)));
    router_ = std::make_unique<app::Router>(state_, app::EventSink{[](std::string_view, const Json&) {}});
    matter_ = (*call("create_matter", {{"name", "Broken files"}}))["id"];
    auto conn = state_.db()->lock();
    ASSERT_TRUE(db::set_setting(**conn, "ollama_url", engine_.url()));
  }
  base::Result<Json> call(std::string_view name, Json args) { return router_->call(name, std::move(args)); }

  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  app::AppState state_;
  std::unique_ptr<app::Router> router_;
  std::string matter_;
  StandInEngine engine_;
};

constexpr const char* kNotOnDisk = "The original file could not be found on disk \u2014 showing the indexed passages instead.";

TEST_F(BrokenFilesTest, EachFileIndexesOrFailsWithItsSentence) {
  // The two-page letter that every PDF and Word case starts from: 275 words.
  const std::string letter = rag::normalize_ws(read_file(kCorpus / "plain.txt"));
  ASSERT_EQ(letter.substr(0, 38), "Memorandum to the file concerning the ");
  const std::string cid_text =
      "Schriftsatz vom 3. März 2021 — § 823 BGB Kläger: Müller & Söhne GmbH; Beklagte: Žižek s.r.o. "
      "Δικηγόρος, адвокат, avocată: the parties’ “final” offer.";
  const std::string nul_text = "Exhibit\0A page\0\0one \0 of the bundle"s;

  struct Case {
    std::string file;
    int chunks;                         // at import, and again after a re-index that succeeds
    std::optional<std::string> text;    // the view's text when the file reads
    std::string reindex_error;          // when it does not
  };
  const std::vector<Case> cases{
      {"plain.pdf", 2, letter, ""},
      // Poppler rebuilds a cross-reference table whose offsets are wrong.
      {"xref-offsets-wrong.pdf", 2, letter, ""},
      // Without table and trailer, as after a download cut short, nothing is rebuilt.
      {"xref-missing.pdf", 0, std::nullopt, "PDF parse error: Couldn't read xref table"},
      {"truncated-mid-stream.pdf", 0, std::nullopt, "PDF parse error: Couldn't read xref table"},
      {"truncated-header.pdf", 0, std::nullopt, "PDF parse error: Couldn't read xref table"},
      // An empty user password opens without asking; a real one is never asked for.
      {"encrypted-empty-password.pdf", 2, letter, ""},
      {"encrypted-password.pdf", 0, std::nullopt, "PDF parse error: the document is encrypted and needs a password"},
      {"cid-font.pdf", 1, cid_text, ""},
      {"rotated.pdf", 2, letter, ""},
      {"empty.pdf", 0, std::nullopt, "PDF parse error: Document stream is empty"},
      {"invalid-utf8.txt", 0, std::nullopt, "stream did not contain valid UTF-8"},
      // NUL is valid UTF-8 and not white space: it stays inside its words.
      {"nul-bytes.txt", 1, nul_text, ""},
      {"plain.docx", 2, letter, ""},
      {"empty.docx", 0, std::nullopt, "invalid Zip archive: Not a zip archive"},
      {"docx-cut-in-local-header.docx", 0, std::nullopt, "invalid Zip archive: Not a zip archive"},
      {"docx-cut-in-middle.docx", 0, std::nullopt, "invalid Zip archive: Not a zip archive"},
      {"docx-cut-in-central-directory.docx", 0, std::nullopt, "invalid Zip archive: Not a zip archive"},
      {"docx-no-document-xml.docx", 0, std::nullopt, "specified file not found in archive"},
      {"docx-bad-crc.docx", 0, std::nullopt, "invalid Zip archive: Zlib error: data error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (kCorpus / c.file).string();
    auto docs = call("import_documents", {{"matterId", matter_}, {"paths", {path}}});
    ASSERT_TRUE(docs) << docs.error();
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ((*docs)[0]["name"], c.file);
    EXPECT_EQ((*docs)[0]["chunkCount"], c.chunks);
    const Json id = (*docs)[0]["id"];

    auto reindexed = call("reindex_document", {{"documentId", id}});
    auto view = call("get_document_view", {{"documentId", id}});
    ASSERT_TRUE(view) << view.error();
    if (c.text) {
      ASSERT_TRUE(reindexed) << reindexed.error();
      EXPECT_EQ((*reindexed)["chunkCount"], c.chunks);
      EXPECT_EQ((*view)["mode"], "full");
      EXPECT_EQ((*view)["fullText"], *c.text);
      // Stored whole, NUL bytes and all.
      std::vector<std::string> expected, stored;
      for (const auto& chunk : rag::chunk_text(*c.text)) expected.push_back(chunk.text);
      auto conn = state_.db()->lock();
      auto rows = db::get_document_chunks(**conn, id);
      ASSERT_TRUE(rows) << rows.error();
      for (const auto& row : *rows) stored.push_back(row.text);
      EXPECT_EQ(stored, expected);
    } else {
      ASSERT_FALSE(reindexed) << reindexed->dump();
      EXPECT_EQ(reindexed.error(), c.reindex_error);
      EXPECT_EQ((*view)["mode"], "chunks");
      EXPECT_EQ((*view)["chunks"], Json::array());
      EXPECT_EQ((*view)["note"], kNotOnDisk);
    }
  }
  // One import entry per file, and one re-index entry per file that read.
  const Json entries = *call("list_audit_log", Json::object());
  std::size_t imported = 0, reindexed = 0;
  for (const auto& e : entries) {
    imported += e["action"] == "documents_imported";
    reindexed += e["action"] == "document_reindexed";
  }
  EXPECT_EQ(imported, cases.size());
  EXPECT_EQ(reindexed, static_cast<std::size_t>(std::count_if(cases.begin(), cases.end(),
                                                              [](const Case& c) { return c.text.has_value(); })));
}

TEST_F(BrokenFilesTest, TheWholeCorpusInOneImportKeepsItsOrder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (entry.path().extension() != ".py") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  auto docs = call("import_documents", {{"matterId", matter_}, {"paths", paths}});
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), paths.size());
  std::string names;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ((*docs)[i]["path"], paths[i]);
    names += (i ? ", " : "") + fs::path(paths[i]).filename().string();
  }
  const Json entry = (*call("list_audit_log", Json::object()))[0];
  EXPECT_EQ(entry["action"], "documents_imported");
  EXPECT_EQ(entry["detail"], std::to_string(paths.size()) + " file(s): " + names);
}

}  // namespace
