// A backup of a matter of 100,000 passages (768-float vectors, as the default
// embedding model makes) through export_backup, against the copy alone that
// a backup could be built on: sqlcipher_export into an attached file keyed
// with the same passphrase, on the same database in the same run. The backup
// copies on two threads (one reading the database, one writing the file) and
// adds its checks of the written file (integrity_check,
// cipher_integrity_check, row counts), the sync and the rename. Medians of
// interleaved runs; the backup's time is also split where its progress
// events say the checks begin, and each run's ratio is shown, since the
// machine's other work moves single runs by a tenth or more.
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
constexpr int kRuns = 5;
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
  // The data folder and, beside it, the folder the copies are written to
  // (a backup inside the data folder is refused).
  const fs::path root = fs::temp_directory_path() / ("brevanto-backup-bench-" + std::to_string(getpid()));
  const fs::path dir = root / "data";
  const fs::path out = root / "out";
  fs::create_directories(out);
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
  using Clock = std::chrono::steady_clock;
  Clock::time_point checking;
  app::Router router(state, app::EventSink{[&](std::string_view name, const Json& event) {
    if (name == "backup-progress" && event.value("stage", "") == "checking") checking = Clock::now();
  }});
  const fs::path db_path = dir / "brevanto.db";
  const std::string key = crypto::key_text(*secrets::get(keychain, secrets::kDbKeyAccount));

  std::vector<double> alone, backup, copying, checks;
  bool failed = false;
  for (int run = 0; run < kRuns && !failed; ++run) {
    const fs::path plain_dest = out / ("alone-" + std::to_string(run));
    const fs::path backup_dest = out / ("backup-" + std::to_string(run));
    alone.push_back(bench::median_ms(1, [&] { failed |= !export_alone(db_path, key, plain_dest); }));
    const auto start = Clock::now();
    auto r = router.call("export_backup", {{"destPath", backup_dest.string()}, {"passphrase", kPassphrase}});
    const auto end = Clock::now();
    if (!r) std::fprintf(stderr, "export_backup failed: %s\n", r.error().c_str());
    failed |= !r;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    backup.push_back(ms(end - start));
    copying.push_back(ms(checking - start));
    checks.push_back(ms(end - checking));
    fs::remove(plain_dest);
    fs::remove(backup_dest);
  }
  std::error_code ec;
  const auto size = fs::file_size(db_path, ec);
  fs::remove_all(root);
  if (failed) return 1;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double a = median(alone), b = median(backup);
  std::printf("backup of a matter of %d passages (%.0f MB database), median of %d interleaved runs\n", kPassages,
              static_cast<double>(size) / 1e6, kRuns);
  std::printf("  sqlcipher_export alone (baseline):      %8.0f ms\n", a);
  std::printf("  export_backup (copy, checks, sync):     %8.0f ms\n", b);
  std::printf("    up to the checks (key, copy, commit): %8.0f ms\n", median(copying));
  std::printf("    checks, sync and rename:              %8.0f ms\n", median(checks));
  std::printf("  ratio: %.2fx (target: at most 1.30x)\n", b / a);
  std::printf("  each run's ratio, in order:");
  for (std::size_t i = 0; i < alone.size(); ++i) std::printf(" %.2fx", backup[i] / alone[i]);
  std::printf("\n  peak resident memory: %zu MB\n", bench::peak_rss_bytes() >> 20);
  return 0;
}
