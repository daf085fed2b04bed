#pragma once
// Each matter's decoded chunk vectors, kept between questions so a question
// does not decrypt and decode every row again. An entry is dropped whenever
// the matter's chunks change, and the oldest entries go when the total would
// pass the memory budget.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rag/retrieval.hpp"

namespace app {

class VectorCache {
 public:
  explicit VectorCache(std::size_t budget_bytes = default_budget());

  // The cached vectors of a matter, or null.
  std::shared_ptr<const rag::MatterVectors> get(const std::string& matter_id);

  // Read before loading a matter's chunks; `put` keeps the loaded vectors
  // only if no change was announced in between.
  std::uint64_t version(const std::string& matter_id);
  void put(const std::string& matter_id, std::uint64_t version, std::shared_ptr<const rag::MatterVectors> vectors);

  // Called after every change to a matter's chunks.
  void invalidate(const std::string& matter_id);

  std::size_t bytes() const;

  // A quarter of the machine's memory.
  static std::size_t default_budget();

 private:
  struct Entry {
    std::shared_ptr<const rag::MatterVectors> vectors;
    std::size_t bytes = 0;
    std::list<std::string>::iterator recent;
  };
  void drop(const std::string& matter_id);

  mutable std::mutex mutex_;                     // guards everything below
  std::size_t budget_;
  std::size_t total_ = 0;
  std::map<std::string, Entry> entries_;
  std::list<std::string> recent_;                 // most recently used first
  std::map<std::string, std::uint64_t> versions_;  // bumped by invalidate
};

}  // namespace app
