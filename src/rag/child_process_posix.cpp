// Child processes on POSIX systems (Linux and macOS): fork, limits, exec;
// both output pipes drained with poll so neither can fill up and stall the
// child; the wall-time limit enforced with SIGKILL to the child's group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <thread>

#include "rag/child_process.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace rag {
namespace {

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose two ends are closed on exec, so that a child started by
// another thread at the same moment never holds on to them.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return errno;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
#endif
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

// Everything the forked child needs, prepared before the fork: between fork
// and exec only async-signal-safe calls are allowed (another thread may have
// held the allocator's lock at the moment of the fork).
struct ExecPlan {
  char* const* argv = nullptr;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1, report_fd = -1;
  int highest_fd = 0;  // for systems without close_range
  bool limit_address_space = false;
  struct rlimit address_space {};
  struct rlimit core {};
  struct rlimit cpu {};
};

[[noreturn]] void report_and_exit(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the forked child. Descriptor 3 carries an exec failure's errno back
// to the parent; it closes by itself when the exec succeeds.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  int wanted[4] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd, plan.report_fd};
  // Lift every source above 3 first so that placing one never overwrites another.
  for (int& fd : wanted) {
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
    if (fd < 0) report_and_exit(plan.report_fd, errno);
  }
  for (int target = 0; target < 4; ++target) {
    if (::dup2(wanted[target], target) < 0) report_and_exit(wanted[3], errno);
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
#if defined(__linux__)
  if (::close_range(4, ~0u, 0) != 0) {
    for (int fd = 4; fd <= plan.highest_fd; ++fd) ::close(fd);
  }
#else
  for (int fd = 4; fd <= plan.highest_fd; ++fd) ::close(fd);
#endif
  // Its own process group, so the time limit also takes down anything it started.
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) ::sigaction(sig, &fallback, nullptr);
  if (::setrlimit(RLIMIT_CORE, &plan.core) != 0) report_and_exit(3, errno);
  if (plan.limit_address_space && ::setrlimit(RLIMIT_AS, &plan.address_space) != 0) {
#if !defined(__APPLE__)  // macOS does not enforce the limit and may refuse it: the reader runs without
    report_and_exit(3, errno);
#endif
  }
  // A child left behind by a parent that died is still stopped by its CPU time.
  if (::setrlimit(RLIMIT_CPU, &plan.cpu) != 0) report_and_exit(3, errno);
  ::execve(plan.argv[0], plan.argv, environ);
  report_and_exit(3, errno);
}

rlim_t capped(rlim_t wanted, rlim_t hard) { return hard == RLIM_INFINITY ? wanted : std::min(wanted, hard); }

// Kills and reaps the child unless it was reaped already, whatever way the
// parent leaves (including an exception while collecting the output).
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Waits for the end; false with errno set when waiting fails.
  bool reap(int& status) {
    for (;;) {
      if (::waitpid(pid, &status, 0) == pid) {
        pid = -1;
        return true;
      }
      if (errno != EINTR) return false;
    }
  }
};

}  // namespace

base::Result<ChildOutcome> run_child(const std::string& program, const std::vector<std::string>& args,
                                     const ChildLimits& limits) {
  try {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limits.wall_time;

    std::vector<std::string> texts{program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) return base::fail(os_error(errno));
    Fd out_read, out_write, err_read, err_write, report_read, report_write;
    for (auto [r, w] : {std::pair{&out_read, &out_write}, {&err_read, &err_write}, {&report_read, &report_write}}) {
      if (int err = make_pipe(*r, *w); err != 0) return base::fail(os_error(err));
    }

    ExecPlan plan;
    plan.argv = argv.data();
    plan.stdin_fd = null_in.get();
    plan.stdout_fd = out_write.get();
    plan.stderr_fd = err_write.get();
    plan.report_fd = report_write.get();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.highest_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    struct rlimit current {};
    ::getrlimit(RLIMIT_AS, &current);
    plan.limit_address_space = limits.address_space > 0;
    const rlim_t as = capped(static_cast<rlim_t>(limits.address_space), current.rlim_max);
    plan.address_space = {as, as};
    plan.core = {0, 0};
    ::getrlimit(RLIMIT_CPU, &current);
    const auto wall_seconds = std::chrono::ceil<std::chrono::seconds>(limits.wall_time).count();
    const rlim_t cpu_soft = capped(static_cast<rlim_t>(wall_seconds + 5), current.rlim_max);
    plan.cpu = {cpu_soft, capped(cpu_soft + 5, current.rlim_max)};

    ChildGuard child;
    child.pid = ::fork();
    if (child.pid < 0) return base::fail(os_error(errno));
    if (child.pid == 0) exec_child(plan);
    null_in.reset();
    out_write.reset();
    err_write.reset();
    report_write.reset();

    // The report pipe closes at the exec, or carries the reason it failed.
    int exec_errno = 0;
    std::size_t got = 0;
    while (got < sizeof exec_errno) {
      ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&exec_errno) + got, sizeof exec_errno - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == sizeof exec_errno) {
      int status = 0;
      child.reap(status);
      return base::fail(os_error(exec_errno));
    }

    ChildOutcome outcome;
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    std::vector<char> buffer(1 << 16);
    auto timed_out = [&]() -> base::Result<ChildOutcome> {
      ::kill(-child.pid, SIGKILL);
      ::kill(child.pid, SIGKILL);
      int status = 0;
      if (!child.reap(status)) return base::fail(os_error(errno));
      outcome.end = ChildEnd::timed_out;
      outcome.code = SIGKILL;
      return outcome;
    };
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return timed_out();
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return base::fail(os_error(errno));
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          (i == 0 ? out_read : err_read).reset();
          fds[i].fd = -1;  // poll skips negative descriptors
          continue;
        }
        std::string& sink = *sinks[i];
        std::size_t keep = static_cast<std::size_t>(n);
        if (i == 1) keep = std::min(keep, limits.max_error_bytes - std::min(limits.max_error_bytes, sink.size()));
        sink.append(buffer.data(), keep);
      }
    }

    // Both streams are closed; the child may still linger, within the limit.
    int status = 0;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
      if (r == child.pid) {
        child.pid = -1;
        break;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::fail(os_error(errno));
      }
      const auto now = Clock::now();
      if (now >= deadline) return timed_out();
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (WIFSIGNALED(status)) {
      outcome.end = ChildEnd::signalled;
      outcome.code = WTERMSIG(status);
    } else {
      outcome.end = ChildEnd::exited;
      outcome.code = WEXITSTATUS(status);
    }
    return outcome;
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

std::string running_executable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  return "/proc/self/exe";
#endif
}

}  // namespace rag
