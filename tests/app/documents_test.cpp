// Import, re-index, view and delete through the router, against the stand-in
// engine on loopback and real files.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "db/db.hpp"
#include "export/pdf_probe.hpp"
#include "secrets/secrets.hpp"
#include "rag/reader.hpp"
#include "rag/text.hpp"
#include "support/pdf.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;

// n words "w0 w1 ..." with `marker` in place of word `marker_at`.
std::string words(int n, int marker_at = -1, const std::string& marker = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // Every seventeenth word starts after a blank line instead of a space, so the text has
    // paragraph breaks: words(20) gives "w0 … w16", a blank line, then "w17 w18 w19".
    if (i) out += (i % 17 == 0) ? "\n\n" : " ";
    // The default marker_at of -1 never equals a loop index, so without it every word is "w" plus
    // its index.
    out += i == marker_at ? marker : "w" + std::to_string(i);
  }
  return out;
}

// Each test gets a fresh temporary directory, an in-memory keychain, a set-up app state, a router
// whose event sink drops every event, and one matter whose id the tests pass as matterId.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app's files live under dir_/"app"; a failed setup stops the test before the router is
    // built.
    ASSERT_TRUE(app::setup(state_, testing_support::test_environment(dir_ / "app", keychain_)));
    // One test replaces this router with one whose sink records import-progress events.
    router_ = std::make_unique<app::Router>(state_, app::EventSink{[](std::string_view, const Json&) {}});
    // Creating a matter here means every later import has somewhere to go; the seeded matter is
    // still listed after this one.
    matter_ = (*call("create_matter", {{"name", "Test matter"}}))["id"];
  }
  // Writes the ollama_url setting straight into the database, so the router's later calls use the
  // engine at url.
  void use_engine(const std::string& url) {
    // The connection stays locked only for this scope; holding it across a router call could block
    // that call's own database access.
    auto conn = state_.db()->lock();
    ASSERT_TRUE(db::set_setting(**conn, "ollama_url", url));
  }
  // Nothing answers on loopback port 9 in these tests, so import and re-index see the engine as
  // unreachable.
  void engine_down() { use_engine("http://127.0.0.1:9"); }
  base::Result<Json> call(std::string_view name, Json args) { return router_->call(name, std::move(args)); }
  std::string file(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // Binary mode keeps the bytes as given, which the invalid-UTF-8 case needs; an existing file
    // is truncated, which later tests use to change a file after its import.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // The log lists the newest entry first, so [0] is the most recent action.
  Json audit() { return *call("list_audit_log", Json::object()); }
  std::vector<std::int64_t> ordinals(const std::string& document_id) {
    auto conn = state_.db()->lock();
    std::vector<std::int64_t> out;
    // A failed chunk query reads as no chunks rather than an error; ordinals are 1-based and in
    // stored order.
    for (const auto& row : db::get_document_chunks(**conn, document_id).value_or(std::vector<db::ChunkRow>{})) {
      out.push_back(row.ordinal);
    }
    return out;
  }

  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  // state_ is declared before router_, so router_, which is built from it, is destroyed first.
  app::AppState state_;
  std::unique_ptr<app::Router> router_;
  std::string matter_;
};

TEST_F(DocumentsTest, ImportIndexesEachFileAndAuditsOnce) {
  StandInEngine engine;
  use_engine(engine.url());
  // Chunks hold 180 words and start every 150 words, so 400 words start chunks at 0, 150 and 300.
  const std::string a = file("a.txt", words(400));  // three chunks
  const std::string b = file("b.md", words(10));
  auto docs = call("import_documents", {{"matterId", matter_}, {"paths", {a, b}}});
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0]["name"], "a.txt");
  EXPECT_EQ((*docs)[0]["path"], a);
  EXPECT_EQ((*docs)[0]["chunkCount"], 3);
  EXPECT_EQ((*docs)[1]["chunkCount"], 1);
  // Listing returns the same documents, fields and order as the import did.
  EXPECT_EQ(*call("list_documents", {{"matterId", matter_}}), *docs);

  // One entry covers the whole batch, naming each file in path order.
  const Json entry = audit()[0];
  EXPECT_EQ(entry["action"], "documents_imported");
  EXPECT_EQ(entry["matterId"], matter_);
  // The entry records the embedding model because the engine was reachable; compare the null model
  // when it is down.
  EXPECT_EQ(entry["model"], "nomic-embed-text");
  EXPECT_EQ(entry["detail"], "2 file(s): a.txt, b.md");

  // An empty path list returns an empty array and leaves the log as it was.
  auto none = call("import_documents", {{"matterId", matter_}, {"paths", Json::array()}});
  EXPECT_EQ(*none, Json::array());
  EXPECT_EQ(audit().size(), 1u) << "an empty import writes no entry";
}

TEST_F(DocumentsTest, EngineDownImportsWithoutChunksThenReindexIndexes) {
  engine_down();
  const std::string a = file("brief.txt", words(200));
  auto docs = call("import_documents", {{"matterId", matter_}, {"paths", {a}}});
  ASSERT_TRUE(docs);
  // With the engine down the import still records the document, only with no chunks and no model
  // in its entry.
  EXPECT_EQ((*docs)[0]["chunkCount"], 0);
  EXPECT_EQ(audit()[0]["model"], nullptr);

  auto offline = call("reindex_document", {{"documentId", (*docs)[0]["id"]}});
  ASSERT_FALSE(offline);
  // A re-index, unlike an import, fails outright when the engine is unreachable.
  EXPECT_EQ(offline.error(), "Can't reach the local AI engine (Ollama). Start it, then re-index.");

  StandInEngine engine;
  use_engine(engine.url());
  auto doc = call("reindex_document", {{"documentId", (*docs)[0]["id"]}});
  ASSERT_TRUE(doc) << doc.error();
  // 200 words start chunks at 0 and 150, so there are two.
  EXPECT_EQ((*doc)["chunkCount"], 2);
  const Json entry = audit()[0];
  EXPECT_EQ(entry["action"], "document_reindexed");
  EXPECT_EQ(entry["model"], "nomic-embed-text");
  EXPECT_EQ(entry["detail"], "brief.txt (2 passage(s))");
}

