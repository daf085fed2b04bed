// Cold start of `brevanto invoke list_matters` on a database of 1,000 matters
// and 10,000 documents, against the sqlcipher shell opening the same file with
// the same raw key and running one count. Needs a Secret Service (scripts/bench).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "crypto/crypto.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"

namespace fs = std::filesystem;

int main() {
  // It stores and removes the database key item: never in a desktop session.
  if (std::getenv("BREVANTO_IN_KEYRING_SESSION") == nullptr) {
    std::fprintf(stderr, "run through scripts/bench, which starts a private keyring session\n");
    return 1;
  }
  const fs::path home = fs::temp_directory_path() / ("brevanto-bench-" + std::to_string(std::random_device{}()));
  const fs::path app = home / "legal.brevanto.app";
  fs::create_directories(app);
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", home.string()}};

  std::string key;
  {
    auto conn = crypto::open_encrypted_db(app / "brevanto.db");
    if (!conn) {
      std::fprintf(stderr, "cannot create the database: %s\n", conn.error().c_str());
      return 1;
    }
    if (!db::init_schema(*conn)) return 1;
    (void)conn->exec("BEGIN");
    for (int m = 0; m < 1000; ++m) {
      auto matter = db::create_matter(*conn, "Matter " + std::to_string(m));
      if (!matter) return 1;
      for (int d = 0; d < 10; ++d) {
        if (!db::add_document(*conn, matter->id, "Document " + std::to_string(d) + ".pdf", "/tmp/x.pdf")) return 1;
      }
    }
    (void)conn->exec("COMMIT");
    key = secrets::get(secrets::kDbKeyAccount).value_or("");
  }

  const std::string db_path = (app / "brevanto.db").string();
  const std::string shell_input = "PRAGMA key = \"x'" + key + "'\";\nSELECT count(*) FROM matters;\n";
  if (bench::run({"sqlcipher", db_path}, shell_input) != 0 ||
      bench::run({BREVANTO_BINARY_PATH, "invoke", "list_matters"}, "", env) != 0) {
    std::fprintf(stderr, "a warm-up run failed (is a Secret Service running? use scripts/bench)\n");
    return 1;
  }
  // The two alternate, so that a machine slowing down or speeding up during
  // the run weighs on both sides of the ratio alike.
  constexpr int kRuns = 60;
  std::vector<double> shell_ms, invoke_ms;
  for (int i = 0; i < kRuns; ++i) {
    shell_ms.push_back(bench::median_ms(1, [&] { bench::run({"sqlcipher", db_path}, shell_input); }));
    invoke_ms.push_back(
        bench::median_ms(1, [&] { bench::run({BREVANTO_BINARY_PATH, "invoke", "list_matters"}, "", env); }));
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double baseline = median(shell_ms);
  const double invoke = median(invoke_ms);

  std::printf("cold start, 1,000 matters / 10,000 documents (median of %d runs)\n", kRuns);
  std::printf("  sqlcipher shell, key + one count:   %7.2f ms\n", baseline);
  std::printf("  brevanto invoke list_matters:       %7.2f ms\n", invoke);
  std::printf("  ratio invoke / shell:               %7.2f x\n", invoke / baseline);

  std::error_code ec;
  fs::remove_all(home, ec);
  (void)secrets::remove(secrets::kDbKeyAccount);
  return 0;
}
