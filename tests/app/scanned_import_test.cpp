// Scanned documents imported through the router, against an engine on
// loopback that keeps every text it is asked to embed: the words that reach
// it, the pages stored with the passages, and what stays of a file that
// cannot be read.
#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>
#include <set>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "db/db.hpp"
#include "rag/chunk.hpp"
#include "rag/reader.hpp"
#include "secrets/secrets.hpp"
#include "stand_in_engine/stand_in.hpp"
#include "support/loopback_server.hpp"
#include "support/scan.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace testing_support;
using namespace std::chrono_literals;

// Embeds and answers as the stand-in engine does, and keeps each text sent
// for embedding.
struct RecordingEngine {
  RecordingEngine() {
    server.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[{"name":"nomic-embed-text:latest"},{"name":"qwen3:8b"}]})", "application/json");
    });
    server.server.Post("/api/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string prompt = Json::parse(req.body).value("prompt", "");
      {
        std::lock_guard<std::mutex> l(mutex);
        embedded.insert(prompt);
      }
      res.set_content(Json{{"embedding", stand_in::lexical_embedding(prompt)}}.dump(), "application/json");
    });
    server.server.Post("/api/generate", [](const httplib::Request& req, httplib::Response& res) {
      const std::string prompt = Json::parse(req.body).value("prompt", "");
      res.set_content(Json{{"response", stand_in::answer(prompt)}, {"done", true}}.dump(), "application/json");
    });
    server.start();
  }
  bool was_embedded(const std::string& text) {
    std::lock_guard<std::mutex> l(mutex);
    return embedded.contains(text);
  }
  std::mutex mutex;                // guards embedded
  std::set<std::string> embedded;  // every text the engine was asked to embed
  LoopbackServer server;
};

// A document's text put back together from its overlapping passages: each
// passage adds the words past the longest run that ends the text so far and
// begins it.
std::vector<std::string> rejoined(const std::vector<db::ChunkRow>& rows) {
  std::vector<std::string> words;
  for (const db::ChunkRow& row : rows) {
    std::vector<std::string> next;
    for (std::size_t at = 0; at < row.text.size();) {
      const std::size_t end = std::min(row.text.find(' ', at), row.text.size());
      if (end > at) next.push_back(row.text.substr(at, end - at));
      at = end + 1;
    }
    std::size_t overlap = std::min(words.size(), next.size());
    while (overlap > 0 && !std::equal(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(overlap),
                                      words.end() - static_cast<std::ptrdiff_t>(overlap))) {
      --overlap;
    }
    words.insert(words.end(), next.begin() + static_cast<std::ptrdiff_t>(overlap), next.end());
  }
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

class ScannedImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Environment env = test_environment(dir_ / "app", keychain_);
    env.reader.time_limit = 60s;
    ASSERT_TRUE(app::setup(state_, std::move(env)));
    router_ = std::make_unique<app::Router>(state_, app::EventSink{[](std::string_view, const Json&) {}});
    matter_ = (*call("create_matter", {{"name", "Scanned contracts"}}))["id"];
    auto conn = state_.db()->lock();
    ASSERT_TRUE(db::set_setting(**conn, "ollama_url", engine_.server.url()));
  }
  base::Result<Json> call(std::string_view name, Json args) { return router_->call(name, std::move(args)); }
  base::Result<Json> import(const std::vector<std::string>& paths) {
    return call("import_documents", {{"matterId", matter_}, {"paths", paths}});
  }
  std::vector<db::ChunkRow> chunks(const std::string& document_id) {
    auto conn = state_.db()->lock();
    auto rows = db::get_document_chunks(**conn, document_id);
    EXPECT_TRUE(rows) << rows.error();
    return rows.value_or(std::vector<db::ChunkRow>{});
  }
  std::int64_t matter_chunk_rows() {
    auto conn = state_.db()->lock();
    auto s = db::Statement::prepare(**conn, "SELECT COUNT(*) FROM chunks WHERE matter_id = ?1");
    s->bind(1, matter_);
    EXPECT_TRUE(s->step().value_or(false));
    return s->integer(0);
  }

  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  RecordingEngine engine_;
  app::AppState state_;
  std::unique_ptr<app::Router> router_;
  std::string matter_;
};