TEST_F(DocumentsTest, UnreadableFilesImportSilentlyAndReindexSaysWhy) {
  StandInEngine engine;
  use_engine(engine.url());
  // A directory named with a .txt extension passes the type check but cannot be read as a file.
  fs::create_directories(dir_ / "folder.txt");
  struct Case {
    std::string path;
    std::string reindex_error;
  } cases[] = {
      {file("memo.doc", "old word format"), "Unsupported file type: .doc"},
      {file("empty.txt", ""), "No searchable text found in this file \u2014 it may be a scanned image or empty."},
      {file("blank.txt", " \n\t\u00a0"), "No searchable text found in this file \u2014 it may be a scanned image or empty."},
      {file("bad.txt", "caf\xe9"), "stream did not contain valid UTF-8"},
      {(dir_ / "vanished.txt").string(), "open(" + (dir_ / "vanished.txt").string() + "): No such file or directory (os error 2)"},
      {(dir_ / "folder.txt").string(), "read(" + (dir_ / "folder.txt").string() + "): Is a directory (os error 21)"},
  };
  // Each import succeeds with zero chunks whatever the reason; only the re-index reports the read
  // or extraction error text.
  for (const auto& c : cases) {
    auto docs = call("import_documents", {{"matterId", matter_}, {"paths", {c.path}}});
    ASSERT_TRUE(docs) << c.path << ": " << docs.error();
    EXPECT_EQ((*docs)[0]["chunkCount"], 0) << c.path;
    auto r = call("reindex_document", {{"documentId", (*docs)[0]["id"]}});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.reindex_error) << c.path;
  }
}

TEST_F(DocumentsTest, FailingFifthChunkIsSkippedOnImportAndFailsReindexKeepingThePassages) {
  // 1,000 words make 7 chunks; word 700 lies only in chunk 5 (words 600-779).
  StandInEngine engine({"--fail-embed-substring", "poisonword"});
  use_engine(engine.url());
  // Word 700 falls only in the chunk starting at word 600, the fifth of the seven starting at 0,
  // 150, …, 900.
  const std::string path = file("long.txt", words(1000, 700, "poisonword"));
  auto docs = call("import_documents", {{"matterId", matter_}, {"paths", {path}}});
  ASSERT_TRUE(docs);
  // The chunk whose embedding the engine refuses is dropped, and the other six are kept.
  EXPECT_EQ((*docs)[0]["chunkCount"], 6);

  const std::string id = (*docs)[0]["id"];
  EXPECT_EQ(ordinals(id), (std::vector<std::int64_t>{1, 2, 3, 4, 6, 7}));
  auto r = call("reindex_document", {{"documentId", id}});
  ASSERT_FALSE(r);
  // rfind at position 0 tests that the error starts with this text, since the engine's response
  // may follow it.
  EXPECT_EQ(r.error().rfind("Ollama embeddings HTTP 500 Internal Server Error", 0), 0u) << r.error();
  // The old chunks stay until a re-index succeeds, so ordinal 5 is still absent rather than all of
  // them being lost.
  EXPECT_EQ(ordinals(id), (std::vector<std::int64_t>{1, 2, 3, 4, 6, 7})) << "a failed re-index changes nothing";
}

TEST_F(DocumentsTest, RefusedInsertSkipsOnlyItsChunkOnImportAndFailsReindexKeepingThePassages) {
  // Chunks are written in runs, one transaction each; a run with a refused
  // insert must still keep its other chunks.
  StandInEngine engine;
  use_engine(engine.url());
  {
    auto conn = state_.db()->lock();
    // The LIKE needs a space on each side of the marker: word 700 is preceded by a space because
    // 700 % 17 is 3, not 0, and word 701 (701 % 17 is 4) follows after a space.
    ASSERT_TRUE((*conn)->exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.text LIKE '% poisonword %' "
                              "BEGIN SELECT RAISE(ABORT, 'disk refused the chunk'); END"));
  }
  const std::string path = file("long.txt", words(1000, 700, "poisonword"));
  auto docs = call("import_documents", {{"matterId", matter_}, {"paths", {path}}});
  ASSERT_TRUE(docs);
  // Only the refused chunk is missing; the others written in the same run survive, as the comment
  // above requires.
  EXPECT_EQ((*docs)[0]["chunkCount"], 6);
  const std::string id = (*docs)[0]["id"];
  EXPECT_EQ(ordinals(id), (std::vector<std::int64_t>{1, 2, 3, 4, 6, 7}));

  auto r = call("reindex_document", {{"documentId", id}});
  // A success maps to an empty string so the comparison fails with a readable value instead of
  // reading error() of a success.
  EXPECT_EQ(r ? "" : r.error(), "disk refused the chunk");
  EXPECT_EQ(ordinals(id), (std::vector<std::int64_t>{1, 2, 3, 4, 6, 7})) << "a failed re-index changes nothing";
}

