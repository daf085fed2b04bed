#pragma once
// The document view's text of the last few documents viewed, so that opening
// a citation again does not read and extract the file again. An entry is
// found only while the file keeps the size and modification time it had when
// it was read; the texts together stay within a byte budget, the least
// recently viewed going first.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace app {

// A document's current text as the view shows it, and its white space normalised.
struct ViewText {
  std::string display;  // paragraphs and line breaks kept
  std::string full;     // normalize_ws(display)
  std::size_t bytes() const { return display.size() + full.size(); }
};

struct ViewKey {
  std::string document_id;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const ViewKey&) const = default;
};

class ViewCache {
 public:
  explicit ViewCache(std::size_t max_bytes = 64u << 20) : max_bytes_(max_bytes) {}

  // The texts stored under exactly this key, or null.
  std::shared_ptr<const ViewText> find(const ViewKey& key);
  // Stores the texts, replacing what the document had; texts larger than the
  // whole budget are not kept.
  void put(const ViewKey& key, std::shared_ptr<const ViewText> text);

 private:
  struct Entry {
    ViewKey key;
    std::shared_ptr<const ViewText> text;
  };
  const std::size_t max_bytes_;
  std::mutex mutex_;            // guards entries_ and bytes_; held only to look up or store, never while reading
  std::list<Entry> entries_;   // most recently viewed first
  std::size_t bytes_ = 0;      // the texts' bytes() added up
};

}  // namespace app
