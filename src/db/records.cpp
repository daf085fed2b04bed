/*
 * Turns the database record structs into JSON objects for the page, and stores a message's
 * citations as JSON text and reads them back. Each to_json builds its object through object_of, so
 * keys come out in the order they are passed, and an optional string becomes JSON null through
 * optional_json. encode_citations writes the array form. decode_citations rejects the whole column
 * if any citation lacks one of its text fields, but a bad "pages" value only leaves that one
 * citation without pages.
 */
#include "db/records.hpp"

namespace db {

using base::Json;

namespace {
// An absent value becomes JSON null rather than an empty string, so the page can tell "none" apart
// from "".
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// An object whose keys are known to be distinct, built in one allocation
// rather than by operator[], which searches and regrows per key: listing a
// thousand matters builds a thousand of these.
template <class... Fields>
Json object_of(Fields&&... fields) {
  // object_t here has reserve and emplace_back, so it is a sequence of pairs and keeps insertion
  // order. Nothing checks that keys are distinct, so callers must pass distinct ones.
  Json::object_t o;
  o.reserve(sizeof...(fields));
  (o.emplace_back(std::forward<Fields>(fields)), ...);
  return Json(std::move(o));
}

using Field = std::pair<const std::string, Json>;

// [first, last]: two page numbers from 1, in order; anything else is no pages.
std::optional<PageSpan> decode_pages(const Json& j) {
  // For example, [3, 5] passes this check, while [3] or ["3", 5] yields no pages.
  if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer()) return std::nullopt;
  const PageSpan span{j[0].get<std::int64_t>(), j[1].get<std::int64_t>()};
  // [3, 5] and [4, 4] are kept. [0, 2] (page numbers start at 1) and [5, 3] (out of order) yield
  // no pages.
  if (span.first < 1 || span.last < span.first) return std::nullopt;
  return span;
}
}  // namespace

Json to_json(const Matter& m) {
  return object_of(Field{"id", m.id},
                   Field{"name", m.name},
                   Field{"createdAt", m.created_at},
                   Field{"documentCount", m.document_count});
}

Json to_json(const Document& d) {
  return object_of(Field{"id", d.id},
                   Field{"matterId", d.matter_id},
                   Field{"name", d.name},
                   Field{"path", optional_json(d.path)},
                   Field{"addedAt", d.added_at},
                   Field{"chunkCount", d.chunk_count},
                   Field{"needsReindex", d.needs_reindex});
}

Json to_json(const Citation& c) {
  return object_of(Field{"docId", c.doc_id},
                   Field{"docName", c.doc_name},
                   Field{"locator", c.locator},
                   Field{"snippet", c.snippet},
                   Field{"pages", c.pages ? Json::array({c.pages->first, c.pages->last}) : Json(nullptr)});
}

Json to_json(const Message& m) {
  return object_of(Field{"id", m.id},
                   Field{"matterId", m.matter_id},
                   Field{"role", m.role},
                   Field{"content", m.content},
                   Field{"citations", to_json(m.citations)},
                   Field{"createdAt", m.created_at});
}

Json to_json(const AuditEntry& a) {
  return object_of(Field{"id", a.id},
                   Field{"matterId", optional_json(a.matter_id)},
                   Field{"action", a.action},
                   Field{"destination", a.destination},
                   Field{"model", optional_json(a.model)},
                   Field{"detail", a.detail},
                   Field{"createdAt", a.created_at});
}

std::string encode_citations(const std::vector<Citation>& citations) {
  return base::dump_lossy(to_json(citations));
}

std::optional<std::vector<Citation>> decode_citations(const std::string& text) {
  // Text that fails to parse is mapped to null, which fails the array check. Unparseable text and
  // non-array JSON therefore both yield nullopt.
  Json j = base::parse_json(text).value_or(nullptr);
  if (!j.is_array()) return std::nullopt;
  std::vector<Citation> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    if (!item.is_object()) return std::nullopt;
    Citation c;
    // Pointers into c let one loop fill all four required strings. A missing or non-string field
    // rejects the whole column, not just this item.
    for (auto [key, field] : {std::pair{"docId", &c.doc_id}, std::pair{"docName", &c.doc_name},
                              std::pair{"locator", &c.locator}, std::pair{"snippet", &c.snippet}}) {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    // A "pages" key that is absent, or present but malformed, leaves c.pages empty instead of
    // failing the decode.
    if (auto it = item.find("pages"); it != item.end()) c.pages = decode_pages(*it);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace db
