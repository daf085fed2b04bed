// Scoring every chunk of a matter: rank_chunks over 10,000 and 100,000 chunks
// of 768 dimensions, as GB/s of vector data, against a plain sequential read
// (a sum) of the same bytes measured in the same run. Then the whole retrieval
// step of a question for 100,000 chunks: load them from the encrypted
// database, score, choose.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "bench_util.hpp"
#include "crypto/crypto.hpp"
#include "db/db.hpp"
#include "rag/retrieval.hpp"
#include "secrets/secrets.hpp"

namespace fs = std::filesystem;
constexpr std::size_t kDim = 768;

std::vector<db::ChunkRow> make_chunks(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<db::ChunkRow> chunks(n);
  for (std::size_t i = 0; i < n; ++i) {
    chunks[i].ordinal = static_cast<std::int64_t>(i + 1);
    chunks[i].doc_name = "doc.pdf";
    chunks[i].embedding.resize(kDim);
    for (auto& x : chunks[i].embedding) x = dist(rng);
  }
  return chunks;
}

// Reads n floats once, as fast as the loads allow: four independent vector
// sums (no add waits on the previous one), the widest vectors the CPU has.
// The sum keeps the loads from being optimised away.
__attribute__((noinline, target_clones("avx2", "default"))) float read_floats(const float* p, std::size_t n) {
  using v8f = float __attribute__((vector_size(32)));
  v8f a{}, b{}, c{}, d{};
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    v8f x, y, z, w;
    __builtin_memcpy(&x, p + i, sizeof x);
    __builtin_memcpy(&y, p + i + 8, sizeof y);
    __builtin_memcpy(&z, p + i + 16, sizeof z);
    __builtin_memcpy(&w, p + i + 24, sizeof w);
    a += x;
    b += y;
    c += z;
    d += w;
  }
  v8f acc = a + b + c + d;
  float s = 0;
  for (int k = 0; k < 8; ++k) s += acc[k];
  return s;
}

float read_all(const std::vector<db::ChunkRow>& chunks) {
  float s = 0;
  for (const auto& chunk : chunks) s += read_floats(chunk.embedding.data(), chunk.embedding.size());
  return s;
}

int main() {
  std::mt19937 rng(42);
  std::normal_distribution<float> dist;
  std::vector<float> question(kDim);
  for (auto& x : question) x = dist(rng);

  for (std::size_t n : {10'000u, 100'000u}) {
    auto chunks = make_chunks(n, rng);
    const double gb = double(n) * kDim * 4 / 1e9;
    volatile float sink = 0;
    const int runs = n > 50'000 ? 9 : 31;
    double read_ms = bench::median_ms(runs, [&] { sink = sink + read_all(chunks); });
    double rank_ms = bench::median_ms(runs, [&] { sink = sink + float(rag::rank_chunks(question, chunks).size()); });
    std::printf("rank_chunks, %zu chunks x %zu dims (%.0f MB)\n", n, kDim, gb * 1000);
    std::printf("  sequential read: %7.2f ms  %6.2f GB/s\n", read_ms, gb / (read_ms / 1000));
    std::printf("  rank_chunks:     %7.2f ms  %6.2f GB/s\n", rank_ms, gb / (rank_ms / 1000));
    std::printf("  ratio rank / read rate: %.2f (goal >= 0.5)\n", read_ms / rank_ms);
  }

  // The retrieval step of a question, from the encrypted file.
  const fs::path dir = fs::temp_directory_path() / ("brevanto-rank-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  secrets::MemoryKeychain keychain;
  auto conn = crypto::open_encrypted_db(keychain, dir / "brevanto.db");
  if (!conn || !db::init_schema(*conn)) return 1;
  auto matter = db::create_matter(*conn, "bench");
  auto doc = db::add_document(*conn, matter->id, "doc.pdf", std::nullopt);
  {
    auto chunks = make_chunks(100'000, rng);
    (void)conn->exec("BEGIN");
    for (const auto& c : chunks) {
      if (!db::add_chunk(*conn, doc->id, matter->id, c.ordinal, std::string(1000, 'w'), c.embedding)) return 1;
    }
    (void)conn->exec("COMMIT");
  }
  double load_ms = 0, score_ms = 0;
  const int runs = 5;
  double total_ms = bench::median_ms(runs, [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto loaded = db::get_matter_chunks(*conn, matter->id);
    auto t1 = std::chrono::steady_clock::now();
    auto chosen = rag::rank_chunks(question, *loaded);
    auto t2 = std::chrono::steady_clock::now();
    load_ms += std::chrono::duration<double, std::milli>(t1 - t0).count() / runs;
    score_ms += std::chrono::duration<double, std::milli>(t2 - t1).count() / runs;
  });
  // Later questions: the matter's vectors are already in memory, in one
  // contiguous array; the step is the scoring alone.
  auto packed = rag::MatterVectors::from_rows(*db::get_matter_chunks(*conn, matter->id));
  const double packed_gb = double(packed.data.size()) * 4 / 1e9;
  volatile float sink2 = 0;
  auto read_packed = [&] { sink2 = sink2 + read_floats(packed.data.data(), packed.data.size()); };
  const double packed_read_ms = bench::median_ms(9, read_packed);
  const double cached_ms = bench::median_ms(9, [&] { sink2 = sink2 + float(rag::rank_chunks(question, packed).size()); });
  std::printf("retrieval step of a question, 100,000 chunks in the encrypted database\n");
  std::printf("  load (decrypt + decode): %8.1f ms (mean)\n", load_ms);
  std::printf("  score + choose:          %8.1f ms (mean)\n", score_ms);
  std::printf("  whole step:              %8.1f ms (median of %d)\n", total_ms, runs);
  std::printf("later questions, vectors kept in memory (%.0f MB contiguous)\n", packed_gb * 1000);
  std::printf("  sequential read:         %8.2f ms\n", packed_read_ms);
  std::printf("  retrieval step:          %8.2f ms  ratio %.2f (goal <= 1.5)\n", cached_ms, cached_ms / packed_read_ms);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
