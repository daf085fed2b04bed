#include "rag/reader_sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace rag {
namespace {

// What a parser and its runtime ask of the system: reading what is open or
// may be opened for reading (fonts, configuration), memory, signals to
// itself, clocks and the end of the process. Names the running kernel or
// libseccomp does not know are skipped.
constexpr const char* kAllowed[] = {
    "read", "pread64", "readv", "preadv", "preadv2", "write", "writev", "lseek", "close",
    "fstat", "newfstatat", "stat", "lstat", "statx", "fstatfs", "statfs", "access", "faccessat", "faccessat2",
    "readlink", "readlinkat", "getdents64", "getcwd", "fcntl", "fadvise64", "umask",
    "mmap", "munmap", "mremap", "mprotect", "madvise", "brk", "mincore", "membarrier",
    "futex", "futex_waitv", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "sched_yield",
    "sched_getaffinity", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "restart_syscall",
    "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid",
    "clock_gettime", "clock_getres", "clock_nanosleep", "gettimeofday", "time", "nanosleep", "getrandom",
    "uname", "sysinfo", "getrlimit", "prlimit64", "getrusage", "times", "exit", "exit_group",
    // A pipe reaches nothing outside the process; the sanitizers' runtime
    // makes one to test whether memory can be read.
    "pipe", "pipe2",
};

// Flags that make an open write or create: refused.
constexpr scmp_datum_t kWritingFlags = O_ACCMODE | O_CREAT | O_TRUNC;

struct FilterFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

std::string failed(const char* what, int code) {
  return std::string("the reader's sandbox could not be set up (") + what + ": " + std::strerror(code) + ")";
}

}  // namespace

base::Status enter_reader_sandbox() {
  // Other processes of the user may not attach to the reader or read its memory.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::fail(failed("PR_SET_DUMPABLE", errno));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::fail(failed("PR_SET_NO_NEW_PRIVS", errno));
  std::unique_ptr<void, FilterFree> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) return base::fail(failed("seccomp_init", ENOMEM));
  for (const char* name : kAllowed) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, nr, 0); rc != 0) return base::fail(failed(name, -rc));
  }
  // Opening for reading only; openat2 hides its flags in memory the filter
  // cannot see, and the C library falls back to openat when it is refused.
  int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                            SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingFlags, 0));
  if (rc == 0) {
    rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kWritingFlags, 0));
  }
  if (rc == 0) rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0);
  // Signals only to itself (abort() raises SIGABRT this way).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  if (rc == 0) rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self));
  if (rc == 0) rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self));
  // Threads of its own (scanned pages are recognised side by side), never a
  // new process: clone only with CLONE_THREAD. clone3 hides its flags in
  // memory, and the C library falls back to clone when it is refused.
  if (rc == 0) {
    rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  }
  if (rc == 0) rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (rc != 0) return base::fail(failed("seccomp_rule_add", -rc));
  if (rc = seccomp_load(filter.get()); rc != 0) return base::fail(failed("seccomp_load", -rc));
  return {};
}

}  // namespace rag
