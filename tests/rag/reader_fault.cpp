// A stand-in document reader for the tests of the reader child: started like
// the real one (`reader_fault read-document FORMAT text`, the document at
// descriptor 3), it does what the first word of the document says, so the
// parent meets real crashes, hangs, floods and allocation failures in a real
// child process, and the sandbox is tried by a real process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "rag/reader.hpp"
#include "rag/reader_sandbox.hpp"

extern char** environ;

namespace {

// Sends `text` as one page and ends the answer.
int answer(const std::string& text) {
  const std::string out = rag::encode_record(rag::RecordKind::page, text) + rag::encode_record(rag::RecordKind::end, {});
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

std::string limit_text(int resource) {
  rlimit lim{};
  getrlimit(resource, &lim);
  return lim.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_cur);
}

std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the parent handed over: open descriptors, standard input, the
// document's descriptor, limits, process group, signal mask, SIGPIPE
// disposition, environment and command line.
std::string inspect() {
  std::string fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) fds += (fds.empty() ? "" : " ") + std::to_string(fd);
  }
  struct stat in {}, null {}, document {};
  const bool stdin_null = fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
                          in.st_rdev == null.st_rdev;
  const bool document_regular = fstat(3, &document) == 0 && S_ISREG(document.st_mode);
  const int document_flags = fcntl(3, F_GETFL);
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  bool any_blocked = false;
  for (int sig = 1; sig < 32; ++sig) any_blocked = any_blocked || sigismember(&blocked, sig) == 1;
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  std::string environment;
  for (char** e = environ; *e != nullptr; ++e) environment += std::string(environment.empty() ? "" : " ") + *e;
  std::string cmdline = file_text("/proc/self/cmdline");
  for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  std::ostringstream out;
  out << "fds: " << fds << "\n"
      << "stdin: " << (stdin_null ? "null" : "other") << "\n"
      << "document: " << (document_regular ? "regular" : "other")
      << ((document_flags & O_ACCMODE) == O_RDONLY ? ", read-only" : ", writable") << "\n"
      << "address space: " << limit_text(RLIMIT_AS) << "\n"
      << "core: " << limit_text(RLIMIT_CORE) << "\n"
      << "own group: " << (getpgrp() == getpid() ? "yes" : "no") << "\n"
      << "blocked: " << (any_blocked ? "some" : "none") << "\n"
      << "SIGPIPE: " << (pipe_action.sa_handler == SIG_DFL ? "default" : "changed") << "\n"
      << "environment: " << (environment.empty() ? "none" : environment) << "\n"
      << "arguments: " << cmdline.substr(cmdline.find(' ') + 1) << "\n";
  return out.str();
}

std::string outcome(bool worked) { return worked ? "allowed" : std::string("refused (") + std::strerror(errno) + ")"; }

// Enters the reader's sandbox, then tries what it must forbid and what a
// parser needs. `folder` is a folder the test may write to.
std::string try_sandbox(const std::string& folder) {
  const std::string existing = folder + "/existing.txt";
  if (auto status = rag::enter_reader_sandbox(); !status) return "sandbox: " + status.error() + "\n";
  std::ostringstream out;
  out << "unix socket: " << outcome(socket(AF_UNIX, SOCK_STREAM, 0) >= 0) << "\n";
  out << "inet socket: " << outcome(socket(AF_INET, SOCK_STREAM, 0) >= 0) << "\n";
  out << "create file: " << outcome(open((folder + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0600) >= 0) << "\n";
  out << "write file: " << outcome(open(existing.c_str(), O_WRONLY) >= 0) << "\n";
  out << "truncate file: " << outcome(open(existing.c_str(), O_RDONLY | O_TRUNC) >= 0) << "\n";
  out << "remove file: " << outcome(unlink(existing.c_str()) == 0) << "\n";
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  out << "exec: " << outcome(execve("/bin/true", argv, environ) == 0) << "\n";
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child > 0) waitpid(child, nullptr, 0);
  out << "fork: " << outcome(child >= 0) << "\n";
  out << "ptrace: " << outcome(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) << "\n";
  out << "signal the parent: " << outcome(kill(getppid(), 0) == 0) << "\n";
  out << "read file: " << outcome(file_text(existing.c_str()) == "kept") << "\n";
  char byte = 0;
  out << "read document: " << outcome(pread(3, &byte, 1, 0) == 1) << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != rag::kReaderDoor) return 2;
  std::string mode, argument;
  {
    std::string document;
    char buffer[4096];
    for (ssize_t n; (n = read(3, buffer, sizeof buffer)) > 0;) document.append(buffer, static_cast<std::size_t>(n));
    std::istringstream words(document);
    words >> mode >> argument;
  }
  if (mode == "abort") std::abort();
  if (mode == "segv") raise(SIGSEGV);
  if (mode == "exit") return std::atoi(argument.c_str());
  if (mode == "hang" || mode == "linger") {
    std::ofstream(argument) << getpid() << "\n";
  }
  if (mode == "hang") {
    for (volatile bool spin = true; spin;) {
    }
  }
  if (mode == "linger") {
    // Closes both streams, then never ends.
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
    return answer("allocated 3 GiB");
  }
  if (mode == "flood") {
    // 8 MiB on each stream, interleaved: a parent that drains only one of
    // them leaves the child blocked on the other.
    const std::string block(64 * 1024, 'o'), err_block(64 * 1024, 'e');
    const std::string head = rag::encode_record(rag::RecordKind::page, std::string(8u << 20, 'o'));
    if (write(1, head.data(), 5) != 5) return 1;
    for (int i = 0; i < 128; ++i) {
      if (write(2, err_block.data(), err_block.size()) < 0) return 1;
      if (write(1, block.data(), block.size()) < 0) return 1;
    }
    const std::string end = rag::encode_record(rag::RecordKind::end, {});
    return write(1, end.data(), end.size()) == static_cast<ssize_t>(end.size()) ? 0 : 1;
  }
  if (mode == "overflow") {
    // More than any answer may carry, without end.
    const std::string block(1 << 20, 'x');
    for (;;) {
      if (write(1, block.data(), block.size()) < 0) return 1;
    }
  }
  if (mode == "malformed") {
    std::fputs("plain text, no records", stdout);
    return 0;
  }
  if (mode == "inspect") return answer(inspect());
  if (mode == "sandbox") {
    // Ends as the real reader does, without the exit handlers: inside the
    // sandbox the leak checker of a sanitizer build cannot trace the process.
    answer(try_sandbox(argument));
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::fputs("unknown mode\n", stderr);
  return 1;
}
