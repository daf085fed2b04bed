/*
 * Checks the db layer against a real SQLCipher file keyed with a raw key, mostly through a fixture
 * that opens a fresh file and applies the schema. The tests cover repeated schema setup and WAL
 * mode, and the rows kept for matters, documents, chunks, messages, audit entries and settings,
 * including their list order and JSON field order. They also cover an in-place upgrade of an older
 * file that lacks page columns, and all-or-nothing chunk runs. Malformed stored citations and page
 * spans must read as empty or absent instead of failing, and seeding only happens when no matters
 * exist.
 */
#include "db/db.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/support.hpp"

namespace {
using testing_support::TempDir;

// A real SQLCipher file with a raw key and the schema applied.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open((dir_ / "t.db").string());
    ASSERT_TRUE(c.has_value()) << c.error();
    conn_ = std::move(*c);
    // The doubled quotes inside the SQL literal give the key value x'aaa…', the raw-key form; it
    // must be set before init_schema reads or writes the file.
    ASSERT_TRUE(conn_.exec("PRAGMA key = 'x''" + std::string(64, 'a') + "''';"));
    ASSERT_TRUE(db::init_schema(conn_)) << conn_.last_error();
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void.
  std::int64_t count(const std::string& sql) {
    auto s = db::Statement::prepare(conn_, sql);
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(s->step().value_or(false));
    return s->integer(0);
  }
  // dir_ is declared first, so conn_ is destroyed and closed before the directory.
  TempDir dir_;
  db::Connection conn_;
};

TEST_F(DbTest, SchemaScriptIsIdempotentAndUsesWal) {
  // SetUp already ran the schema, so this second run checks it can be applied again without error.
  ASSERT_TRUE(db::init_schema(conn_));
  auto s = db::Statement::prepare(conn_, "PRAGMA journal_mode");
  ASSERT_TRUE(s && s->step().value_or(false));
  EXPECT_EQ(s->text(0), "wal");
  // The schema must create exactly five indexes named idx_….
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 5);
}

TEST_F(DbTest, MattersNewestFirstWithDocumentCounts) {
  auto a = db::create_matter(conn_, "First");
  // An empty matter name is accepted.
  auto b = db::create_matter(conn_, "");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(db::add_document(conn_, a->id, "x.pdf", std::nullopt));
  ASSERT_TRUE(db::add_document(conn_, a->id, "y.pdf", std::string("/tmp/y.pdf")));
  auto list = db::list_matters(conn_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The later matter comes first in the list, with its empty name and no documents.
  EXPECT_EQ((*list)[0].name, "");
  EXPECT_EQ((*list)[0].document_count, 0);
  EXPECT_EQ((*list)[1].id, a->id);
  EXPECT_EQ((*list)[1].document_count, 2);

  auto docs = db::list_documents(conn_, a->id);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].name, "x.pdf");
  // A document added without a path serializes "path" as JSON null.
  EXPECT_EQ(db::to_json((*docs)[0])["path"], nullptr);
  EXPECT_EQ((*docs)[1].path, "/tmp/y.pdf");
  EXPECT_EQ((*docs)[0].chunk_count, 0);

  // A missing id is a successful lookup holding an empty optional, not an error.
  auto none = db::get_matter(conn_, "no-such-id");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(db::get_matter_name(conn_, "no-such-id").has_value());
  EXPECT_TRUE(db::list_documents(conn_, "no-such-id")->empty());
}

