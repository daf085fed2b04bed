#include "app/vector_cache.hpp"

#include <unistd.h>

namespace app {

VectorCache::VectorCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

std::size_t VectorCache::default_budget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::size_t{1} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 4;
}

std::shared_ptr<const rag::MatterVectors> VectorCache::get(const std::string& matter_id) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = entries_.find(matter_id);
  if (it == entries_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, it->second.recent);
  return it->second.vectors;
}

std::uint64_t VectorCache::version(const std::string& matter_id) {
  std::lock_guard<std::mutex> l(mutex_);
  return versions_[matter_id];
}

void VectorCache::put(const std::string& matter_id, std::uint64_t version,
                      std::shared_ptr<const rag::MatterVectors> vectors) {
  const std::size_t size = vectors->bytes();
  std::lock_guard<std::mutex> l(mutex_);
  if (versions_[matter_id] != version || size > budget_) return;
  drop(matter_id);
  while (total_ + size > budget_ && !recent_.empty()) drop(recent_.back());
  recent_.push_front(matter_id);
  entries_[matter_id] = Entry{std::move(vectors), size, recent_.begin()};
  total_ += size;
}

void VectorCache::invalidate(const std::string& matter_id) {
  std::lock_guard<std::mutex> l(mutex_);
  ++versions_[matter_id];
  drop(matter_id);
}

std::size_t VectorCache::bytes() const {
  std::lock_guard<std::mutex> l(mutex_);
  return total_;
}

void VectorCache::drop(const std::string& matter_id) {
  auto it = entries_.find(matter_id);
  if (it == entries_.end()) return;
  total_ -= it->second.bytes;
  recent_.erase(it->second.recent);
  entries_.erase(it);
}

}  // namespace app
