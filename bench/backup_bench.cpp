// A backup of a matter of 100,000 passages (768-float vectors, as the default
// embedding model makes) through export_backup, against the copy alone that
// it is built on: sqlcipher_export into an attached file keyed with the same
// passphrase, on the same database in the same run. The backup adds its
// checks of the written file (integrity_check, cipher_integrity_check, row
// counts), the sync and the rename. Medians of interleaved runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "bench_util.hpp"
#include "crypto/crypto.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr int kPassages = 100'000;
constexpr std::size_t kDims = 768;
constexpr int kRuns = 3;
constexpr const char* kPassphrase = "benchmark passphrase words";

// The baseline: the copy alone, as the SQLCipher documentation shows it.
bool export_alone(const fs::path& db_path, const std::string& key, const fs::path& dest) {
  auto conn = crypto::open_keyed(db_path, key);
  if (!conn) return false;
  auto attach = db::Statement::prepare(*conn, "ATTACH DATABASE ?1 AS backup KEY ?2");
  if (!attach) return false;
  attach->bind(1, dest.string()).bind(2, kPassphrase);
  return attach->run() && conn->exec("SELECT sqlcipher_export('backup')") && conn->exec("DETACH DATABASE backup");
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brevanto-backup-bench-" + std::to_string(getpid()));
  secrets::MemoryKeychain keychain;
  app::AppState state;
  if (auto r = app::setup(state, app::environment(dir, keychain, "")); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  {
    auto conn = state.db()->lock();
    auto matter = db::create_matter(**conn, "bench");
    if (!matter || !bench::fill_passages(**conn, matter->id, kPassages, kDims)) {
      return std::fprintf(stderr, "could not store the passages\n"), 1;
    }
  }
  app::Router router(state, app::EventSink{[](std::string_view, const Json&) {}});
  const fs::path db_path = dir / "brevanto.db";
  const std::string key = crypto::key_text(*secrets::get(keychain, secrets::kDbKeyAccount));

  std::vector<double> alone, backup;
  bool failed = false;
  for (int run = 0; run < kRuns && !failed; ++run) {
    const fs::path plain_dest = dir / ("alone-" + std::to_string(run));
    const fs::path backup_dest = dir / ("backup-" + std::to_string(run));
    alone.push_back(bench::median_ms(1, [&] { failed |= !export_alone(db_path, key, plain_dest); }));
    backup.push_back(bench::median_ms(1, [&] {
      auto r = router.call("export_backup", {{"destPath", backup_dest.string()}, {"passphrase", kPassphrase}});
      if (!r) std::fprintf(stderr, "export_backup failed: %s\n", r.error().c_str());
      failed |= !r;
    }));
    fs::remove(plain_dest);
    fs::remove(backup_dest);
  }
  std::error_code ec;
  const auto size = fs::file_size(db_path, ec);
  fs::remove_all(dir);
  if (failed) return 1;
  std::sort(alone.begin(), alone.end());
  std::sort(backup.begin(), backup.end());
  const double a = alone[alone.size() / 2], b = backup[backup.size() / 2];
  std::printf("backup of a matter of %d passages (%.0f MB database), median of %d interleaved runs\n", kPassages,
              static_cast<double>(size) / 1e6, kRuns);
  std::printf("  sqlcipher_export alone (baseline):      %8.0f ms\n", a);
  std::printf("  export_backup (copy, checks, sync):     %8.0f ms\n", b);
  std::printf("  ratio: %.2fx (target: at most 1.30x)\n", b / a);
  return 0;
}