TEST_F(DocumentsTest, DeletionsAreAllOrNothing) {
  // The last statement of each deletion is refused: nothing of the matter or
  // the document may be gone afterwards.
  StandInEngine engine;
  use_engine(engine.url());
  // Each case names the trigger that refuses the deletion's last statement and the command that
  // runs it, with by_document choosing documentId over matterId.
  struct Case {
    const char* trigger;
    const char* command;
    bool by_document;
  } cases[] = {
      {"BEFORE DELETE ON matters", "delete_matter", false},
      {"BEFORE DELETE ON documents", "delete_document", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A new matter per case keeps the counts independent of the fixture's matter and of the
    // previous case.
    const std::string matter = (*call("create_matter", {{"name", "Atomic"}}))["id"];
    const Json doc =
        (*call("import_documents", {{"matterId", matter}, {"paths", {file("a.txt", words(400))}}}))[0];
    // A local question adds messages to the matter, so the deletion has messages to keep or lose.
    ASSERT_TRUE(call("ask", {{"matterId", matter}, {"question", "w5?"}, {"useCloud", false}}));
    // Counts rows of table for this matter; chunks, messages and documents all carry a matter_id
    // column.
    auto count = [&](const std::string& table) {
      auto conn = state_.db()->lock();
      auto s = db::Statement::prepare(**conn, "SELECT COUNT(*) FROM " + table + " WHERE matter_id = ?1");
      s->bind(1, matter);
      EXPECT_TRUE(s->step().value_or(false));
      return s->integer(0);
    };
    const std::int64_t before[] = {count("chunks"), count("messages"), count("documents")};
    // 400 words give three chunks, as in the first import test.
    ASSERT_EQ(before[0], 3);
    {
      auto conn = state_.db()->lock();
      ASSERT_TRUE((*conn)->exec(std::string("CREATE TEMP TRIGGER refuse ") + c.trigger +
                                " BEGIN SELECT RAISE(ABORT, 'disk refused the deletion'); END"));
    }
    auto r = c.by_document ? call(c.command, {{"documentId", doc["id"]}}) : call(c.command, {{"matterId", matter}});
    // The trigger's own message comes back as the command's error.
    EXPECT_EQ(r ? "" : r.error(), "disk refused the deletion");
    EXPECT_EQ(count("chunks"), before[0]);
    EXPECT_EQ(count("messages"), before[1]);
    EXPECT_EQ(count("documents"), before[2]);
    auto conn = state_.db()->lock();
    // The trigger is dropped so the next case can create one with the same name.
    ASSERT_TRUE((*conn)->exec("DROP TRIGGER refuse"));
  }
}

TEST_F(DocumentsTest, ReindexOfMissingOrPathlessDocuments) {
  auto missing = call("reindex_document", {{"documentId", "nope"}});
  EXPECT_EQ(missing.error(), "That document no longer exists.");
  // The seeded matter lists last, and its first document has no stored path.
  const Json seeded = (*call("list_matters", Json::object())).back();
  const Json msa = (*call("list_documents", {{"matterId", seeded["id"]}}))[0];
  EXPECT_EQ(call("reindex_document", {{"documentId", msa["id"]}}).error(),
            "This document has no stored file on disk to re-index.");
}

TEST_F(DocumentsTest, DocumentNamesFromPaths) {
  // With the engine down the import only records the document, so paths that do not exist or are
  // directories still yield a name.
  engine_down();
  struct Case {
    // A trailing slash or "." gives the last directory name, ".." and "/" are kept whole, and the
    // invalid byte 0xE9 becomes U+FFFD.
    std::string path, name;
  } cases[] = {
      {"/tmp/x/Lease.pdf", "Lease.pdf"},
      {"/tmp/x/dir/", "dir"},
      {"/tmp/x/dir/.", "dir"},
      {"/tmp/x/..", "/tmp/x/.."},
      {"/", "/"},
      {"/tmp/caf\xe9.txt", "caf\uFFFD.txt"},
  };
  for (const auto& c : cases) {
    auto docs = call("import_documents", {{"matterId", matter_}, {"paths", {c.path}}});
    ASSERT_TRUE(docs) << c.path;
    EXPECT_EQ((*docs)[0]["name"], c.name) << c.path;
  }
}

TEST_F(DocumentsTest, ViewFindsSnippetInUtf16Units) {
  StandInEngine engine;
  use_engine(engine.url());
  const std::string path = file("contract.txt",
                                "\u00a7 12 \u2014 Term\n\nThe   tenant shall\npay rent monthly. \U0001F600 Then more.");
  const Json doc = (*call("import_documents", {{"matterId", matter_}, {"paths", {path}}}))[0];
  // Runs of spaces and line breaks collapse to single spaces in the full text the view returns.
  const std::string full = "\u00a7 12 \u2014 Term The tenant shall pay rent monthly. \U0001F600 Then more.";

  struct Case {
    Json snippet;
    Json offset, length, note;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr},
      // "§ 12 — Term " is 12 UTF-16 units: § and — count one each.
      {"tenant shall   pay\nrent\u2026", 16, 21, nullptr},
      {" \u00a7 12", 0, 4, nullptr},
      {"monthly. \U0001F600 Then", 38, 16, nullptr},
      {"\u2026", nullptr, nullptr,
       "This document may have changed since it was indexed \u2014 showing current content without a highlight."},
      {"Tenant", nullptr, nullptr,
       "This document may have changed since it was indexed \u2014 showing current content without a highlight."},
  };
  // Offsets and lengths count UTF-16 units, the trailing ellipsis is dropped, white space is
  // matched loosely, and the match is case-sensitive, so "Tenant" finds nothing.
  for (const auto& c : cases) {
    Json args = {{"documentId", doc["id"]}};
    // The first case sends no snippet, so there is no match and no note.
    if (!c.snippet.is_null()) args["snippet"] = c.snippet;
    auto view = call("get_document_view", args);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["mode"], "full");
    EXPECT_EQ((*view)["fullText"], full);
    EXPECT_EQ((*view)["chunks"], nullptr);
    // For the emoji case, 38 is 12 units of heading plus "The tenant shall pay rent " (26), and 16
    // is "monthly." (8), two spaces, the emoji's two surrogate units and "Then" (4).
    EXPECT_EQ((*view)["matchOffset"], c.offset) << c.snippet.dump();
    EXPECT_EQ((*view)["matchLen"], c.length) << c.snippet.dump();
    EXPECT_EQ((*view)["note"], c.note) << c.snippet.dump();
  }
}

