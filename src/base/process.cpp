// Child processes on Linux: everything the child needs is prepared before the
// fork, because between fork and exec only async-signal-safe calls are allowed
// (another thread may have held the allocator's lock at the moment of the
// fork). Both captured streams are drained with poll so neither can fill up
// and stall the child.
#include "base/process.hpp"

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
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// The steps of the child that can fail, named in the report.
enum Step : int { kDup, kLimit, kExec };
constexpr const char* kStepNames[] = {"dup2", "setrlimit", "execve"};

struct Report {
  int step = 0;
  int code = 0;
};

struct LimitPlan {
  int resource = 0;
  struct rlimit value {};
};

struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::vector<std::pair<int, int>> moves;  // {source, target}, sources already above every target
  std::vector<int> gaps;                   // numbers below the highest target that are no target
  int report_fd = -1;                      // above every target too
  int first_closed = 0;                    // every descriptor from here up is closed, but report_fd
  bool own_group = true;
  std::vector<LimitPlan> limits;
};

[[noreturn]] void report_and_exit(int fd, Step step, int code) {
  const Report report{step, code};
  // Nothing is left to do with a failure to report: the parent sees exit 127.
  [[maybe_unused]] const ssize_t ignored = ::write(fd, &report, sizeof report);
  ::_exit(127);
}

// Runs in the forked child.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  for (const auto& [source, target] : plan.moves) {
    if (::dup2(source, target) < 0) report_and_exit(plan.report_fd, kDup, errno);
  }
  // Every descriptor but the targets and the report pipe goes, whether or not
  // it was opened with close-on-exec (libraries do not all ask for it).
  for (int fd : plan.gaps) ::close(fd);
  if (plan.report_fd > plan.first_closed &&
      ::close_range(static_cast<unsigned>(plan.first_closed), static_cast<unsigned>(plan.report_fd - 1), 0) != 0) {
    for (int fd = plan.first_closed; fd < plan.report_fd; ++fd) ::close(fd);
  }
  if (::close_range(static_cast<unsigned>(plan.report_fd + 1), ~0u, 0) != 0) {
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = plan.report_fd + 1; fd < std::min(open_max < 0 ? 65536L : open_max, 1L << 20); ++fd) {
      ::close(static_cast<int>(fd));
    }
  }
  if (plan.own_group) ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Handlers are reset by exec; ignored signals would stay ignored.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
  }
  for (const LimitPlan& limit : plan.limits) {
    if (::setrlimit(limit.resource, &limit.value) != 0) report_and_exit(plan.report_fd, kLimit, errno);
  }
  ::execve(plan.path, plan.argv, plan.envp);
  report_and_exit(plan.report_fd, kExec, errno);
}

rlim_t capped(rlim_t wanted, rlim_t hard) { return hard == RLIM_INFINITY ? wanted : std::min(wanted, hard); }

std::vector<LimitPlan> limit_plans(const ChildLimits& limits) {
  std::vector<LimitPlan> out;
  struct rlimit current {};
  if (!limits.core_dump) out.push_back({RLIMIT_CORE, {0, 0}});
  if (limits.address_space > 0 && ::getrlimit(RLIMIT_AS, &current) == 0) {
    const rlim_t as = capped(static_cast<rlim_t>(limits.address_space), current.rlim_max);
    out.push_back({RLIMIT_AS, {as, as}});
  }
  if (limits.cpu_seconds > 0 && ::getrlimit(RLIMIT_CPU, &current) == 0) {
    // SIGXCPU at the soft limit, SIGKILL five seconds later.
    const rlim_t soft = capped(static_cast<rlim_t>(limits.cpu_seconds), current.rlim_max);
    out.push_back({RLIMIT_CPU, {soft, capped(soft + 5, current.rlim_max)}});
  }
  return out;
}