TEST_F(DbTest, JsonKeysComeOutInRecordOrder) {
  auto m = db::create_matter(conn_, "M");
  ASSERT_TRUE(m);
  // The dump is compared as a whole string, so key order, field names and camelCase are all fixed.
  EXPECT_EQ(db::to_json(*m).dump(),
            "{\"id\":\"" + m->id + "\",\"name\":\"M\",\"createdAt\":\"" + m->created_at + "\",\"documentCount\":0}");
  auto doc = db::add_document(conn_, m->id, "MSA.pdf", std::nullopt);
  ASSERT_TRUE(doc);
  std::string keys;
  const base::Json doc_json = db::to_json(*doc);
  for (auto it = doc_json.begin(); it != doc_json.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "id,matterId,name,path,addedAt,chunkCount,needsReindex,");
  EXPECT_EQ(doc_json["needsReindex"], false);
  auto msg = db::add_message(conn_, m->id, "assistant", "hi", {{"d", "MSA.pdf", "excerpt 3", "text"}});
  ASSERT_TRUE(msg);
  keys.clear();
  const base::Json as_json = db::to_json(*msg);
  for (auto it = as_json.begin(); it != as_json.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "id,matterId,role,content,citations,createdAt,");
  // A citation without pages still carries a "pages" key, set to null.
  EXPECT_EQ(db::to_json(*msg)["citations"][0].dump(),
            R"({"docId":"d","docName":"MSA.pdf","locator":"excerpt 3","snippet":"text","pages":null})");
  db::Citation paged{"d", "MSA.pdf", "excerpt 3", "text", db::PageSpan{12, 13}};
  EXPECT_EQ(db::to_json(paged).dump(),
            R"({"docId":"d","docName":"MSA.pdf","locator":"excerpt 3","snippet":"text","pages":[12,13]})");
}

// A file written before chunks kept their pages: the columns are added in
// place at the next start, its rows and messages stay as they were, and
// new chunks store their pages next to the old ones.
TEST(DbUpgrade, AnOlderFileGainsThePageColumnsWithItsRowsIntact) {
  TempDir dir;
  const std::string path = (dir / "old.db").string();
  // Same raw-key form as the fixture, with a different key.
  const std::string key = "PRAGMA key = 'x''" + std::string(64, 'b') + "''';";
  {
    auto conn = db::Connection::open(path);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->exec(key));
    // The first schema's tables, as an older version made them.
    ASSERT_TRUE(conn->exec(R"sql(
      CREATE TABLE matters (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL);
      CREATE TABLE documents (id TEXT PRIMARY KEY, matter_id TEXT NOT NULL, name TEXT NOT NULL, path TEXT,
                              added_at TEXT NOT NULL);
      CREATE TABLE messages (id TEXT PRIMARY KEY, matter_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL,
                             citations TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL);
      CREATE TABLE chunks (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, matter_id TEXT NOT NULL,
                           ordinal INTEGER NOT NULL, text TEXT NOT NULL, embedding BLOB NOT NULL,
                           created_at TEXT NOT NULL);
      INSERT INTO matters VALUES ('m', 'Old matter', '2025-01-01T00:00:00+00:00');
      INSERT INTO documents VALUES ('d', 'm', 'Old.pdf', '/old/Old.pdf', '2025-01-01T00:00:00+00:00');
      INSERT INTO chunks VALUES ('c1', 'd', 'm', 1, 'old words', x'0000803f', '2025-01-01T00:00:00+00:00');
      INSERT INTO messages VALUES ('a', 'm', 'assistant', 'answer',
        '[{"docId":"d","docName":"Old.pdf","locator":"excerpt 1","snippet":"old words"}]',
        '2025-01-01T00:00:01+00:00');
    )sql"));
  }
  auto conn = db::Connection::open(path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(key));
  ASSERT_TRUE(db::init_schema(*conn)) << conn->last_error();
  // Running the upgrade again must succeed and change nothing.
  ASSERT_TRUE(db::init_schema(*conn)) << "a second start changes nothing";

  auto old_rows = db::get_document_chunks(*conn, "d");
  ASSERT_TRUE(old_rows) << old_rows.error();
  ASSERT_EQ(old_rows->size(), 1u);
  EXPECT_EQ((*old_rows)[0].id, "c1");
  EXPECT_EQ((*old_rows)[0].text, "old words");
  // The 4-byte blob written by the old layout reads back as the single float 1.0f.
  EXPECT_EQ((*old_rows)[0].embedding, std::vector<float>{1.0f});
  EXPECT_FALSE((*old_rows)[0].pages.has_value());
  auto messages = db::list_messages(*conn, "m");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  ASSERT_EQ((*messages)[0].citations.size(), 1u);
  EXPECT_EQ((*messages)[0].citations[0].snippet, "old words");
  // Stored citation JSON with no "pages" field reads back with no pages.
  EXPECT_FALSE((*messages)[0].citations[0].pages.has_value());
  EXPECT_EQ(db::list_documents(*conn, "m")->at(0).chunk_count, 1);

  const std::vector<float> v{2.0f};
  // New chunks can store pages in the same table as the old rows that have none.
  ASSERT_TRUE(db::add_chunk(*conn, "d", "m", 2, "new words", v, db::PageSpan{3, 4}));
  auto both = db::get_matter_chunks(*conn, "m");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  // Ordinal 1 (the old row) comes before ordinal 2.
  EXPECT_FALSE((*both)[0].pages.has_value());
  EXPECT_EQ((*both)[1].pages, (db::PageSpan{3, 4}));
}

