/*
 * Keeps view texts in a recency list under a mutex. find scans for an exact key and moves a hit to
 * the front. put first removes every entry of that document, whatever its key.
 */
#include "app/view_cache.hpp"

namespace app {

std::shared_ptr<const ViewText> ViewCache::find(const ViewKey& key) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().text;
  }
  return nullptr;
}

void ViewCache::put(const ViewKey& key, std::shared_ptr<const ViewText> text) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->key.document_id == key.document_id) {
      bytes_ -= it->text->bytes();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // A null text, or one larger than the budget, still removes the document's old entries above.
  if (!text || text->bytes() > max_bytes_) return;
  bytes_ += text->bytes();
  entries_.push_front({key, std::move(text)});
  while (bytes_ > max_bytes_) {
    bytes_ -= entries_.back().text->bytes();
    entries_.pop_back();
  }
}

}  // namespace app
