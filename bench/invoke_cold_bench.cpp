// Cold start of `brevanto invoke list_matters` on a database of 1,000 matters
// and 10,000 documents, against the sqlcipher shell opening the same file with
// the same raw key and answering the same question: the same listing query,
// printed as JSON. The shell running one count is printed as a second, lighter
// baseline. Needs a Secret Service (scripts/bench).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
  const std::string key_line = "PRAGMA key = \"x'" + key + "'\";\n";
  // The query db::list_matters runs.
  const std::string listing = key_line +
                              ".mode json\n"
                              "SELECT m.id, m.name, m.created_at, "
                              "(SELECT COUNT(*) FROM documents d WHERE d.matter_id = m.id) AS doc_count "
                              "FROM matters m ORDER BY m.created_at DESC;\n";
  const std::string count = key_line + "SELECT count(*) FROM matters;\n";
  const std::vector<std::string> shell{"sqlcipher", "-bail", db_path};
  const std::vector<std::string> invoke{BREVANTO_BINARY_PATH, "invoke", "list_matters"};
  if (bench::run(shell, listing) != 0 || bench::run(shell, count) != 0 || bench::run(invoke, "", env) != 0) {
    std::fprintf(stderr, "a warm-up run failed (is a Secret Service running? use scripts/bench)\n");
    return 1;
  }
  // The three alternate, so that a machine slowing down or speeding up during
  // the run weighs on every side of the ratios alike.
  constexpr int kRuns = 60;
  std::vector<double> listing_ms, count_ms, invoke_ms;
  auto time_ms = [](const std::function<void()>& fn) { return bench::median_ms(1, fn); };
  for (int i = 0; i < kRuns; ++i) {
    listing_ms.push_back(time_ms([&] { bench::run(shell, listing); }));
    count_ms.push_back(time_ms([&] { bench::run(shell, count); }));
    invoke_ms.push_back(time_ms([&] { bench::run(invoke, "", env); }));
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double shell_listing = median(listing_ms);
  const double shell_count = median(count_ms);
  const double brevanto = median(invoke_ms);

  std::printf("cold start, 1,000 matters / 10,000 documents (median of %d runs)\n", kRuns);
  std::printf("  sqlcipher shell, key + the same listing as JSON:  %7.2f ms\n", shell_listing);
  std::printf("  sqlcipher shell, key + one count:                 %7.2f ms\n", shell_count);
  std::printf("  brevanto invoke list_matters:                     %7.2f ms\n", brevanto);
  std::printf("  ratio invoke / shell listing:                     %7.2f x\n", brevanto / shell_listing);
  std::printf("  ratio invoke / shell count:                       %7.2f x\n", brevanto / shell_count);

  std::error_code ec;
  fs::remove_all(home, ec);
  (void)secrets::remove(secrets::kDbKeyAccount);
  return 0;
}