TEST_F(ScannedImportTest, AScannedPdfReachesTheEngineWithItsOriginalWordsAndItsPages) {
  const Scan scan = make_scan(dir_.path());
  auto docs = import({scan.pdf.string()});
  ASSERT_TRUE(docs) << docs.error();
  const std::string id = (*docs)[0]["id"];
  const std::vector<db::ChunkRow> rows = chunks(id);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ((*docs)[0]["chunkCount"], rows.size());

  // Every stored passage is a text the engine embedded; together they hold
  // the original's words.
  for (const db::ChunkRow& row : rows) EXPECT_TRUE(engine_.was_embedded(row.text)) << row.text;
  const std::string sent = joined(rejoined(rows));
  const double accuracy = word_accuracy(scan.whole_reference(), sent);
  std::printf("scanned PDF import: word accuracy %.4f of the text sent for embedding\n", accuracy);
  EXPECT_GE(accuracy, 0.97) << sent;

  // The passages' pages run from the first page to the last, in order.
  std::int64_t last = 1;
  for (const db::ChunkRow& row : rows) {
    ASSERT_TRUE(row.pages) << "passage " << row.ordinal;
    EXPECT_LE(row.pages->first, row.pages->last);
    EXPECT_GE(row.pages->first, last);
    last = row.pages->last;
    EXPECT_LE(last, 3);
  }
  EXPECT_EQ(rows.front().pages->first, 1);
  EXPECT_EQ(rows.back().pages->last, 3);

  // A question on the sideways page is answered with citations of its page.
  auto answer = call("ask", {{"matterId", matter_},
                             {"question", "Which obligations survive termination, and what of confidential "
                                          "information disclosed by a court of competent jurisdiction?"},
                             {"useCloud", false}});
  ASSERT_TRUE(answer) << answer.error();
  const Json citations = (*answer)["assistant"]["citations"];
  ASSERT_FALSE(citations.empty()) << answer->dump();
  bool second_page = false;
  for (const Json& c : citations) {
    ASSERT_TRUE(c["pages"].is_array()) << c.dump();
    second_page |= c["pages"][0] <= 2 && c["pages"][1] >= 2;
  }
  EXPECT_TRUE(second_page) << citations.dump();

  // A passage shown on each scanned page is highlighted where its words
  // stand: boxes inside the drawn page, the sideways one included.
  for (std::int64_t page = 1; page <= 3; ++page) {
    const auto on_page = std::find_if(rows.begin(), rows.end(), [&](const db::ChunkRow& r) {
      return r.pages->first == page && r.pages->last == page;
    });
    ASSERT_NE(on_page, rows.end()) << "no passage lies on page " << page << " alone";
    auto shown = call("get_document_page", {{"documentId", id}, {"page", page}, {"scale", 1.0},
                                            {"ordinal", on_page->ordinal}, {"snippet", on_page->text.substr(0, 60)}});
    ASSERT_TRUE(shown) << "page " << page << ": " << shown.error();
    const Json boxes = (*shown)["highlights"];
    EXPECT_GE(boxes.size(), 3u) << "page " << page << ": a passage of a few lines";
    for (const Json& b : boxes) {
      EXPECT_GE(b[0].get<double>(), 0);
      EXPECT_GE(b[1].get<double>(), 0);
      EXPECT_LE(b[0].get<double>() + b[2].get<double>(), (*shown)["width"].get<double>() + 1) << "page " << page;
      EXPECT_LE(b[1].get<double>() + b[3].get<double>(), (*shown)["height"].get<double>() + 1) << "page " << page;
    }
  }
}

TEST_F(ScannedImportTest, PngPagesAndTheirMultiPageTiffImportToTheSamePassages) {
  const Scan scan = make_scan(dir_.path());
  std::vector<std::string> paths;
  for (const fs::path& png : scan.pngs) paths.push_back(png.string());
  paths.push_back(scan.tiff.string());
  auto docs = import(paths);
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 4u);

  // Each PNG is its page, read well; its words put back together from its passages.
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < 3; ++i) {
    pages.push_back(joined(rejoined(chunks((*docs)[i]["id"]))));
    const double accuracy = word_accuracy(scan.reference[i], pages.back());
    std::printf("PNG page %zu import: word accuracy %.4f\n", i + 1, accuracy);
    EXPECT_GE(accuracy, 0.95) << pages.back();
  }
  // The TIFF's passages are those of the three pages one after the other.
  std::vector<std::size_t> starts;
  const std::string text = rag::join_pages(pages, &starts);
  const std::vector<rag::Chunk> expected = rag::chunk_text(text, starts);
  const std::vector<db::ChunkRow> rows = chunks((*docs)[3]["id"]);
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].text, expected[i].text) << "passage " << i + 1;
    EXPECT_EQ(rows[i].pages, expected[i].pages) << "passage " << i + 1;
  }
}

// What cannot be read leaves no passages behind: the document is gone or
// has none, and no passage row names the matter.
TEST_F(ScannedImportTest, FilesThatCannotBeReadLeaveNoPassages) {
  const HostileFiles files = make_hostile_files(dir_.path(), make_scan(dir_.path()));
  for (const fs::path& path : {files.huge_png, files.blank_pdf}) {
    SCOPED_TRACE(path.filename().string());
    // The import may refuse the file with a sentence or keep it without passages.
    auto docs = import({path.string()});
    if (!docs) {
      EXPECT_FALSE(docs.error().empty());
    }
    const Json listed = *call("list_documents", {{"matterId", matter_}});
    for (const Json& doc : listed) {
      EXPECT_EQ(doc["chunkCount"], 0) << doc.dump();
      EXPECT_TRUE(chunks(doc["id"]).empty());
    }
    EXPECT_EQ(matter_chunk_rows(), 0);
  }
  // A TIFF cut in half: its first page and nothing past it, or nothing.
  auto docs = import({files.truncated_tiff.string()});
  if (!docs) {
    EXPECT_FALSE(docs.error().empty());
  }
  const Json after = *call("list_documents", {{"matterId", matter_}});
  for (const Json& doc : after) {
    const std::vector<db::ChunkRow> rows = chunks(doc["id"]);
    EXPECT_EQ(doc["chunkCount"], rows.size());
    for (const db::ChunkRow& row : rows) {
      ASSERT_TRUE(row.pages);
      EXPECT_EQ(row.pages->last, 1) << "a passage from a page the file no longer holds";
    }
  }
}

}  // namespace
