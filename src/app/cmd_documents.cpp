// Importing, re-indexing, viewing and deleting a matter's documents.
//
// Indexing waits on the local engine for every chunk (several requests in
// flight), so the Db lock is taken only around single storage calls and never
// across an engine request. Each indexed document records the embedding
// model that made its vectors, and the vectors' length is noted as that
// model's, so that vectors of another model are never ranked together.
#include <sys/stat.h>

#include <limits>
#include <memory>
#include <string_view>

#include "app/commands.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "rag/chunk.hpp"
#include "rag/embed_batch.hpp"
#include "rag/engine_client.hpp"
#include "rag/extract.hpp"
#include "rag/highlight.hpp"
#include "rag/reader.hpp"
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
  std::vector<std::string> ocr_languages;
};

EngineSettings engine_settings(const db::Connection& conn) {
  auto s = settings::read_settings(conn);
  return EngineSettings{s.ollama_url, s.embed_model, db::embedding_in_use(conn, s.embed_model),
                        std::move(s.ocr_languages)};
}

// The reader as the environment sets it up, reading scanned pages in the
// languages chosen in the settings.
rag::ReaderLaunch reader_for(const Context& ctx, std::vector<std::string> languages) {
  rag::ReaderLaunch reader = ctx.state.env().reader;
  reader.recognition.languages = std::move(languages);
  return reader;
}

rag::ReaderLaunch reader_for(Context& ctx) {
  std::vector<std::string> languages{settings::kDefaultOcrLanguage};
  if (auto conn = lock_db(ctx)) languages = settings::read_settings(**conn).ocr_languages;
  return reader_for(ctx, std::move(languages));
}

constexpr const char* kImportProgress = "import-progress";

// Tells the page how the import of `doc` goes.
void report_import(Context& ctx, const db::Document& doc, std::string_view stage, std::int64_t page = 0,
                   std::int64_t pages = 0) {
  ctx.events.emit(kImportProgress, Json{{"matterId", doc.matter_id},
                                        {"documentId", doc.id},
                                        {"name", doc.name},
                                        {"stage", std::string(stage)},
                                        {"page", page},
                                        {"pages", pages}});
}

// Notes `length` as the length of the model's vectors, when it is news.
void note_length(const db::Connection& conn, db::EmbeddingInUse& in_use, std::size_t length) {
  const auto n = static_cast<std::int64_t>(length);
  if (db::note_embedding_length(conn, in_use, n)) in_use.length = n;
}

// Notes the length of the run's first vector as the model's (all vectors of
// a batch have the first one's length).
void note_length(const db::Connection& conn, db::EmbeddingInUse& in_use, std::span<const rag::Embedding> run) {
  for (const rag::Embedding& e : run) {
    if (!e) continue;
    note_length(conn, in_use, e->size());
    return;
  }
}