// A long document is shown in part, around the cited passage when there is
// one; the text of a viewed file is kept while its size and time stay.
TEST_F(DocumentsTest, ViewIsCappedAndReusedWhileTheFileIsUnchanged) {
  engine_down();
  std::string text;
  while (text.size() < (6u << 20)) text += "Clause " + std::to_string(text.size()) + " applies. ";
  const std::string cited = "Clause " + std::to_string(5u << 20) + " marker";
  // The cited passage goes in at 5 MiB, past the 4 MiB the view shows from the start; "marker"
  // sets it apart from the numbered clauses.
  text.insert(5u << 20, cited + " ");
  const std::string path = file("long.txt", text);
  const Json doc = (*call("import_documents", {{"matterId", matter_}, {"paths", {path}}}))[0];

  auto first = call("get_document_view", {{"documentId", doc["id"]}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_LE((*first)["fullText"].get<std::string>().size(), 4u << 20);
  // The text has only single spaces, so its normalised form is the text itself and the shown part
  // is a prefix.
  EXPECT_TRUE(text.starts_with((*first)["fullText"].get<std::string>()));
  EXPECT_EQ((*first)["note"], "This document is too long to show whole \u2014 showing its first 4 MiB of text.");
  auto around = call("get_document_view", {{"documentId", doc["id"]}, {"snippet", cited}});
  ASSERT_TRUE(around) << around.error();
  const std::string shown = (*around)["fullText"];
  // The text is ASCII, so the UTF-16 offset and length can index the UTF-8 string directly.
  EXPECT_EQ(shown.substr((*around)["matchOffset"].get<std::size_t>(), cited.size()), cited);
  EXPECT_EQ((*around)["matchLen"], cited.size());
  EXPECT_EQ((*around)["note"], "This document is too long to show whole \u2014 showing the part around the cited passage.");

  // Same size and time: the text viewed before, without reading the file again.
  const std::string small = file("small.txt", "The original wording.");
  const Json small_doc = (*call("import_documents", {{"matterId", matter_}, {"paths", {small}}}))[0];
  EXPECT_EQ((*call("get_document_view", {{"documentId", small_doc["id"]}}))["fullText"], "The original wording.");
  const auto when = fs::last_write_time(small);
  // Both wordings are 21 bytes long, so the size does not change.
  file("small.txt", "A different  wording.");
  // Restoring the old time leaves size and time as before, so the earlier text is returned.
  fs::last_write_time(small, when);
  EXPECT_EQ((*call("get_document_view", {{"documentId", small_doc["id"]}}))["fullText"], "The original wording.");
  fs::last_write_time(small, when + std::chrono::seconds(1));
  // A time one second later makes the view read the file again, and the double space is normalised
  // away.
  EXPECT_EQ((*call("get_document_view", {{"documentId", small_doc["id"]}}))["fullText"], "A different wording.");
}

TEST_F(DocumentsTest, ViewFallsBackToStoredChunks) {
  StandInEngine engine;
  use_engine(engine.url());
  const std::string path = file("gone.txt", words(200));
  const Json doc = (*call("import_documents", {{"matterId", matter_}, {"paths", {path}}}))[0];
  // With the file gone the view falls back to the chunks stored at import.
  fs::remove(path);
  auto view = call("get_document_view", {{"documentId", doc["id"]}, {"snippet", "w1"}});
  ASSERT_TRUE(view);
  // Comparing the dump checks the key order as well as the null full text.
  EXPECT_TRUE(view->dump().starts_with(R"({"mode":"chunks","fullText":null,"chunks":[)")) << view->dump();
  ASSERT_EQ((*view)["chunks"].size(), 2u);
  EXPECT_EQ((*view)["chunks"][1]["ordinal"], 2);
  EXPECT_EQ((*view)["note"], "The original file could not be found on disk \u2014 showing the indexed passages instead.");

  const Json seeded = (*call("list_matters", Json::object())).back();
  const Json msa = (*call("list_documents", {{"matterId", seeded["id"]}}))[0];
  view = call("get_document_view", {{"documentId", msa["id"]}});
  // The seeded document has no path and no stored chunks, so the list is empty and the note
  // differs from the missing-file one.
  EXPECT_EQ((*view)["chunks"], Json::array());
  EXPECT_EQ((*view)["note"], "The original file isn't available for this document \u2014 showing the indexed passages instead.");
  EXPECT_EQ(call("get_document_view", {{"documentId", "nope"}}).error(), "That document no longer exists.");
}

// A PDF of two pages of numbered lines, 120 words a page: its first chunk
// runs from page 1 onto page 2, its second stands on page 2.
std::vector<PdfPage> numbered_pages(const std::string& word = "w") {
  // Word numbers run on across pages, so page 2 holds w120 to w239; the word prefix changes the
  // text without changing the layout.
  std::vector<PdfPage> pages(2);
  int n = 0;
  for (auto& page : pages) {
    for (int line = 0; line < 12; ++line) {
      std::string text;
      for (int i = 0; i < 10; ++i) text += (i ? " " : "") + word + std::to_string(n++);
      page.lines.push_back(text);
    }
  }
  return pages;
}

TEST_F(DocumentsTest, PdfChunksKeepTheirPagesAndTheirCitationsShowThem) {
  StandInEngine engine;
  use_engine(engine.url());
  const std::string path = file("terms.pdf", make_pdf(numbered_pages()));
  const Json doc = (*call("import_documents", {{"matterId", matter_}, {"paths", {path}}}))[0];
  // 240 words start chunks at 0 and 150: words 0-179 span pages 1 and 2, and words 150-239 lie on
  // page 2.
  ASSERT_EQ(doc["chunkCount"], 2);
  {
    auto conn = state_.db()->lock();
    auto rows = db::get_document_chunks(**conn, doc["id"]);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].pages, (db::PageSpan{1, 2}));
    EXPECT_EQ((*rows)[1].pages, (db::PageSpan{2, 2}));
  }
  // Text files have no pages.
  const Json txt = (*call("import_documents", {{"matterId", matter_}, {"paths", {file("t.txt", words(20))}}}))[0];
  // The matter then has three chunks in all, and each comes back as a citation.
  auto answer = call("ask", {{"matterId", matter_}, {"question", "w130 w131 w132"}, {"useCloud", false}});
  ASSERT_TRUE(answer) << answer.error();
  const Json citations = (*answer)["assistant"]["citations"];
  ASSERT_EQ(citations.size(), 3u);
  for (const Json& c : citations) {
    if (c["docId"] == txt["id"]) {
      EXPECT_EQ(c["pages"], nullptr);
    } else {
      // The PDF citations tell their chunks apart by locator: excerpt 1 spans pages 1-2, the other
      // only page 2.
      EXPECT_EQ(c["pages"], c["locator"] == "excerpt 1" ? Json::array({1, 2}) : Json::array({2, 2}));
    }
  }
  // The citations are stored with the message as returned.
  EXPECT_EQ((*call("list_messages", {{"matterId", matter_}})).back()["citations"], citations);

  // A re-index stores the same chunks with the same pages.
  ASSERT_TRUE(call("reindex_document", {{"documentId", doc["id"]}}));
  auto conn = state_.db()->lock();
  // The lock is taken only after the re-index call has returned.
  EXPECT_EQ(db::get_document_chunks(**conn, doc["id"])->at(0).pages, (db::PageSpan{1, 2}));
}

