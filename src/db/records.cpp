#include "db/records.hpp"

namespace db {

using base::Json;

namespace {
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json to_json(const Matter& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["createdAt"] = m.created_at;
  j["documentCount"] = m.document_count;
  return j;
}

Json to_json(const Document& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["matterId"] = d.matter_id;
  j["name"] = d.name;
  j["path"] = optional_json(d.path);
  j["addedAt"] = d.added_at;
  j["chunkCount"] = d.chunk_count;
  return j;
}

Json to_json(const Citation& c) {
  Json j = Json::object();
  j["docId"] = c.doc_id;
  j["docName"] = c.doc_name;
  j["locator"] = c.locator;
  j["snippet"] = c.snippet;
  return j;
}

Json to_json(const Message& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["matterId"] = m.matter_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["citations"] = to_json(m.citations);
  j["createdAt"] = m.created_at;
  return j;
}

Json to_json(const AuditEntry& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["matterId"] = optional_json(a.matter_id);
  j["action"] = a.action;
  j["destination"] = a.destination;
  j["model"] = optional_json(a.model);
  j["detail"] = a.detail;
  j["createdAt"] = a.created_at;
  return j;
}

std::string encode_citations(const std::vector<Citation>& citations) {
  try {
    return to_json(citations).dump();
  } catch (const Json::exception&) {
    // Text that is not valid UTF-8 cannot be encoded; the column then holds "[]".
    return "[]";
  }
}

std::optional<std::vector<Citation>> decode_citations(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return std::nullopt;
  std::vector<Citation> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    if (!item.is_object()) return std::nullopt;
    Citation c;
    for (auto [key, field] : {std::pair{"docId", &c.doc_id}, std::pair{"docName", &c.doc_name},
                              std::pair{"locator", &c.locator}, std::pair{"snippet", &c.snippet}}) {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace db