// The document's display name: the path's last component as text (invalid
// UTF-8 replaced), or the whole path when it has none (it ends in "..", say).
std::string document_name(const std::string& path) {
  return posix::last_component(path).value_or(base::utf8_lossy(path));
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

constexpr const char* kChangedPage =
    "This document may have changed since it was indexed \u2014 the cited passage is not where it was.";

constexpr const char* kChangedNote =
    "This document may have changed since it was indexed \u2014 showing current content without a highlight.";

// The most text a view carries; a longer document is shown in part.
constexpr std::size_t kMaxViewText = 4u << 20;
// How far before a cited passage a partial view starts.
constexpr std::size_t kContextBeforeMatch = 64u << 10;

// The document's current text as the view shows it: from the view cache
// while the file keeps its size and modification time, else read again.
// Nothing when the file cannot be read. A Word file's paragraphs, one a line
// as read, are shown with a blank line between them as Word sets them apart.
std::shared_ptr<const ViewText> view_text(Context& ctx, const db::Document& doc) {
  auto info = posix::open_regular(*doc.path, rag::kMaxDocumentFile);
  if (!info) return nullptr;
  const ViewKey key{doc.id, static_cast<std::uint64_t>(info->info.st_size),
                    info->info.st_mtim.tv_sec * 1'000'000'000LL + info->info.st_mtim.tv_nsec};
  info->fd.reset();
  if (auto cached = ctx.state.views().find(key)) return cached;
  auto text = rag::extract_text(reader_for(ctx), *doc.path);
  if (!text) return nullptr;
  ViewText view;
  if (rag::file_extension(*doc.path) == "docx") {
    view.display.reserve(text->size() + text->size() / 16);
    for (char c : *text) {
      view.display.push_back(c);
      if (c == '\n') view.display.push_back('\n');
    }
  } else {
    view.display = std::move(*text);
  }
  view.full = rag::normalize_ws(view.display);
  auto shared = std::make_shared<const ViewText>(std::move(view));
  ctx.state.views().put(key, shared);
  return shared;
}

// The part of a long text that a view shows: all of it when it fits, else
// kMaxViewText bytes from shortly before `around`, cut at character starts.
struct TextWindow {
  std::string_view text;
  std::size_t start = 0;
  bool cut = false;
};

TextWindow window_of(std::string_view full, std::size_t around) {
  if (full.size() <= kMaxViewText) return {full, 0, false};
  auto char_start = [&](std::size_t at) {
    while (at > 0 && at < full.size() && (static_cast<unsigned char>(full[at]) & 0xc0) == 0x80) --at;
    return at;
  };
  std::size_t start = around > kContextBeforeMatch ? around - kContextBeforeMatch : 0;
  start = char_start(std::min(start, full.size() - kMaxViewText));
  const std::size_t end = char_start(std::min(full.size(), start + kMaxViewText));
  return {full.substr(start, end - start), start, true};
}

Json cut_note(const TextWindow& shown) {
  if (!shown.cut) return nullptr;
  return shown.start == 0 ? "This document is too long to show whole \u2014 showing its first 4 MiB of text."
                          : "This document is too long to show whole \u2014 showing the part around the cited passage.";
}

// The cited passage as the viewer searches for it: without the "…" that a
// shortened citation ends with, trimmed, white space normalised.
std::string prepare_snippet(std::string_view snippet) {
  static constexpr std::string_view kEllipsis = "\u2026";
  while (snippet.ends_with(kEllipsis)) snippet.remove_suffix(kEllipsis.size());
  return rag::normalize_ws(base::trim(snippet));
}

// Whether the stored passage is the one a citation quotes: it begins with
// the citation's snippet (no snippet: nothing to compare, so it is).
bool passage_quoted(const db::ChunkRow& chunk, const std::optional<std::string>& snippet) {
  return !snippet || std::string_view(chunk.text).starts_with(prepare_snippet(*snippet));
}

// Where `wanted` (words joined by single spaces) first stands in `full`
// (normalize_ws of `display`) beginning at a word, as bytes [begin, end) of
// `display`; nullopt when it does not.
std::optional<std::pair<std::size_t, std::size_t>> find_in_display(std::string_view display, std::string_view full,
                                                                   std::string_view wanted) {
  if (wanted.empty()) return std::nullopt;
  std::size_t from = full.find(wanted);
  while (from != std::string_view::npos && from > 0 && full[from - 1] != ' ') from = full.find(wanted, from + 1);
  if (from == std::string_view::npos) return std::nullopt;
  const std::size_t last = from + wanted.size() - 1;  // never a space: wanted has none at its ends
  // Word k of `full` begins at `at` and stands at `word.data()` in `display`.
  std::optional<std::size_t> begin, end;
  std::size_t at = 0;
  rag::for_each_word(display, [&](std::string_view word) {
    const auto in_display = static_cast<std::size_t>(word.data() - display.data());
    if (!begin && from >= at && from < at + word.size()) begin = in_display + (from - at);
    if (!end && last >= at && last < at + word.size()) end = in_display + (last - at) + 1;
    at += word.size() + 1;
  });
  if (!begin || !end) return std::nullopt;
  return std::pair{*begin, *end};
}

// Stores one run of embedded chunks of an import: run[k] belongs to
// chunks[first + k]; a failed embedding or insert only skips its chunk. The
// run is written in one transaction; if any insert of it fails, nothing of the
// transaction is kept and the run is stored again one chunk at a time, so each
// chunk stands or fails on its own. Returns how many chunks were stored.
std::int64_t store_run(const db::Connection& conn, const std::string& document_id, const std::string& matter_id,
                       const std::vector<rag::Chunk>& chunks, std::size_t first, std::span<rag::Embedding> run) {
  std::vector<db::NewChunk> ready;
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (!run[k]) continue;
    const rag::Chunk& chunk = chunks[first + k];
    ready.push_back({static_cast<std::int64_t>(chunk.ordinal), chunk.text, *run[k], chunk.pages});
  }
  if (ready.size() > 1 && db::add_chunks(conn, document_id, matter_id, ready)) {
    return static_cast<std::int64_t>(ready.size());
  }
  std::int64_t added = 0;
  for (const db::NewChunk& c : ready) {
    if (db::add_chunk(conn, document_id, matter_id, c.ordinal, c.text, c.embedding, c.pages)) added += 1;
  }
  return added;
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
  const rag::ReaderLaunch reader = reader_for(ctx, engine.ocr_languages);
  // The text went to the engine only when it was up.
  std::optional<std::string> model = engine_up ? std::optional(engine.embed_model) : std::nullopt;
  const std::string destination = engine_up ? rag::engine_destination(engine.url) : "local";

  std::vector<db::Document> imported;
  for (const std::string& path : paths) {
    db::Document doc;
    {
      auto conn = TRY(lock_db(ctx));
      doc = TRY(db::add_document(*conn, matter_id, document_name(path), path));
      if (engine_up) {
        TRY(db::set_document_model(*conn, doc.id, engine.embed_model));
        doc.embed_model = engine.embed_model;
      }
    }
    // Listed while it is read; cancel_import stops it and removes it whole.
    const Imports::Flag cancelled = ctx.state.imports().begin(doc.id);
    report_import(ctx, doc, "reading");
    bool read = true;
    if (engine_up) {
      // Extraction, empty text and failed embeddings leave the document with
      // fewer chunks or none; the page offers to re-index it.
      rag::ReadWatch watch{[&](int page, int pages) { report_import(ctx, doc, "recognising", page, pages); },
                           [&] { return cancelled->load(); }};
      auto text = rag::read_text(reader, path, watch);
      read = text.has_value();
      if (text && !cancelled->load()) {
        const std::vector<rag::Chunk> chunks = rag::chunk_text(text->text, text->page_starts);
        const auto total = static_cast<std::int64_t>(chunks.size());
        std::int64_t done = 0;
        if (total > 0) report_import(ctx, doc, "indexing", 0, total);
        base::Status closed;  // the database went away part-way
        rag::embed_in_order(engine.url, engine.embed_model, chunks,
                            [&](std::size_t first, std::span<rag::Embedding> run) {
                              if (cancelled->load()) return false;
                              {
                                auto conn = lock_db(ctx);
                                if (!conn) {
                                  closed = base::fail(conn.error());
                                  return false;
                                }
                                // A failed embedding or insert skips its chunk.
                                doc.chunk_count += store_run(**conn, doc.id, matter_id, chunks, first, run);
                                note_length(**conn, engine.in_use, run);
                                ctx.state.vectors().invalidate(matter_id);
                              }
                              done += static_cast<std::int64_t>(run.size());
                              report_import(ctx, doc, "indexing", done, total);
                              return true;
                            },
                            rag::kEmbedRequestsInFlight, ctx.state.env().engine_stall);
        if (!closed) ctx.state.imports().end(doc.id);
        TRY(closed);
      }
    }
    if (ctx.state.imports().end(doc.id)) {
      // Cancelled: nothing of the document stays, and the log says so.
      {
        auto conn = TRY(lock_db(ctx));
        TRY(db::delete_document(*conn, doc.id));
        ctx.state.vectors().invalidate(matter_id);
        base::discard(db::add_audit(*conn, matter_id, "import_cancelled", destination, model,
                                    doc.name + " (cancelled; nothing of it was kept)"));
      }
      report_import(ctx, doc, "cancelled");
      continue;
    }
    report_import(ctx, doc, read ? "finished" : "failed");
    imported.push_back(std::move(doc));
  }

  if (!imported.empty()) {
    std::string detail = std::to_string(imported.size()) + " file(s): ";
    for (std::size_t i = 0; i < imported.size(); ++i) detail += (i ? ", " : "") + imported[i].name;
    auto conn = TRY(lock_db(ctx));
    // An audit entry that cannot be written never fails its command.
    base::discard(db::add_audit(*conn, matter_id, "documents_imported", destination, model, detail));
  }
  return db::to_json(imported);
}

Result<Json> cancel_import(Context& ctx, const Args& args) {
  const auto [document_id] = TRY(read_cancel_import_args(args));
  return Json(ctx.state.imports().cancel(document_id));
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
  // The page follows a re-index as it follows an import, to its end, whichever way it ends.
  report_import(ctx, doc, "reading");
  struct Ended {
    Context& ctx;
    const db::Document& doc;
    bool done = false;
    ~Ended() { report_import(ctx, doc, done ? "finished" : "failed"); }
  } ended{ctx, doc};
  const rag::ReadWatch watch{[&](int page, int pages) { report_import(ctx, doc, "recognising", page, pages); }, {}};
  const rag::DocumentText text = TRY(rag::read_text(reader_for(ctx, engine.ocr_languages), *doc.path, watch));
  const std::vector<rag::Chunk> chunks = rag::chunk_text(text.text, text.page_starts);
  if (chunks.empty()) return base::fail("No searchable text found in this file \u2014 it may be a scanned image or empty.");

  // Every chunk is embedded before anything is stored; the new chunks then
  // replace the old ones in one transaction. The first failure ends the
  // re-index and leaves the document's previous passages as they were.
  std::vector<std::vector<float>> vectors;
  vectors.reserve(chunks.size());
  base::Status failed;
  const auto keep = [&](std::size_t, std::span<rag::Embedding> run) {
    for (rag::Embedding& e : run) {
      if (!e) {
        failed = base::fail(std::move(e).error());
        return false;
      }
      vectors.push_back(std::move(*e));
    }
    return true;
  };
  rag::embed_in_order(engine.url, engine.embed_model, chunks, keep, rag::kEmbedRequestsInFlight,
                      ctx.state.env().engine_stall);
  TRY(failed);
  std::vector<db::NewChunk> fresh;
  fresh.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    fresh.push_back({static_cast<std::int64_t>(chunks[i].ordinal), chunks[i].text, vectors[i], chunks[i].pages});
  }
  const auto stored = static_cast<std::int64_t>(fresh.size());
  {
    auto conn = TRY(lock_db(ctx));
    auto replaced = db::replace_document_chunks(*conn, doc.id, doc.matter_id, fresh, engine.embed_model);
    ctx.state.vectors().invalidate(doc.matter_id);
    TRY(replaced);
    if (!vectors.empty()) note_length(*conn, engine.in_use, vectors.front().size());
  }

  auto conn = TRY(lock_db(ctx));
  // An audit entry that cannot be written never fails its command.
  base::discard(db::add_audit(*conn, doc.matter_id, "document_reindexed", rag::engine_destination(engine.url),
                              engine.embed_model, doc.name + " (" + std::to_string(stored) + " passage(s))"));
  auto after = TRY(db::get_document(*conn, document_id));
  if (!after) return base::fail(kNoDocument);
  db::mark_needs_reindex(*after, engine.in_use);
  ended.done = true;
  return db::to_json(*after);
}