TEST_F(DocumentsTest, APageIsDrawnWithTheCitedPassageHighlighted) {
  StandInEngine engine;
  use_engine(engine.url());
  const std::string path = file("terms.pdf", make_pdf(numbered_pages()));
  const Json doc = (*call("import_documents", {{"matterId", matter_}, {"paths", {path}}}))[0];
  auto page = [&](int number, double scale, Json ordinal) {
    return call("get_document_page",
                {{"documentId", doc["id"]}, {"page", number}, {"scale", scale}, {"ordinal", ordinal}});
  };
  // Chunk 1 covers page 1 from its first word and page 2 down to w179.
  auto first = page(1, 1.5, 1);
  ASSERT_TRUE(first) << first.error();
  std::string keys;
  // The loop collects the keys in their order, so the check covers order as well as presence.
  for (auto it = first->begin(); it != first->end(); ++it) keys += it.key() + ",";
  EXPECT_TRUE(keys.starts_with("pageCount,width,height,png,highlights,")) << keys;
  EXPECT_EQ((*first)["pageCount"], 2);
  // At scale 1.5, 918 by 1188 is a 612 by 792 page.
  EXPECT_EQ((*first)["width"], 918);
  EXPECT_EQ((*first)["height"], 1188);
  // The page image comes back base64-encoded.
  EXPECT_TRUE((*first)["png"].get<std::string>().starts_with("iVBORw0KGgo"));  // the PNG signature
  // Twelve lines of the page, each one highlight, each a line's height at 1.5 times.
  const Json marks = (*first)["highlights"];
  ASSERT_EQ(marks.size(), 12u);
  for (const Json& m : marks) {
    // Each mark is x, y, width, height in the scaled image: x near 108, height near 18.
    EXPECT_NEAR(m[0].get<double>(), 72 * 1.5, 2);
    EXPECT_GT(m[2].get<double>(), 200);
    EXPECT_NEAR(m[3].get<double>(), 12 * 1.5, 6);
  }
  // Marks come top to bottom.
  EXPECT_LT(marks[0][1].get<double>(), marks[1][1].get<double>());
  // Page 2 holds words 120-179 of it: the first six lines.
  auto second = page(2, 1, 1);
  ASSERT_TRUE(second) << second.error();
  // Chunk 1 ends at w179, the end of page 2's sixth line, so only six lines are marked there.
  EXPECT_EQ((*second)["highlights"].size(), 6u);
  // At scale 1 the sixth mark's top must lie within 72 + 6 * 14, the top of the page.
  EXPECT_LT((*second)["highlights"][5][1].get<double>(), 72 + 6 * 14);
  // Without a passage, or a passage not on that page: no highlight.
  EXPECT_EQ((*page(2, 1, nullptr))["highlights"], Json::array());
  // Chunk 2 lies only on page 2, so page 1 has nothing to mark for it.
  EXPECT_EQ((*page(1, 1, 2))["highlights"], Json::array());
}