TEST_F(DbTest, DeleteMatterRemovesDependentsButKeepsAudit) {
  auto m = db::create_matter(conn_, "Gone");
  auto other = db::create_matter(conn_, "Stays");
  ASSERT_TRUE(m && other);
  auto d = db::add_document(conn_, m->id, "a.txt", std::nullopt);
  auto keep = db::add_document(conn_, other->id, "b.txt", std::nullopt);
  ASSERT_TRUE(d && keep);
  const std::vector<float> v{1.0f, 2.0f};
  ASSERT_TRUE(db::add_chunk(conn_, d->id, m->id, 0, "t", v));
  ASSERT_TRUE(db::add_chunk(conn_, keep->id, other->id, 0, "t", v));
  ASSERT_TRUE(db::add_message(conn_, m->id, "user", "q", {}));
  // The audit entry names the matter that is about to be deleted.
  ASSERT_TRUE(db::add_audit(conn_, m->id, "documents_imported", "local", std::nullopt, "1 file(s): a.txt"));

  ASSERT_TRUE(db::delete_matter(conn_, m->id));
  // Only the chunk, document and matter of the other matter remain, and the audit entry stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM matters"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
  // Deleting an id that never existed still succeeds.
  EXPECT_TRUE(db::delete_matter(conn_, "never-existed"));

  // Deleting a document also removes its chunks.
  ASSERT_TRUE(db::delete_document(conn_, keep->id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
}

TEST_F(DbTest, ChunksComeBackInOrdinalOrderWithDocumentNameAndVectors) {
  auto m = db::create_matter(conn_, "M");
  auto d1 = db::add_document(conn_, m->id, "one.pdf", std::nullopt);
  auto d2 = db::add_document(conn_, m->id, "two.pdf", std::nullopt);
  ASSERT_TRUE(m && d1 && d2);
  // v2 is empty, to check that an empty vector survives storage.
  const std::vector<float> v1{0.5f, -1.0f}, v2{}, v3{3.0f};
  ASSERT_TRUE(db::add_chunk(conn_, d1->id, m->id, 2, "third", v3));
  ASSERT_TRUE(db::add_chunk(conn_, d2->id, m->id, 0, "zero", v1));
  ASSERT_TRUE(db::add_chunk(conn_, d1->id, m->id, 1, "empty vector", v2));

  auto all = db::get_matter_chunks(conn_, m->id);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Matter chunks come back in ordinal order (0, 1, 2) across documents, each carrying its
  // document's name.
  EXPECT_EQ((*all)[0].text, "zero");
  EXPECT_EQ((*all)[0].doc_name, "two.pdf");
  EXPECT_EQ((*all)[0].embedding, v1);
  EXPECT_TRUE((*all)[1].embedding.empty());
  EXPECT_EQ((*all)[2].ordinal, 2);

  auto mine = db::get_document_chunks(conn_, d1->id);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].text, "empty vector");
  // Documents list in the order they were added, so at(0) is one.pdf with its two chunks.
  EXPECT_EQ(db::list_documents(conn_, m->id)->at(0).chunk_count, 2);

  // Clearing one.pdf's chunks leaves only two.pdf's chunk for the matter.
  ASSERT_TRUE(db::clear_document_chunks(conn_, d1->id));
  EXPECT_EQ(db::get_matter_chunks(conn_, m->id)->size(), 1u);
}

