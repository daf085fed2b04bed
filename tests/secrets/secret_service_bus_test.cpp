// The bus path of keychain reads, against the real Secret Service and against
// stand-in buses that misbehave.
#include "secrets/secret_service_bus.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "secrets/secrets.hpp"
#include "support/support.hpp"

namespace {
using namespace testing_support;
using secrets::bus::Lookup;
using Outcome = secrets::bus::Lookup::Outcome;

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Found: return "Found";
    case Outcome::Missing: return "Missing";
    case Outcome::Unanswered: return "Unanswered";
    case Outcome::Failed: return "Failed";
  }
  return "?";
}

Lookup read_account(const std::string& account, std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
  return secrets::bus::lookup({{"service", secrets::kService}, {"account", account}}, timeout);
}

// Sets DBUS_SESSION_BUS_ADDRESS (or removes it) for one scope.
class BusAddress {
 public:
  explicit BusAddress(const std::optional<std::string>& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    if (address) {
      setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  ~BusAddress() {
    if (old_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A listening Unix socket in a fresh folder; `serve`, when given, runs on
// the first connection in a thread of its own.
class StandInBus {
 public:
  explicit StandInBus(std::function<void(int)> serve = nullptr) {
    path_ = (dir_ / "bus").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    if (serve) {
      thread_ = std::thread([this, serve] {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        serve(client);
        ::close(client);
      });
    }
  }
  ~StandInBus() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "unix:path=" + path_; }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (line.ends_with("\r\n")) break;
  }
  return line;
}

using SecretServiceBus = SystemKeychainTest;

TEST_F(SecretServiceBus, ReadsExactlyWhatLibsecretStored) {
  std::mt19937 random(20261215);
  std::string long_value;
  for (int i = 0; i < 4000; ++i) long_value.push_back(static_cast<char>(' ' + random() % 95));
  const std::vector<std::string> values = {
      "7f3a9c0e5b2d4f6a8c1e3b5d7f9a0c2e4b6d8f1a3c5e7b9d0f2a4c6e8b1d3f5a",  // a database key
      "sk-ant-api03-\u00e9\u00fc-\U0001F511",
      "x",
      "0123456789abcdef",  // one whole AES block: the padding is a block of its own
      "0123456789abcde",
      long_value,
  };
  for (const std::string& value : values) {
    ASSERT_TRUE(secrets::set(secrets::kClaudeAccount, value));
    const Lookup read = read_account(secrets::kClaudeAccount);
    ASSERT_EQ(read.outcome, Outcome::Found) << outcome_name(read.outcome) << ": " << read.reason;
    EXPECT_EQ(read.value, value);
  }
  ASSERT_TRUE(secrets::set(secrets::kClaudeAccount, ""));
  const Lookup empty = read_account(secrets::kClaudeAccount);
  EXPECT_EQ(empty.outcome, Outcome::Found) << empty.reason;
  EXPECT_EQ(empty.value, "");
}

// gnome-keyring 42 aborts when a new caller's OpenSession reaches it before it
// has registered that caller; a burst of quick connect-read-close cycles used
// to take it down about once in a few thousand.
TEST_F(SecretServiceBus, ABurstOfQuickReadsLeavesTheServiceRunning) {
  ASSERT_TRUE(secrets::set(secrets::kDbKeyAccount, "burst-key"));
  for (int i = 0; i < 2500; ++i) {
    const Lookup read = read_account(secrets::kDbKeyAccount);
    ASSERT_EQ(read.outcome, Outcome::Found) << "read " << i << ": " << outcome_name(read.outcome) << ": " << read.reason;
    ASSERT_EQ(read.value, "burst-key") << "read " << i;
  }
}

TEST_F(SecretServiceBus, TellsAMissingItemFromAnotherAccountsItem) {
  ASSERT_TRUE(secrets::set(secrets::kOpenaiAccount, "sk-openai"));
  EXPECT_EQ(read_account(secrets::kClaudeAccount).outcome, Outcome::Missing);
  EXPECT_EQ(read_account(secrets::kOpenaiAccount).value, "sk-openai");
  auto through_keychain = secrets::lookup(secrets::kClaudeAccount);
  ASSERT_TRUE(through_keychain.has_value()) << through_keychain.error();
  EXPECT_FALSE(through_keychain->has_value());
}

TEST_F(SecretServiceBus, LeavesBusesItCannotReachToLibsecret) {
  TempDir dir;
  const std::vector<std::optional<std::string>> addresses = {
      std::nullopt,
      "unix:path=" + (dir / "no-bus").string(),
      "tcp:host=127.0.0.1,port=9",
      "unix:tmpdir=/tmp",
  };
  for (const auto& address : addresses) {
    BusAddress scoped(address);
    const Lookup read = read_account(secrets::kDbKeyAccount);
    EXPECT_EQ(read.outcome, Outcome::Unanswered) << address.value_or("(unset)") << ": " << outcome_name(read.outcome);
    EXPECT_FALSE(read.reason.empty());
  }
}

TEST_F(SecretServiceBus, ReadsTheBusPathCannotAnswerGoThroughLibsecret) {
  // Storing connects libsecret to the real bus; it keeps that connection.
  ASSERT_TRUE(secrets::set(secrets::kGoogleAccount, "AIza-through-libsecret"));
  TempDir dir;
  BusAddress scoped("unix:path=" + (dir / "no-bus").string());
  ASSERT_EQ(read_account(secrets::kGoogleAccount).outcome, Outcome::Unanswered);
  EXPECT_EQ(secrets::get(secrets::kGoogleAccount), "AIza-through-libsecret");
}

TEST_F(SecretServiceBus, ABusThatNeverAnswersFailsAtTheDeadline) {
  StandInBus silent;  // accepts connections into its backlog, never reads
  BusAddress scoped(silent.address());
  const Lookup read = read_account(secrets::kDbKeyAccount, std::chrono::milliseconds(300));
  EXPECT_EQ(read.outcome, Outcome::Failed) << outcome_name(read.outcome);
  EXPECT_EQ(read.reason, "the Secret Service did not answer in time");
}

TEST_F(SecretServiceBus, ABusThatMisbehavesIsLeftToLibsecret) {
  struct Case {
    const char* what;
    std::function<void(int)> serve;
  };
  const std::vector<Case> cases = {
      {"refuses authentication",
       [](int fd) {
         read_line(fd);
         (void)!::write(fd, "REJECTED EXTERNAL\r\n", 19);
       }},
      {"answers with garbage",
       [](int fd) {
         read_line(fd);
         (void)!::write(fd, "OK 0123456789abcdef\r\n", 21);
         read_line(fd);
         const std::string junk = std::string("l\x02\x01\x01\xff\xff\x00\x00", 8) + std::string(24, '\xee');
         (void)!::write(fd, junk.data(), junk.size());
       }},
      {"hangs up after authentication",
       [](int fd) {
         read_line(fd);
         (void)!::write(fd, "OK 0123456789abcdef\r\n", 21);
         read_line(fd);
       }},
  };
  for (const Case& c : cases) {
    StandInBus bus(c.serve);
    BusAddress scoped(bus.address());
    const Lookup read = read_account(secrets::kDbKeyAccount, std::chrono::seconds(5));
    EXPECT_EQ(read.outcome, Outcome::Unanswered) << c.what << ": " << outcome_name(read.outcome) << " " << read.reason;
  }
}

}  // namespace