TEST_F(DocumentsTest, APageRequestTheViewerCannotShowSaysWhy) {
  StandInEngine engine;
  use_engine(engine.url());
  const std::string path = file("terms.pdf", make_pdf(numbered_pages()));
  const Json doc = (*call("import_documents", {{"matterId", matter_}, {"paths", {path}}}))[0];
  const Json txt = (*call("import_documents", {{"matterId", matter_}, {"paths", {file("t.txt", words(20))}}}))[0];
  const std::string changed =
      "This document may have changed since it was indexed \u2014 the cited passage is not where it was.";
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"documentId", "nope"}, {"page", 1}, {"scale", 1}}, "That document no longer exists."},
      {{{"documentId", doc["id"]}, {"page", 1}, {"scale", 0.2}}, "The page scale must be between 0.25 and 4."},
      {{{"documentId", doc["id"]}, {"page", 1}, {"scale", 4.01}}, "The page scale must be between 0.25 and 4."},
      {{{"documentId", doc["id"]}, {"page", 0}, {"scale", 1}}, "This document has no page 0."},
      {{{"documentId", doc["id"]}, {"page", 3}, {"scale", 1}}, "This document has no page 3 \u2014 it has 2 pages."},
      {{{"documentId", doc["id"]}, {"page", 1}, {"scale", 1}, {"ordinal", 9}}, changed},
      {{{"documentId", doc["id"]}, {"page", 1}, {"scale", 1}, {"ordinal", 1}, {"snippet", "w5 w6\u2026"}}, changed},
      {{{"documentId", txt["id"]}, {"page", 1}, {"scale", 1}}, "Only a PDF document or an image can be shown page by page."},
      {{{"documentId", doc["id"]}, {"page", 1}, {"scale", "1"}},
       "invalid argument \"scale\" for command \"get_document_page\": expected a number, got a string"},
      {{{"documentId", doc["id"]}, {"scale", 1}}, "missing required argument \"page\" for command \"get_document_page\""},
  };
  // Each bad request fails with its own message, checked before any page is drawn.
  for (const auto& c : cases) {
    auto r = call("get_document_page", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  // The snippet of the chunk it cites, shortened as citations are, is fine.
  auto quoted = call("get_document_page", {{"documentId", doc["id"]}, {"page", 1}, {"scale", 1}, {"ordinal", 1},
                                           {"snippet", "w0 w1 w2\u2026"}});
  ASSERT_TRUE(quoted) << quoted.error();

  // The words changed since the import: the passage is not on its page.
  file("terms.pdf", make_pdf(numbered_pages("v")));
  auto moved = call("get_document_page", {{"documentId", doc["id"]}, {"page", 1}, {"scale", 1}, {"ordinal", 1}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), changed);
  fs::remove(path);
  auto gone = call("get_document_page", {{"documentId", doc["id"]}, {"page", 1}, {"scale", 1}, {"ordinal", 1}});
  ASSERT_FALSE(gone);
  // A missing file is its own error, not the changed-document one.
  EXPECT_EQ(gone.error(), "The original file could not be found on disk.");
}

// The text view keeps the document's lines and blank lines, and highlights
// the cited chunk whole, found white space aside.
TEST_F(DocumentsTest, TheTextViewShowsTheDocumentsLinesAndTheWholeCitedPassage) {
  StandInEngine engine;
  use_engine(engine.url());
  std::string text = "\u00a7 1 \u2014 Heading\n\n";
  // After the four-word heading each word is followed by a blank line every fiftieth word, a line
  // break every tenth, and two spaces otherwise.
  for (int i = 0; i < 400; ++i) text += "w" + std::to_string(i) + (i % 50 == 49 ? "\n\n" : i % 10 == 9 ? "\n" : "  ");
  const std::string path = file("clauses.txt", text);
  const Json doc = (*call("import_documents", {{"matterId", matter_}, {"paths", {path}}}))[0];
  const Json cited = (*call("ask", {{"matterId", matter_}, {"question", "w200 w201"}, {"useCloud", false}}))["assistant"]
                         ["citations"][0];
  // The question asks for words in the second chunk, which is cited first.
  ASSERT_EQ(cited["locator"], "excerpt 2");  // words 150-329: the heading's four, then w146-w325
  auto view = call("get_document_view", {{"documentId", doc["id"]}, {"snippet", cited["snippet"]}, {"ordinal", 2}});
  ASSERT_TRUE(view) << view.error();
  std::string keys;
  for (auto it = view->begin(); it != view->end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "mode,fullText,chunks,matchOffset,matchLen,note,text,passageOffset,passageLen,");
  EXPECT_EQ((*view)["text"], text);
  // The full text is still the normalised one; the raw text comes back separately under "text".
  EXPECT_EQ((*view)["fullText"], rag::normalize_ws(text));
  // "§" and "—" (2 and 3 bytes) are one UTF-16 unit each, as in the page's strings.
  const std::string display = (*view)["text"];
  const std::size_t begin = display.find("w146"), end = display.find("w325") + 4;
  // Offsets count UTF-16 units while find counts bytes: "§" (2 bytes) and "—" (3 bytes) are one
  // unit each, so the byte offset is 3 more.
  EXPECT_EQ((*view)["passageOffset"], begin - 3);
  // The passage itself is ASCII, so its byte length equals its unit length.
  EXPECT_EQ((*view)["passageLen"], end - begin);
  // The specified match is still the snippet's, in the normalised text.
  std::string snippet = cited["snippet"];
  // "…" is three bytes in UTF-8.
  snippet.resize(snippet.size() - 3);  // without "…"
  // The match is in the normalised text, so its length is the normalised snippet's, ASCII again.
  EXPECT_EQ((*view)["matchLen"], rag::normalize_ws(snippet).size());

  // Without the ordinal the snippet is highlighted; a chunk that is not the
  // cited one (the document was re-indexed since) falls back to it as well.
  for (Json ordinal : {Json(nullptr), Json(1)}) {
    auto by_snippet =
        call("get_document_view", {{"documentId", doc["id"]}, {"snippet", cited["snippet"]}, {"ordinal", ordinal}});
    ASSERT_TRUE(by_snippet);
    // The snippet starts where the passage starts, so the offset is the same as with ordinal 2.
    EXPECT_EQ((*by_snippet)["passageOffset"], begin - 3);
    // The snippet is the passage's first 240 bytes, its line breaks and double spaces aside.
    EXPECT_LT((*by_snippet)["passageLen"].get<std::size_t>(), (*view)["passageLen"].get<std::size_t>());
    // Normalising both sides shows the highlighted span is exactly the snippet's words.
    EXPECT_EQ(rag::normalize_ws(display.substr(begin, (*by_snippet)["passageLen"].get<std::size_t>())),
              rag::normalize_ws(snippet));
  }
  // Without the file, the stored passages are shown and there is no text.
  fs::remove(path);
  // With the file gone only the stored chunks can be shown, so there is no raw text or passage
  // position.
  auto chunks = call("get_document_view", {{"documentId", doc["id"]}, {"ordinal", 2}});
  ASSERT_TRUE(chunks);
  EXPECT_EQ((*chunks)["mode"], "chunks");
  EXPECT_EQ((*chunks)["text"], nullptr);
  EXPECT_EQ((*chunks)["passageOffset"], nullptr);

  // A Word file's paragraphs, one a line as read, stand apart by a blank line.
  const std::string docx = (fs::path(BREVANTO_SOURCE_DIR) / "tests/rag/fixtures/brief.docx").string();
  const Json word = (*call("import_documents", {{"matterId", matter_}, {"paths", {docx}}}))[0];
  auto shown = call("get_document_view", {{"documentId", word["id"]}});
  ASSERT_TRUE(shown) << shown.error();
  const std::string paragraphs = (*shown)["text"];
  EXPECT_NE(paragraphs.find("\n\n"), std::string::npos) << paragraphs;
  // Normalising the shown text gives the full text, so the blank lines differ from it only in
  // white space.
  EXPECT_EQ(rag::normalize_ws(paragraphs), (*shown)["fullText"]);
}

// An image is recognised page by page, and the page hears of each step; the
// import of one file can be cancelled while it is read, which removes that
// document whole (and says so in the log) while the rest of the batch goes on.
TEST_F(DocumentsTest, AnImportCancelledWhileItIsReadLeavesNothingOfItAndTheBatchGoesOn) {
  StandInEngine engine;
  use_engine(engine.url());
  std::mutex mutex;
  std::vector<std::string> steps;  // "NAME STAGE PAGE/PAGES"
  // The sink runs during import calls, and steps is also read by steps_after, so each access takes
  // mutex; router_ is read through this, so the sink calls the router that is running the import.
  router_ = std::make_unique<app::Router>(state_, app::EventSink{[&](std::string_view event, const Json& p) {
    if (event != "import-progress") return;
    const std::string stage = p["stage"];
    {
      std::lock_guard lock(mutex);
      steps.push_back(p["name"].get<std::string>() + " " + stage + " " + std::to_string(p["page"].get<int>()) + "/" +
                      std::to_string(p["pages"].get<int>()));
    }
    EXPECT_EQ(p["matterId"], matter_);
    // Cancelling from inside the event for the image's recognition step cancels that file
    // mid-read.
    if (stage == "recognising" && p["name"] == "scan.png") {
      auto cancelled = router_->call("cancel_import", {{"documentId", p["documentId"]}});
      EXPECT_TRUE(cancelled && *cancelled == true) << "it is being imported";
    }
  }});
  // The image is read page by page, which gives the "recognising" event the cancel hangs on.
  const std::string scan = file("scan.png", pdf_probe::png(1200, 1600, 1, 90, 90, 90));
  const std::string notes = file("notes.txt", words(30));
  auto docs = call("import_documents", {{"matterId", matter_}, {"paths", {scan, notes}}});
  ASSERT_TRUE(docs) << docs.error();
  // The cancelled file is left out of the result; the text file after it is still imported.
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0]["name"], "notes.txt");
  EXPECT_EQ(*call("list_documents", {{"matterId", matter_}}), *docs) << "nothing of the cancelled one is left";
  {
    auto conn = state_.db()->lock();
    // Counts chunks whose document no longer exists, which a partly removed cancelled import would
    // leave.
    auto orphans = db::Statement::prepare(**conn, "SELECT count(*) FROM chunks WHERE document_id NOT IN (SELECT id FROM documents)");
    ASSERT_TRUE(orphans && *orphans->step());
    EXPECT_EQ(orphans->integer(0), 0);
  }
  // Each step is "name stage page/pages": the cancelled image stops after recognising its one
  // page, and notes.txt's one chunk shows indexing 0/1 then 1/1.
  EXPECT_EQ(steps, (std::vector<std::string>{"scan.png reading 0/0", "scan.png recognising 1/1", "scan.png cancelled 0/0",
                                             "notes.txt reading 0/0", "notes.txt indexing 0/1", "notes.txt indexing 1/1",
                                             "notes.txt finished 0/0"}));
  const Json log = audit();
  // The cancellation is logged before the batch's import entry, so it is the older of the two.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["action"], "import_cancelled");
  EXPECT_EQ(log[1]["detail"], "scan.png (cancelled; nothing of it was kept)");
  EXPECT_EQ(log[0]["action"], "documents_imported");
  EXPECT_EQ(log[0]["detail"], "1 file(s): notes.txt");
  // The document id is valid, but its import has ended, so cancelling returns false rather than an
  // error.
  auto late = call("cancel_import", {{"documentId", (*docs)[0]["id"]}});
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, false) << "an import that has ended cannot be cancelled";

  // A re-index is followed to its end too, whichever way it ends.
  const auto steps_after = [&](std::size_t from) {
    std::lock_guard lock(mutex);
    // Copies the steps recorded from index from onwards while holding the lock.
    return std::vector<std::string>(steps.begin() + static_cast<std::ptrdiff_t>(from), steps.end());
  };
  std::size_t seen = steps_after(0).size();
  ASSERT_TRUE(call("reindex_document", {{"documentId", (*docs)[0]["id"]}}));
  // A successful re-index of this file reports only reading and finished.
  EXPECT_EQ(steps_after(seen), (std::vector<std::string>{"notes.txt reading 0/0", "notes.txt finished 0/0"}));
  fs::remove(notes);
  seen = steps_after(0).size();
  ASSERT_FALSE(call("reindex_document", {{"documentId", (*docs)[0]["id"]}}));
  // With the file removed the re-index reports reading and then failed, and the call fails.
  EXPECT_EQ(steps_after(seen), (std::vector<std::string>{"notes.txt reading 0/0", "notes.txt failed 0/0"}));
}