TEST_F(DbTest, ChunkRunsAreStoredWholeOrNotAtAll) {
  auto m = db::create_matter(conn_, "M");
  auto d = db::add_document(conn_, m->id, "one.pdf", std::nullopt);
  ASSERT_TRUE(m && d);
  const std::vector<float> v{1.0f, 2.0f};
  const std::vector<db::NewChunk> good{{1, "one", v}, {2, "two", v}};
  ASSERT_TRUE(db::add_chunks(conn_, d->id, m->id, good));
  // The second run's last insert is refused: its first chunk must not be
  // kept either, and the connection must be usable after.
  ASSERT_TRUE(conn_.exec("CREATE TEMP TRIGGER refuse_four BEFORE INSERT ON chunks WHEN NEW.text = 'four' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const std::vector<db::NewChunk> bad{{3, "three", v}, {4, "four", v}};
  auto refused = db::add_chunks(conn_, d->id, m->id, bad);
  ASSERT_FALSE(refused);
  // The error is the trigger's RAISE message.
  EXPECT_EQ(refused.error(), "refused");
  auto stored = db::get_document_chunks(conn_, d->id);
  ASSERT_TRUE(stored);
  // 'three' from the failed run must be gone, leaving the first run's two chunks.
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].text, "two");
  EXPECT_EQ((*stored)[1].embedding, v);
  // A later run on the same connection must succeed, so the failed run left no open transaction
  // behind.
  ASSERT_TRUE(db::add_chunks(conn_, d->id, m->id, std::span(bad).subspan(0, 1)));
  EXPECT_EQ(db::get_document_chunks(conn_, d->id)->size(), 3u);
}

TEST_F(DbTest, ChunksAndCitationsKeepTheirPages) {
  auto m = db::create_matter(conn_, "M");
  auto d = db::add_document(conn_, m->id, "brief.pdf", std::nullopt);
  ASSERT_TRUE(m && d);
  const std::vector<float> v{1.0f};
  const std::vector<db::NewChunk> run{{1, "one", v, db::PageSpan{1, 2}}, {2, "two", v, std::nullopt}};
  ASSERT_TRUE(db::add_chunks(conn_, d->id, m->id, run));
  ASSERT_TRUE(db::add_chunk(conn_, d->id, m->id, 3, "three", v, db::PageSpan{2, 2}));
  auto second = db::get_chunk(conn_, d->id, 2);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->text, "two");
  // A chunk stored with std::nullopt reads back with no pages, and a chunk stored with PageSpan{2,
  // 2} keeps it.
  EXPECT_FALSE((*second)->pages.has_value());
  auto third = db::get_chunk(conn_, d->id, 3);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->pages, (db::PageSpan{2, 2}));
  // A missing ordinal is a successful lookup holding an empty optional.
  EXPECT_FALSE(db::get_chunk(conn_, d->id, 4)->has_value());
  EXPECT_EQ(db::get_matter_chunks(conn_, m->id)->at(0).pages, (db::PageSpan{1, 2}));
  // Read in pieces, each piece going on from where the last one ended.
  std::vector<std::string> pieced;
  std::vector<std::optional<db::PageSpan>> pieced_pages;
  // Each call fetches up to two chunks after `after` and reports the last one read through `last`:
  // the first piece is one and two, the second is three, and the third is empty, which ends the
  // loop; the size guard stops it if it never empties.
  for (std::int64_t after = 0, last = 0;; after = last) {
    auto piece = db::get_matter_chunks_after(conn_, m->id, after, 2, last);
    ASSERT_TRUE(piece) << piece.error();
    if (piece->empty() || pieced.size() > 3) break;
    for (const auto& c : *piece) {
      pieced.push_back(c.text);
      pieced_pages.push_back(c.pages);
    }
  }
  EXPECT_EQ(pieced, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(pieced_pages, (std::vector<std::optional<db::PageSpan>>{db::PageSpan{1, 2}, std::nullopt, db::PageSpan{2, 2}}));

  // Stored with pages, read back with them; "pages" that are not two page
  // numbers in order read as none, and the citation itself stays.
  std::vector<db::Citation> cites{{"d", "brief.pdf", "excerpt 1", "one", db::PageSpan{1, 2}},
                                  {"d", "brief.pdf", "excerpt 2", "two", std::nullopt}};
  ASSERT_TRUE(db::add_message(conn_, m->id, "assistant", "answer", cites));
  const auto decoded = db::decode_citations(db::encode_citations(cites));
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0].pages, (db::PageSpan{1, 2}));
  EXPECT_FALSE((*decoded)[1].pages.has_value());
  EXPECT_EQ(db::list_messages(conn_, m->id)->at(0).citations[0].pages, (db::PageSpan{1, 2}));
  // Pages with one number, descending, zero, a string, a fraction or an object all read as no
  // pages, while the citation itself is kept; [2, 2] above shows equal numbers pass.
  for (const char* pages : {"[3]", "[2,1]", "[0,1]", "\"1-2\"", "[1.5,2]", "{}"}) {
    const auto odd = db::decode_citations(
        std::string(R"([{"docId":"d","docName":"n","locator":"l","snippet":"s","pages":)") + pages + "}]");
    ASSERT_TRUE(odd) << pages;
    ASSERT_EQ(odd->size(), 1u);
    EXPECT_FALSE((*odd)[0].pages.has_value()) << pages;
  }
}

