#pragma once
// The records the core exchanges with the database and sends to the page.
// to_json writes keys in the order the page expects.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace db {

struct Matter {
  std::string id;
  std::string name;
  std::string created_at;
  std::int64_t document_count = 0;
};

struct Document {
  std::string id;
  std::string matter_id;
  std::string name;
  std::optional<std::string> path;
  std::string added_at;
  std::int64_t chunk_count = 0;
  // Not sent to the page: the embedding model its chunks were made with
  // (absent for documents indexed before it was kept), and the length of its
  // first chunk's vector (absent without chunks).
  std::optional<std::string> embed_model;
  std::optional<std::int64_t> vector_length;
  // Sent as "needsReindex": its vectors cannot be compared with those of the
  // embedding model in use (see mark_needs_reindex).
  bool needs_reindex = false;
};

// The pages of a PDF that a passage covers, numbered from 1 as the PDF counts them.
struct PageSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const PageSpan&) const = default;
};

struct Citation {
  std::string doc_id;
  std::string doc_name;
  std::string locator;
  std::string snippet;
  // None for documents without pages, and for passages indexed before pages were kept.
  std::optional<PageSpan> pages = std::nullopt;
};

struct Message {
  std::string id;
  std::string matter_id;
  std::string role;
  std::string content;
  std::vector<Citation> citations;
  std::string created_at;
};

struct AuditEntry {
  std::string id;
  std::optional<std::string> matter_id;
  std::string action;
  std::string destination;
  std::optional<std::string> model;
  std::string detail;
  std::string created_at;
};

// Internal: read by retrieval and the document view, never sent to the page.
struct ChunkRow {
  std::string id;
  std::string document_id;
  std::string doc_name;
  std::int64_t ordinal = 0;
  std::string text;
  std::vector<float> embedding;
  std::optional<PageSpan> pages = std::nullopt;
};

base::Json to_json(const Matter& m);
base::Json to_json(const Document& d);
base::Json to_json(const Citation& c);
base::Json to_json(const Message& m);
base::Json to_json(const AuditEntry& a);

template <class T>
base::Json to_json(const std::vector<T>& items) {
  base::Json::array_t out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_json(item));
  return base::Json(std::move(out));
}

// The citations column: a JSON array of Citation objects. Decoding answers
// nullopt when the text is not such an array (any of the four text fields
// missing or mistyped); "pages" may be absent (older messages) and is null
// unless it is two page numbers in order.
std::string encode_citations(const std::vector<Citation>& citations);
std::optional<std::vector<Citation>> decode_citations(const std::string& text);

}  // namespace db