// The recognition languages are a setting: English by default, saved only
// when every code is installed, and kept when a save leaves them out.
TEST_F(DocumentsTest, RecognitionLanguagesAreChosenFromTheInstalledOnes) {
  auto settings = call("get_settings", Json::object());
  ASSERT_TRUE(settings);
  // With nothing saved the languages are English alone.
  EXPECT_EQ((*settings)["ocrLanguages"], Json::array({"eng"}));
  Json input = *settings;
  for (const char* flag : {"hasClaudeKey", "claudeKeyHint", "hasOpenaiKey", "openaiKeyHint", "hasGoogleKey",
                           "googleKeyHint", "hasLogo", "logoFilename", "logoResetAt", "version"}) {
    // These keys from get_settings are removed so the saved input holds only the settings fields.
    input.erase(flag);
  }
  const struct {
    Json languages;
    const char* refusal;
  } cases[] = {
      {Json::array({"klingon"}), "The language \"klingon\" is not installed for reading scanned pages."},
      {Json::array({"eng", "../eng"}), "The language \"../eng\" is not installed for reading scanned pages."},
      {Json::array(), "Choose at least one language to read scanned pages in."},
  };
  // Each refused save returns the refusal for its list: a code that is not installed, a path-like
  // code, or no code at all.
  for (const auto& c : cases) {
    input["ocrLanguages"] = c.languages;
    auto saved = call("save_settings", {{"input", input}});
    ASSERT_FALSE(saved) << c.languages.dump();
    EXPECT_EQ(saved.error(), c.refusal);
  }
  input["ocrLanguages"] = Json::array({"eng"});
  auto saved = call("save_settings", {{"input", input}});
  ASSERT_TRUE(saved) << saved.error();
  // Leaving the key out of a save keeps the saved languages, here English.
  input.erase("ocrLanguages");
  saved = call("save_settings", {{"input", input}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["ocrLanguages"], Json::array({"eng"}));
  auto listed = call("list_ocr_languages", Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0], (Json{{"code", "eng"}, {"name", "English"}}));
  // The first listed language is English; "osd" is not offered as a language.
  for (const Json& language : *listed) EXPECT_NE(language["code"], "osd") << "orientation data is no language";
}

TEST_F(DocumentsTest, DeleteRemovesChunksAndAuditsOnce) {
  StandInEngine engine;
  use_engine(engine.url());
  const Json doc = (*call("import_documents", {{"matterId", matter_}, {"paths", {file("d.txt", words(50))}}}))[0];
  // Deleting returns null, and a second delete of the same id returns null too.
  EXPECT_EQ(*call("delete_document", {{"documentId", doc["id"]}}), nullptr);
  EXPECT_EQ(*call("delete_document", {{"documentId", doc["id"]}}), nullptr);
  const Json entries = audit();
  // One entry from the import and one from the first delete: the second delete writes none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["action"], "document_deleted");
  EXPECT_EQ(entries[0]["detail"], "d.txt");
  EXPECT_EQ(entries[0]["matterId"], matter_);
  auto conn = state_.db()->lock();
  // No chunks of the deleted document remain.
  EXPECT_TRUE(db::get_document_chunks(**conn, doc["id"])->empty());
}

}  // namespace