TEST_F(DbTest, UndecodableCitationsReadAsEmpty) {
  auto m = db::create_matter(conn_, "M");
  ASSERT_TRUE(m);
  const char* stored[] = {"not json", "{}", "[{\"docId\":\"a\"}]", "[{\"docId\":1,\"docName\":\"n\",\"locator\":\"l\",\"snippet\":\"s\"}]", "[1]"};
  for (const char* citations : stored) {
    // Inserted directly, bypassing add_message, so malformed citation text reaches the table; each
    // text also serves as its row's id, giving five distinct ids.
    auto s = db::Statement::prepare(conn_,
                                    "INSERT INTO messages (id, matter_id, role, content, citations, created_at) "
                                    "VALUES (?1, ?2, 'assistant', 'x', ?3, '2026-01-01T00:00:00+00:00')");
    ASSERT_TRUE(s);
    s->bind(1, std::string(citations)).bind(2, m->id).bind(3, citations);
    ASSERT_TRUE(s->run());
  }
  auto messages = db::list_messages(conn_, m->id);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 5u);
  // Each malformed value reads as an empty citation list, and the message itself is still listed.
  for (const auto& msg : *messages) EXPECT_TRUE(msg.citations.empty()) << msg.id;
}

TEST_F(DbTest, MessagesOldestFirstAndCitationsRoundTrip) {
  auto m = db::create_matter(conn_, "M");
  ASSERT_TRUE(m);
  std::vector<db::Citation> cites{{"id1", "Doc \u00a7 1.pdf", "excerpt 1", "\"quoted\" \u2014 text"}};
  auto q = db::add_message(conn_, m->id, "user", "question?", {});
  auto a = db::add_message(conn_, m->id, "assistant", "answer", cites);
  ASSERT_TRUE(q && a);
  auto list = db::list_messages(conn_, m->id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Messages come back oldest first, with citations and created_at unchanged.
  EXPECT_EQ((*list)[0].id, q->id);
  EXPECT_EQ((*list)[1].citations.size(), 1u);
  EXPECT_EQ((*list)[1].citations[0].snippet, cites[0].snippet);
  EXPECT_EQ((*list)[1].created_at, a->created_at);
}

// Text that is not valid UTF-8 (a snippet cut from a file in another
// encoding) is stored with U+FFFD in place of each bad sequence; the
// citation list is never dropped for it.
TEST_F(DbTest, CitationsWithBrokenUtf8KeepEverythingElse) {
  auto m = db::create_matter(conn_, "M");
  ASSERT_TRUE(m);
  // The lone \xe9 becomes one U+FFFD, \xff\xfe becomes two, and the truncated \xe2\x82 at the end
  // becomes one.
  std::vector<db::Citation> cites{{"id1", "caf\xe9.txt", "excerpt 1", "a\xff\xfe b \xe2\x82"},
                                  {"id2", "Doc 2", "excerpt 2", "fine"}};
  ASSERT_TRUE(db::add_message(conn_, m->id, "assistant", "answer", cites));
  auto list = db::list_messages(conn_, m->id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& stored = (*list)[0].citations;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].doc_name, "caf\uFFFD.txt");
  EXPECT_EQ(stored[0].snippet, "a\uFFFD\uFFFD b \uFFFD");
  // The second, valid citation is kept unchanged.
  EXPECT_EQ(stored[1].snippet, "fine");
}

