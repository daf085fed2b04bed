#include <gtest/gtest.h>

#include "crypto/backup.hpp"
#include "crypto/crypto.hpp"
#include "db/db.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;

constexpr const char* kPassphrase = "correct horse battery staple";

// A restore whose last step fails (here the caller's audit entry; a full
// disk does the same) reports it and leaves no restored file behind.
TEST(Restore, ALastStepThatFailsIsReportedAndLeavesNothing) {
  testing_support::TempDir dir;
  const std::string key = crypto::key_text(std::string(64, 'c'));
  {
    auto conn = crypto::open_keyed(dir / "brevanto.db", key);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(db::init_schema(*conn));
    ASSERT_TRUE(db::create_matter(*conn, "Estate of Hale"));
  }
  auto written = crypto::write_backup(dir / "brevanto.db", key, dir / "logo.png", dir / "firm.backup", kPassphrase, {});
  ASSERT_TRUE(written) << written.error();

  const fs::path target = dir / "restored.db";
  auto restored = crypto::read_backup(
      dir / "firm.backup", kPassphrase, target, crypto::key_text(std::string(64, 'd')),
      [](const db::Connection&) -> base::Status { return base::fail("the audit log could not be written"); }, {});
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().find("the audit log could not be written"), std::string::npos) << restored.error();
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
