#pragma once
// Each matter's decoded chunk vectors, kept between questions so a question
// does not decrypt and decode every row again. An entry is dropped whenever
// the matter's chunks change in this process, every entry is dropped when
// another process changed the database, and the oldest entries go when the
// total would pass the memory budget.
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "rag/retrieval.hpp"

namespace app {

class VectorCache {
 public:
  using Vectors = std::shared_ptr<const rag::MatterVectors>;
  using Loader = std::function<base::Result<Vectors>()>;

  explicit VectorCache(std::size_t budget_bytes = default_budget());

  // The matter's vectors from memory, else from `load`. One load of a matter
  // runs at a time: a caller that finds one in flight waits for it and shares
  // its outcome. What a load returns is kept only when no change to the
  // matter (or the database) was announced while it ran. The cache's lock is
  // never held while `load` runs.
  base::Result<Vectors> get_or_load(const std::string& matter_id, const Loader& load);

  // The cached vectors of a matter, or null.
  Vectors get(const std::string& matter_id);

  // Called after every change to a matter's chunks made by this process.
  void invalidate(const std::string& matter_id);

  // Told the database's data version before each use: a value that differs
  // from the last one means another process committed, and every entry goes.
  void observe_data_version(std::int64_t version);

  // Called when the database was replaced (a restore): every entry goes,
  // and loads still running are not kept.
  void forget_all();

  std::size_t bytes() const;

  // A quarter of the machine's memory.
  static std::size_t default_budget();

 private:
  struct Entry {
    Vectors vectors;
    std::size_t bytes = 0;
    std::list<std::string>::iterator recent;
  };
  // Rises with every change announced for the matter or the whole database.
  std::uint64_t stamp(const std::string& matter_id) const;
  void put(const std::string& matter_id, std::uint64_t stamp, Vectors vectors);
  void drop(const std::string& matter_id);
  void drop_all();

  mutable std::mutex mutex_;  // guards everything below
  std::size_t budget_;
  std::size_t total_ = 0;
  std::map<std::string, Entry> entries_;
  std::list<std::string> recent_;                   // most recently used first
  std::map<std::string, std::uint64_t> versions_;   // bumped by invalidate
  std::uint64_t epoch_ = 0;                         // bumped when another process changed the database
  std::optional<std::int64_t> data_version_;        // the last one observed
  std::map<std::string, std::shared_future<base::Result<Vectors>>> loading_;
};

}  // namespace app