TEST_F(DbTest, AuditNewestFirstWithLimit) {
  ASSERT_TRUE(db::add_audit(conn_, std::nullopt, "matter_deleted", "local", std::nullopt, "old"));
  ASSERT_TRUE(db::add_audit(conn_, std::string("m"), "question_answered", "openai", std::string("gpt-5"), "new"));
  // A limit of 1 returns only the newest entry.
  auto one = db::list_audit(conn_, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].detail, "new");
  EXPECT_EQ((*one)[0].model, "gpt-5");
  auto all = db::list_audit(conn_, 10);
  ASSERT_EQ(all->size(), 2u);
  auto j = db::to_json((*all)[1]);
  // A missing matter id and model both serialize as JSON null.
  EXPECT_EQ(j["matterId"], nullptr);
  EXPECT_EQ(j["model"], nullptr);
}

TEST_F(DbTest, SettingsUpsertAndAbsentOnFailure) {
  EXPECT_FALSE(db::get_setting(conn_, "gen_model").has_value());
  ASSERT_TRUE(db::set_setting(conn_, "gen_model", "a"));
  std::string before;
  {
    auto s = db::Statement::prepare(conn_, "SELECT updated_at FROM settings WHERE key = 'gen_model'");
    ASSERT_TRUE(s && s->step().value_or(false));
    before = s->text(0);
  }
  // The 2 ms pause lets the second updated_at text differ, so EXPECT_GT can compare the two
  // timestamps as strings.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Writing an empty value updates the same row instead of adding one, and reads back as "" rather
  // than as absent.
  ASSERT_TRUE(db::set_setting(conn_, "gen_model", ""));
  EXPECT_EQ(db::get_setting(conn_, "gen_model"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 1);
  {
    auto s = db::Statement::prepare(conn_, "SELECT updated_at FROM settings WHERE key = 'gen_model'");
    ASSERT_TRUE(s && s->step().value_or(false));
    EXPECT_GT(s->text(0), before);
  }
  ASSERT_TRUE(db::delete_setting(conn_, "gen_model"));
  EXPECT_FALSE(db::get_setting(conn_, "gen_model").has_value());

  // With the table gone, a read comes back as absent, while a write reports SQLite's own error
  // text.
  ASSERT_TRUE(conn_.exec("DROP TABLE settings"));
  EXPECT_FALSE(db::get_setting(conn_, "gen_model").has_value());
  auto failed = db::set_setting(conn_, "gen_model", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such table: settings");
}

TEST_F(DbTest, SeedOnlyWhenNoMatters) {
  // Seeds the three matters, listed in the order checked below; the third has three documents and
  // one welcome message.
  ASSERT_TRUE(db::seed_if_empty(conn_));
  auto list = db::list_matters(conn_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Estate of R. Doyle");
  EXPECT_EQ((*list)[1].name, "Acme \u2014 Series A");
  EXPECT_EQ((*list)[2].name, "Johnson v. Meridian");
  auto docs = db::list_documents(conn_, (*list)[2].id);
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].name, "MSA.pdf");
  EXPECT_EQ((*docs)[2].name, "Exhibits.docx");
  auto msgs = db::list_messages(conn_, (*list)[2].id);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].role, "assistant");
  EXPECT_EQ((*msgs)[0].content.substr(0, 20), "Welcome to Brevanto.");

  // With matters present, seeding again adds nothing.
  ASSERT_TRUE(db::seed_if_empty(conn_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM matters"), 3);

  for (const auto& m : *list) ASSERT_TRUE(db::delete_matter(conn_, m.id));
  // Once every matter is deleted, seeding runs again.
  ASSERT_TRUE(db::seed_if_empty(conn_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM matters"), 3);
}

}  // namespace
