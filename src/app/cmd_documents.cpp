// Importing, re-indexing, viewing and deleting a matter's documents.
//
// Indexing waits on the local engine for every chunk (several requests in
// flight), so the Db lock is taken only around single storage calls and never
// across an engine request. Each indexed document records the embedding
// model that made its vectors, and the vectors' length is noted as that
// model's, so that vectors of another model are never ranked together.
#include <sys/stat.h>

#include <string_view>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "rag/chunk.hpp"
#include "rag/embed_batch.hpp"
#include "rag/engine_client.hpp"
#include "rag/extract.hpp"
#include "rag/text.hpp"
#include "settings/settings.hpp"

namespace app::commands {
using base::Json;
using base::Result;

namespace {

constexpr const char* kNoDocument = "That document no longer exists.";

struct EngineSettings {
  std::string url;
  std::string embed_model;
  db::EmbeddingInUse in_use;  // the embedding model's vector length as known so far
};

EngineSettings engine_settings(const db::Connection& conn) {
  auto s = settings::read_settings(conn);
  return EngineSettings{s.ollama_url, s.embed_model, db::embedding_in_use(conn, s.embed_model)};
}

// Notes the length of the run's first vector as the model's (all vectors of
// a batch have the first one's length).
void note_length(const db::Connection& conn, db::EmbeddingInUse& in_use, std::span<const rag::Embedding> run) {
  for (const rag::Embedding& e : run) {
    if (!e) continue;
    const auto length = static_cast<std::int64_t>(e->size());
    if (db::note_embedding_length(conn, in_use, length)) in_use.length = length;
    return;
  }
}

// The document's display name: the path's last component as text (invalid
// UTF-8 replaced), or the whole path when it has none (it ends in "..", say).
std::string document_name(const std::string& path) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string_view part(path.data() + pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return base::utf8_lossy(path);
  return base::utf8_lossy(last);
}

Json view_json(const char* mode, Json full_text, Json chunks, Json offset, Json length, Json note) {
  Json j = Json::object();
  j["mode"] = mode;
  j["fullText"] = std::move(full_text);
  j["chunks"] = std::move(chunks);
  j["matchOffset"] = std::move(offset);
  j["matchLen"] = std::move(length);
  j["note"] = std::move(note);
  return j;
}

// The cited passage as the viewer searches for it: without the "…" that a
// shortened citation ends with, trimmed, white space normalised.
std::string prepare_snippet(std::string_view snippet) {
  static constexpr std::string_view kEllipsis = "\u2026";
  while (snippet.ends_with(kEllipsis)) snippet.remove_suffix(kEllipsis.size());
  return rag::normalize_ws(base::trim(snippet));
}

struct StoredRun {
  std::int64_t added = 0;
  base::Status failure;  // the failure that stopped the run, when stopping
};

// Stores one run of embedded chunks: run[k] belongs to chunks[first + k].
// With `stop_at_failure` the run ends at the first failed embedding or
// insert (that failure is returned); without it each failure only skips its
// chunk. The run is written in one transaction; if any insert of it fails,
// nothing of the transaction is kept and the run is stored again one chunk at
// a time, so each chunk stands or fails on its own.
StoredRun store_run(const db::Connection& conn, const std::string& document_id, const std::string& matter_id,
                    const std::vector<rag::Chunk>& chunks, std::size_t first, std::span<rag::Embedding> run,
                    bool stop_at_failure) {
  std::vector<db::NewChunk> ready;
  base::Status embed_failure;
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (!run[k]) {
      if (!stop_at_failure) continue;
      embed_failure = base::fail(run[k].error());
      break;
    }
    const rag::Chunk& chunk = chunks[first + k];
    ready.push_back({static_cast<std::int64_t>(chunk.ordinal), chunk.text, *run[k]});
  }
  StoredRun result;
  if (ready.size() > 1 && db::add_chunks(conn, document_id, matter_id, ready)) {
    result.added = static_cast<std::int64_t>(ready.size());
  } else {
    for (const db::NewChunk& c : ready) {
      auto added = db::add_chunk(conn, document_id, matter_id, c.ordinal, c.text, c.embedding);
      if (added) {
        result.added += 1;
      } else if (stop_at_failure) {
        result.failure = base::fail(added.error());
        return result;
      }
    }
  }
  result.failure = std::move(embed_failure);
  return result;
}

}  // namespace