// The program's path: argv[0] itself, or the first executable regular file
// of that name in our PATH.
Result<std::string> program_path(const ChildSpec& spec) {
  const std::string& name = spec.argv.front();
  if (!spec.search_path || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(posix::error("execve", name, ENOENT));
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The outcome of a reaped child from its wait status.
ChildOutcome ended(int status) {
  ChildOutcome outcome;
  if (WIFSIGNALED(status)) {
    outcome.end = ChildEnd::signalled;
    outcome.code = WTERMSIG(status);
  } else {
    outcome.code = WEXITSTATUS(status);
  }
  return outcome;
}

}  // namespace

std::optional<std::string> env_entry(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(name) + "=" + value;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

Result<Child> Child::start(const ChildSpec& spec) {
  if (spec.argv.empty()) return fail("a child process needs a program");
  const std::string path = TRY(program_path(spec));
  std::vector<std::string> argv_texts = spec.argv;
  std::vector<std::string> env_texts = spec.env;
  const std::vector<char*> argv = pointers(argv_texts);
  const std::vector<char*> envp = pointers(env_texts);

  // The child's descriptors 0-2 and the handed ones: {source, target}.
  Child child;
  std::vector<posix::Fd> keep;  // open until the fork is done
  std::vector<std::pair<int, int>> wanted = spec.hand;
  auto has_target = [&](int target) {
    return std::any_of(wanted.begin(), wanted.end(), [&](const auto& m) { return m.second == target; });
  };
  if (!has_target(0) || spec.out == Output::null || spec.err == Output::null) {
    keep.push_back(TRY(posix::open("/dev/null", O_RDWR)));
  }
  const int null_fd = keep.empty() ? -1 : keep.back().get();
  if (!has_target(0)) wanted.push_back({null_fd, 0});
  for (auto [mode, target, held] : {std::tuple{spec.out, 1, &child.out_}, std::tuple{spec.err, 2, &child.err_}}) {
    if (has_target(target)) continue;
    if (mode == Output::null) wanted.push_back({null_fd, target});
    if (mode == Output::inherit) wanted.push_back({target, target});
    if (mode == Output::capture || mode == Output::pipe) {
      auto [read_end, write_end] = TRY(posix::pipe());
      wanted.push_back({write_end.get(), target});
      keep.push_back(std::move(write_end));
      *held = std::move(read_end);
    }
  }
  int highest_target = 2;
  for (const auto& m : wanted) highest_target = std::max(highest_target, m.second);

  // Every source is lifted above every target first, so that placing one
  // never overwrites another that is still to be placed.
  ExecPlan plan;
  for (const auto& [source, target] : wanted) {
    const int lifted = ::fcntl(source, F_DUPFD_CLOEXEC, highest_target + 2);
    if (lifted < 0) return fail(posix::error("fcntl", "F_DUPFD_CLOEXEC", errno));
    keep.emplace_back(lifted);
    plan.moves.push_back({lifted, target});
  }
  auto [report_read, report_write] = TRY(posix::pipe());
  const int report_fd = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, highest_target + 1);
  if (report_fd < 0) return fail(posix::error("fcntl", "F_DUPFD_CLOEXEC", errno));
  report_write.reset(report_fd);
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.report_fd = report_fd;
  plan.first_closed = highest_target + 1;
  plan.own_group = spec.own_group;
  plan.limits = limit_plans(spec.limits);
  for (int fd = 0; fd < highest_target; ++fd) {
    if (!has_target(fd)) plan.gaps.push_back(fd);
  }

  child.pid_ = ::fork();
  if (child.pid_ < 0) return fail(posix::error("fork", {}, errno));
  if (child.pid_ == 0) exec_child(plan);
  child.own_group_ = spec.own_group;
  child.out_mode_ = spec.out;
  child.err_mode_ = spec.err;
  child.out_capture_ = spec.out_capture;
  child.err_capture_ = spec.err_capture;
  // Both sides set the group, so a signal sent right after start reaches it.
  if (spec.own_group) ::setpgid(child.pid_, child.pid_);
  keep.clear();
  report_write.reset();

  // The report pipe closes at the exec, or carries the reason it failed.
  Report report;
  std::size_t got = 0;
  while (got < sizeof report) {
    auto n = posix::read(report_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got == sizeof report) {
    child.kill_and_reap();  // it has exited already: only reaped
    const int step = std::clamp(report.step, 0, static_cast<int>(kExec));
    return fail(posix::error(kStepNames[step], step == kExec ? path : std::string(), report.code));
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      out_mode_(other.out_mode_),
      err_mode_(other.err_mode_),
      out_capture_(other.out_capture_),
      err_capture_(other.err_capture_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    out_mode_ = other.out_mode_;
    err_mode_ = other.err_mode_;
    out_capture_ = other.out_capture_;
    err_capture_ = other.err_capture_;
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  base::kill_and_reap(std::exchange(pid_, -1), own_group_);
}

void Child::signal(int sig) {
  if (pid_ <= 0) return;
  if (own_group_) ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

pid_t Child::release() { return std::exchange(pid_, -1); }

Result<int> Child::wait() {
  if (pid_ <= 0) return fail(posix::error("waitpid", {}, ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(posix::error("waitpid", std::to_string(pid_), errno));
  }
  pid_ = -1;
  return status;
}

Result<std::optional<int>> Child::try_wait() {
  if (pid_ <= 0) return fail(posix::error("waitpid", {}, ECHILD));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return std::optional<int>(status);
    }
    if (r == 0) return std::optional<int>();
    if (errno != EINTR) return fail(posix::error("waitpid", std::to_string(pid_), errno));
  }
}

Result<ChildOutcome> Child::finish(Clock::time_point deadline, const OutputWatch* watch) {
  ChildOutcome outcome;
  auto stop = [&](ChildEnd end, int code) {
    kill_and_reap();
    outcome.end = end;
    outcome.code = code;
    return outcome;
  };
  pollfd fds[2] = {{out_mode_ == Output::capture ? out_.get() : -1, POLLIN, 0},
                   {err_mode_ == Output::capture ? err_.get() : -1, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  const Capture* captures[2] = {&out_capture_, &err_capture_};
  posix::Fd* ends[2] = {&out_, &err_};
  std::vector<char> buffer(1 << 16);
  auto next_look = Clock::now();
  // Asks the watch, when there is one and it is due; false: stop the child.
  auto look = [&](bool read_out) {
    if (!watch || !watch->check) return true;
    const auto now = Clock::now();
    if (!read_out && now < next_look) return true;
    next_look = now + watch->every;
    auto kept = watch->check(outcome.out, deadline);
    if (!kept) return false;
    deadline = *kept;
    return true;
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (!look(false)) return stop(ChildEnd::stopped, SIGKILL);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return stop(ChildEnd::timed_out, SIGKILL);
    if (watch) left = std::min<long long>(left, std::max<long long>(1, watch->every.count()));
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(posix::error("poll", {}, errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto got = posix::read(fds[i].fd, buffer.data(), buffer.size());
      if (!got && got.error().code == EAGAIN) continue;
      if (!got || *got == 0) {
        ends[i]->reset();
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      std::string& sink = *sinks[i];
      const Capture& capture = *captures[i];
      const std::size_t room = capture.cap - std::min(capture.cap, sink.size());
      if (*got > room && capture.kill_past_cap) return stop(ChildEnd::overflowed, i + 1);
      sink.append(buffer.data(), std::min(*got, room));
      if (i == 0 && !look(true)) return stop(ChildEnd::stopped, SIGKILL);
    }
  }

  // Both streams are closed; the child may still linger, within the limit.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto status = TRY(try_wait());
    if (status) {
      ChildOutcome end = ended(*status);
      outcome.end = end.end;
      outcome.code = end.code;
      return outcome;
    }
    const auto now = Clock::now();
    if (now >= deadline) return stop(ChildEnd::timed_out, SIGKILL);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<ChildOutcome> run(const ChildSpec& spec, std::chrono::milliseconds wall_time, const OutputWatch* watch) {
  const auto deadline = Clock::now() + wall_time;
  Child child = TRY(Child::start(spec));
  return child.finish(deadline, watch);
}

void kill_and_reap(pid_t pid, bool group) {
  if (pid <= 0) return;
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string running_executable() { return "/proc/self/exe"; }

}  // namespace base