Result<Json> get_document_view(Context& ctx, const Args& args) {
  const auto [document_id, snippet, ordinal] = TRY(read_get_document_view_args(args));

  // The rows are read under the lock, the file is read and extracted without
  // it (a large PDF takes seconds), and the lock is taken again only for the
  // stored passages.
  db::Document doc;
  std::optional<db::ChunkRow> cited;
  {
    auto conn = TRY(lock_db(ctx));
    auto found = TRY(db::get_document(*conn, document_id));
    if (!found) return base::fail(kNoDocument);
    doc = std::move(*found);
    if (ordinal) cited = TRY(db::get_chunk(*conn, doc.id, *ordinal));
  }
  // The passage shown whole: the cited chunk when it is still the one quoted.
  if (cited && !passage_quoted(*cited, snippet)) cited.reset();

  if (doc.path) {
    if (auto texts = view_text(ctx, doc)) {
      const std::string_view text = texts->full;
      const std::string wanted = snippet ? prepare_snippet(*snippet) : std::string();
      const std::size_t at = wanted.empty() ? std::string::npos : text.find(wanted);
      Json view;
      if (!snippet) {
        const TextWindow shown = window_of(text, 0);
        view = view_json("full", std::string(shown.text), nullptr, nullptr, nullptr, cut_note(shown));
      } else if (at == std::string::npos) {
        const TextWindow shown = window_of(text, 0);
        std::string note = kChangedNote;
        if (shown.cut) note += std::string(" ") + cut_note(shown).get<std::string>();
        view = view_json("full", std::string(shown.text), nullptr, nullptr, nullptr, note);
      } else {
        const TextWindow shown = window_of(text, at);
        const std::size_t offset = base::utf16_length(text.substr(shown.start, at - shown.start));
        const std::size_t length = base::utf16_length(wanted);
        view = view_json("full", std::string(shown.text), nullptr, offset, length, cut_note(shown));
      }
      // The text as the document sets it out, with the whole passage located
      // in it, white space aside.
      const std::string_view display = texts->display;
      const auto passage = find_in_display(display, text, cited ? std::string_view(cited->text) : wanted);
      const TextWindow shown = window_of(display, passage ? passage->first : 0);
      view["text"] = std::string(shown.text);
      view["passageOffset"] = nullptr;
      view["passageLen"] = nullptr;
      const std::size_t shown_end = shown.start + shown.text.size();
      if (passage && passage->first >= shown.start && passage->first < shown_end) {
        const std::size_t end = std::min(passage->second, shown_end);
        view["passageOffset"] = base::utf16_length(display.substr(shown.start, passage->first - shown.start));
        view["passageLen"] = base::utf16_length(display.substr(passage->first, end - passage->first));
      }
      return view;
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
  Json view = view_json("chunks", nullptr, std::move(chunks), nullptr, nullptr, note);
  view["text"] = nullptr;
  view["passageOffset"] = nullptr;
  view["passageLen"] = nullptr;
  return view;
}

Result<Json> get_document_page(Context& ctx, const Args& args) {
  const auto [document_id, page, scale, ordinal, snippet] = TRY(read_get_document_page_args(args));
  if (!(scale >= rag::kMinPageScale && scale <= rag::kMaxPageScale)) {
    return base::fail("The page scale must be between 0.25 and 4.");
  }

  db::Document doc;
  std::optional<db::ChunkRow> cited;
  {
    auto conn = TRY(lock_db(ctx));
    auto found = TRY(db::get_document(*conn, document_id));
    if (!found) return base::fail(kNoDocument);
    doc = std::move(*found);
    if (ordinal) {
      cited = TRY(db::get_chunk(*conn, doc.id, *ordinal));
      if (!cited) return base::fail(kChangedPage);
    }
  }
  if (!doc.path) return base::fail("The original file isn't available for this document.");
  const auto format = rag::format_for_extension(rag::file_extension(*doc.path));
  if (format != rag::DocumentFormat::pdf && format != rag::DocumentFormat::image) {
    return base::fail("Only a PDF document or an image can be shown page by page.");
  }
  if (page < 1 || page > std::numeric_limits<int>::max()) {
    return base::fail("This document has no page " + std::to_string(page) + ".");
  }
  if (!posix::open_regular(*doc.path, rag::kMaxDocumentFile)) {
    return base::fail("The original file could not be found on disk.");
  }
  if (cited && !passage_quoted(*cited, snippet)) return base::fail(kChangedPage);

  const rag::DrawnPage drawn = TRY(rag::draw_page(reader_for(ctx), *doc.path, static_cast<int>(page), scale, *format));
  Json highlights = Json::array();
  if (cited && cited->pages) {
    const rag::PassagePart part = rag::passage_part(*cited->pages, page);
    const auto boxes = rag::passage_boxes(drawn.text, drawn.words, cited->text, part);
    if (!boxes) return base::fail(kChangedPage);
    for (const rag::Rect& r : rag::highlight_rects(drawn.words, *boxes, drawn.pixel_width / drawn.width,
                                                   drawn.pixel_height / drawn.height)) {
      highlights.push_back(Json::array({r.x, r.y, r.w, r.h}));
    }
  }
  Json j = Json::object();
  j["pageCount"] = drawn.page_count;
  j["width"] = drawn.pixel_width;
  j["height"] = drawn.pixel_height;
  j["png"] = base::base64(drawn.png);
  j["highlights"] = std::move(highlights);
  j["page"] = page;
  j["pointWidth"] = drawn.width;
  j["pointHeight"] = drawn.height;
  return j;
}

Result<Json> delete_document(Context& ctx, const Args& args) {
  const auto [document_id] = TRY(read_delete_document_args(args));
  auto conn = TRY(lock_db(ctx));
  auto doc = TRY(db::get_document(*conn, document_id));
  auto deleted = db::delete_document(*conn, document_id);
  if (doc) ctx.state.vectors().invalidate(doc->matter_id);
  TRY(deleted);
  // An audit entry that cannot be written never fails its command.
  if (doc) base::discard(db::add_audit(*conn, doc->matter_id, "document_deleted", "local", std::nullopt, doc->name));
  return nullptr;
}

// Argument readers.

Result<ImportDocumentsArgs> read_import_documents_args(const Args& args) {
  ImportDocumentsArgs out;
  out.matter_id = TRY(args.text("matterId"));
  out.paths = TRY(args.path_list("paths"));
  return out;
}

Result<ReindexDocumentArgs> read_reindex_document_args(const Args& args) {
  return ReindexDocumentArgs{TRY(args.text("documentId"))};
}

Result<GetDocumentViewArgs> read_get_document_view_args(const Args& args) {
  GetDocumentViewArgs out;
  out.document_id = TRY(args.text("documentId"));
  out.snippet = TRY(args.optional_text("snippet"));
  out.ordinal = TRY(args.optional_integer("ordinal"));
  return out;
}

Result<GetDocumentPageArgs> read_get_document_page_args(const Args& args) {
  GetDocumentPageArgs out;
  out.document_id = TRY(args.text("documentId"));
  out.page = TRY(args.integer("page"));
  out.scale = TRY(args.number("scale"));
  out.ordinal = TRY(args.optional_integer("ordinal"));
  out.snippet = TRY(args.optional_text("snippet"));
  return out;
}

Result<CancelImportArgs> read_cancel_import_args(const Args& args) {
  return CancelImportArgs{TRY(args.text("documentId"))};
}

Result<DeleteDocumentArgs> read_delete_document_args(const Args& args) {
  return DeleteDocumentArgs{TRY(args.text("documentId"))};
}

}  // namespace app::commands
