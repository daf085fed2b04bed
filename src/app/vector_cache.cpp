/*
 * Keeps decoded vectors per matter in a map plus a recency list, all under one mutex. get_or_load
 * serves hits and makes concurrent loads of one matter share a single future. It records a stamp
 * before loading; put keeps the result only if that stamp has not moved, then evicts from the
 * list's tail until the total fits.
 */
#include "app/vector_cache.hpp"

#include "base/posix.hpp"

namespace app {

VectorCache::VectorCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

std::size_t VectorCache::default_budget() {
  const auto memory = posix::physical_memory();
  // Example: 16 GiB of memory gives a 4 GiB budget; when the memory size is unknown, the budget is
  // 1 GiB.
  return memory ? static_cast<std::size_t>(*memory / 4) : std::size_t{1} << 30;
}

VectorCache::Vectors VectorCache::get(const std::string& matter_id) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = entries_.find(matter_id);
  if (it == entries_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, it->second.recent);
  return it->second.vectors;
}

base::Result<VectorCache::Vectors> VectorCache::get_or_load(const std::string& matter_id, const Loader& load) {
  std::promise<base::Result<Vectors>> mine;
  std::uint64_t before = 0;
  {
    std::unique_lock<std::mutex> l(mutex_);
    if (auto it = entries_.find(matter_id); it != entries_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second.recent);
      return it->second.vectors;
    }
    if (auto it = loading_.find(matter_id); it != loading_.end()) {
      auto pending = it->second;
      l.unlock();
      // Waits outside the lock for the other caller's load and returns its result, success or
      // failure alike.
      return pending.get();
    }
    loading_.emplace(matter_id, mine.get_future().share());
    // The stamp is taken before load runs. Example: the stamp is 3; an invalidate during the load
    // makes it 4; put sees 4 != 3 and keeps nothing.
    before = stamp(matter_id);
  }
  base::Result<Vectors> loaded = load();
  if (loaded) put(matter_id, before, *loaded);
  {
    std::lock_guard<std::mutex> l(mutex_);
    loading_.erase(matter_id);
  }
  mine.set_value(loaded);
  return loaded;
}

std::uint64_t VectorCache::stamp(const std::string& matter_id) const {
  auto it = versions_.find(matter_id);
  return epoch_ + (it == versions_.end() ? 0 : it->second);
}

void VectorCache::put(const std::string& matter_id, std::uint64_t before, Vectors vectors) {
  const std::size_t size = vectors->bytes();
  std::lock_guard<std::mutex> l(mutex_);
  // A stale load or an entry larger than the whole budget is never stored.
  if (stamp(matter_id) != before || size > budget_) return;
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

void VectorCache::observe_data_version(std::int64_t version) {
  std::lock_guard<std::mutex> l(mutex_);
  if (data_version_ && *data_version_ == version) return;
  if (data_version_) {
    // The first version seen only sets the baseline. A later, different one means another process
    // committed.
    ++epoch_;
    drop_all();
  }
  data_version_ = version;
}

void VectorCache::forget_all() {
  std::lock_guard<std::mutex> l(mutex_);
  ++epoch_;
  drop_all();
  data_version_.reset();  // the new connection counts from its own start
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

void VectorCache::drop_all() {
  entries_.clear();
  recent_.clear();
  total_ = 0;
}

}  // namespace app
