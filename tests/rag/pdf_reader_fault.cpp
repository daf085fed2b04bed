// A stand-in PDF reader for the tests of the reader child: started like the
// real one (`pdf_reader_fault extract-pdf PATH`), it does what the first word
// of the file at PATH says, so the parent meets real crashes, hangs and
// allocation failures in a real child process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void write_pid(const std::string& path) { std::ofstream(path + ".pid") << getpid() << "\n"; }

std::string limit_text(int resource) {
  rlimit lim{};
  getrlimit(resource, &lim);
  return lim.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_cur);
}

// What the parent handed over: open descriptors, standard input, limits,
// process group, signal mask and SIGPIPE disposition.
std::string inspect() {
  std::string fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) fds += (fds.empty() ? "" : " ") + std::to_string(fd);
  }
  struct stat in {}, null {};
  const bool stdin_null = fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
                          in.st_rdev == null.st_rdev;
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  bool any_blocked = false;
  for (int sig = 1; sig < 32; ++sig) any_blocked = any_blocked || sigismember(&blocked, sig) == 1;
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  std::ostringstream out;
  out << "fds: " << fds << "\n"
      << "stdin: " << (stdin_null ? "null" : "other") << "\n"
      << "address space: " << limit_text(RLIMIT_AS) << "\n"
      << "core: " << limit_text(RLIMIT_CORE) << "\n"
      << "own group: " << (getpgrp() == getpid() ? "yes" : "no") << "\n"
      << "blocked: " << (any_blocked ? "some" : "none") << "\n"
      << "SIGPIPE: " << (pipe_action.sa_handler == SIG_DFL ? "default" : "changed") << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "extract-pdf") return 2;
  const std::string path = argv[2];
  std::ifstream file(path);
  std::string mode;
  int code = 0;
  file >> mode >> code;
  file.close();
  if (mode == "abort") std::abort();
  if (mode == "segv") raise(SIGSEGV);
  if (mode == "exit") return code;
  if (mode == "hang") {
    write_pid(path);
    for (volatile bool spin = true; spin;) {
    }
  }
  if (mode == "linger") {
    // Closes both streams, then never ends.
    write_pid(path);
    close(1);
    close(2);
    for (;;) pause();
  }
  if (mode == "allocate") {
    // 3 GiB of address space, reserved without touching it; a failure is
    // reported the way the PDF library's allocator reports it.
    void* p = mmap(nullptr, 3ull << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      std::fputs("Out of memory\n", stderr);
      std::abort();
    }
    std::fputs("allocated 3 GiB", stdout);
    return 0;
  }
  if (mode == "flood") {
    // 8 MiB on each stream, interleaved: a parent that drains only one of
    // them leaves the child blocked on the other.
    const std::string out_block(64 * 1024, 'o'), err_block(64 * 1024, 'e');
    for (int i = 0; i < 128; ++i) {
      if (write(2, err_block.data(), err_block.size()) < 0) return 1;
      if (write(1, out_block.data(), out_block.size()) < 0) return 1;
    }
    return 0;
  }
  if (mode == "inspect") {
    const std::string report = inspect();
    std::fputs(report.c_str(), stdout);
    return 0;
  }
  std::fputs("unknown mode\n", stderr);
  return 1;
}