Result<Json> import_documents(Context& ctx, const Args& args) {
  const auto [matter_id, paths] = TRY(read_import_documents_args(args));

  EngineSettings engine;
  {
    auto conn = TRY(lock_db(ctx));
    engine = engine_settings(*conn);
  }
  const bool engine_up = rag::health(engine.url);

  std::vector<db::Document> imported;
  for (const std::string& path : paths) {
    db::Document doc;
    {
      auto conn = TRY(lock_db(ctx));
      doc = TRY(db::add_document(*conn, matter_id, document_name(path), path));
      if (engine_up) {
        TRY_STATUS(db::set_document_model(*conn, doc.id, engine.embed_model));
        doc.embed_model = engine.embed_model;
      }
    }
    if (engine_up) {
      // Extraction, empty text and failed embeddings leave the document with
      // fewer chunks or none; the page offers to re-index it.
      if (auto text = rag::extract_text(path)) {
        const std::vector<rag::Chunk> chunks = rag::chunk_text(*text);
        base::Status closed;  // the database went away part-way
        rag::embed_in_order(engine.url, engine.embed_model, chunks,
                            [&](std::size_t first, std::span<rag::Embedding> run) {
                              auto conn = lock_db(ctx);
                              if (!conn) {
                                closed = base::fail(conn.error());
                                return false;
                              }
                              // A failed embedding or insert skips its chunk.
                              doc.chunk_count += store_run(**conn, doc.id, matter_id, chunks, first, run, false).added;
                              note_length(**conn, engine.in_use, run);
                              ctx.state.vectors().invalidate(matter_id);
                              return true;
                            });
        TRY_STATUS(closed);
      }
    }
    imported.push_back(std::move(doc));
  }

  if (!imported.empty()) {
    std::string detail = std::to_string(imported.size()) + " file(s): ";
    for (std::size_t i = 0; i < imported.size(); ++i) detail += (i ? ", " : "") + imported[i].name;
    auto conn = TRY(lock_db(ctx));
    // The text went to the engine only when it was up.
    std::optional<std::string> model = engine_up ? std::optional(engine.embed_model) : std::nullopt;
    const std::string destination = engine_up ? rag::engine_destination(engine.url) : "local";
    (void)db::add_audit(*conn, matter_id, "documents_imported", destination, model, detail);
  }
  return db::to_json(imported);
}

Result<Json> reindex_document(Context& ctx, const Args& args) {
  const auto [document_id] = TRY(read_reindex_document_args(args));

  db::Document doc;
  EngineSettings engine;
  {
    auto conn = TRY(lock_db(ctx));
    auto found = TRY(db::get_document(*conn, document_id));
    if (!found) return base::fail(kNoDocument);
    doc = std::move(*found);
    engine = engine_settings(*conn);
  }
  if (!doc.path) return base::fail("This document has no stored file on disk to re-index.");
  if (!rag::health(engine.url)) return base::fail("Can't reach the local AI engine (Ollama). Start it, then re-index.");
  const std::string text = TRY(rag::extract_text(*doc.path));
  const std::vector<rag::Chunk> chunks = rag::chunk_text(text);
  if (chunks.empty()) return base::fail("No searchable text found in this file \u2014 it may be a scanned image or empty.");

  {
    auto conn = TRY(lock_db(ctx));
    auto cleared = db::clear_document_chunks(*conn, doc.id);
    ctx.state.vectors().invalidate(doc.matter_id);
    TRY_STATUS(cleared);
    TRY_STATUS(db::set_document_model(*conn, doc.id, engine.embed_model));
  }
  // The first failure ends the re-index; the chunks before it stay stored.
  std::int64_t stored = 0;
  base::Status failed;
  rag::embed_in_order(engine.url, engine.embed_model, chunks, [&](std::size_t first, std::span<rag::Embedding> run) {
    auto conn = lock_db(ctx);
    if (!conn) {
      failed = base::fail(conn.error());
      return false;
    }
    StoredRun result = store_run(**conn, doc.id, doc.matter_id, chunks, first, run, true);
    note_length(**conn, engine.in_use, run);
    ctx.state.vectors().invalidate(doc.matter_id);
    stored += result.added;
    failed = std::move(result.failure);
    return failed.has_value();
  });
  TRY_STATUS(failed);

  auto conn = TRY(lock_db(ctx));
  (void)db::add_audit(*conn, doc.matter_id, "document_reindexed", rag::engine_destination(engine.url),
                      engine.embed_model, doc.name + " (" + std::to_string(stored) + " passage(s))");
  auto after = TRY(db::get_document(*conn, document_id));
  if (!after) return base::fail(kNoDocument);
  db::mark_needs_reindex(*after, engine.in_use);
  return db::to_json(*after);
}

Result<Json> get_document_view(Context& ctx, const Args& args) {
  const auto [document_id, snippet] = TRY(read_get_document_view_args(args));

  // The row is read under the lock, the file is read and extracted without
  // it (a large PDF takes seconds), and the lock is taken again only for the
  // stored passages.
  db::Document doc;
  {
    auto conn = TRY(lock_db(ctx));
    auto found = TRY(db::get_document(*conn, document_id));
    if (!found) return base::fail(kNoDocument);
    doc = std::move(*found);
  }

  if (doc.path) {
    struct stat info {};
    if (::stat(doc.path->c_str(), &info) == 0) {
      if (auto text = rag::extract_text(*doc.path)) {
        std::string full = rag::normalize_ws(*text);
        if (!snippet) return view_json("full", full, nullptr, nullptr, nullptr, nullptr);
        const std::string wanted = prepare_snippet(*snippet);
        const std::size_t at = wanted.empty() ? std::string::npos : full.find(wanted);
        if (at == std::string::npos) {
          return view_json("full", full, nullptr, nullptr, nullptr,
                           "This document may have changed since it was indexed \u2014 showing current content "
                           "without a highlight.");
        }
        const std::size_t offset = base::utf16_length(std::string_view(full).substr(0, at));
        const std::size_t length = base::utf16_length(wanted);
        return view_json("full", full, nullptr, offset, length, nullptr);
      }
    }
  }

  std::vector<db::ChunkRow> rows;
  {
    auto conn = TRY(lock_db(ctx));
    rows = TRY(db::get_document_chunks(*conn, doc.id));
  }
  Json chunks = Json::array();
  for (const db::ChunkRow& row : rows) {
    Json c = Json::object();
    c["ordinal"] = row.ordinal;
    c["text"] = row.text;
    chunks.push_back(std::move(c));
  }
  const char* note = doc.path
                         ? "The original file could not be found on disk \u2014 showing the indexed passages instead."
                         : "The original file isn't available for this document \u2014 showing the indexed passages "
                           "instead.";
  return view_json("chunks", nullptr, std::move(chunks), nullptr, nullptr, note);
}

Result<Json> delete_document(Context& ctx, const Args& args) {
  const auto [document_id] = TRY(read_delete_document_args(args));
  auto conn = TRY(lock_db(ctx));
  auto doc = TRY(db::get_document(*conn, document_id));
  auto deleted = db::delete_document(*conn, document_id);
  if (doc) ctx.state.vectors().invalidate(doc->matter_id);
  TRY_STATUS(deleted);
  if (doc) (void)db::add_audit(*conn, doc->matter_id, "document_deleted", "local", std::nullopt, doc->name);
  return nullptr;
}

// Argument readers.

Result<ImportDocumentsArgs> read_import_documents_args(const Args& args) {
  ImportDocumentsArgs out;
  out.matter_id = TRY(args.text("matterId"));
  out.paths = TRY(args.text_list("paths"));
  return out;
}

Result<ReindexDocumentArgs> read_reindex_document_args(const Args& args) {
  return ReindexDocumentArgs{TRY(args.text("documentId"))};
}

Result<GetDocumentViewArgs> read_get_document_view_args(const Args& args) {
  GetDocumentViewArgs out;
  out.document_id = TRY(args.text("documentId"));
  out.snippet = TRY(args.optional_text("snippet"));
  return out;
}

Result<DeleteDocumentArgs> read_delete_document_args(const Args& args) {
  return DeleteDocumentArgs{TRY(args.text("documentId"))};
}

}  // namespace app::commands
