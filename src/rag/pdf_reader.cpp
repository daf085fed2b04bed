/*
 * Runs PDF text extraction in a child process under limits. A program path, guarded by a mutex,
 * and a time limit, kept atomically, are set process-wide. extract_pdf copies both, starts the
 * program with the reader subcommand and the path, under a wall-time limit and an address-space
 * cap, and interpret turns the way the child ended into text or a "PDF parse error: " sentence.
 */
#include "rag/pdf_reader.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "rag/child_process.hpp"

namespace rag {

namespace {

// The reader may use this much address space. Sanitizer runtimes reserve
// terabytes of shadow memory up front and cannot start under any such limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kReaderAddressSpace = 0;
#else
// 2 GiB, the figure the out-of-memory sentence quotes.
constexpr std::uint64_t kReaderAddressSpace = 2ull << 30;
#endif

// The path is copied under the lock so the child runs without holding it.
std::mutex g_program_mutex;  // guards g_program; held only to copy it
std::string g_program;
// Milliseconds, 120 seconds until set_pdf_time_limit changes it.
std::atomic<std::int64_t> g_time_limit_ms{120'000};

// ---- the parent ------------------------------------------------------------

std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 1500 gives "1500 milliseconds", 1000 gives "1 second", and 120000 gives "120 seconds".
  if (ms % 1000 != 0) return std::to_string(ms) + " milliseconds";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

std::string signal_text(int sig) {
  // strsignal may return null, and then only the number is shown.
  const char* name = ::strsignal(sig);
  return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
}

// What the way the reader ended means for the user.
base::Result<std::string> interpret(ChildOutcome outcome, std::chrono::milliseconds limit) {
  const std::string prefix = "PDF parse error: ";
  switch (outcome.end) {
    case ChildEnd::timed_out:
      return base::fail(prefix + "the PDF reader took longer than " + duration_text(limit) + " and was stopped");
    case ChildEnd::signalled:
      // Poppler's own allocator reports a failed allocation this way.
      if (outcome.code == SIGABRT && outcome.err.find("Out of memory") != std::string::npos) break;
      return base::fail(prefix + "the PDF reader crashed with " + signal_text(outcome.code));
    case ChildEnd::exited:
      if (outcome.code == 0) return std::move(outcome.out);
      // A described exit with empty output falls through to the exit-code sentence.
      if (outcome.code == kPdfExitDescribed && !outcome.out.empty()) return base::fail(prefix + outcome.out);
      if (outcome.code == kPdfExitOutOfMemory) break;
      return base::fail(prefix + "the PDF reader stopped with exit code " + std::to_string(outcome.code));
  }
  return base::fail(prefix + "the PDF reader ran out of memory (the limit is 2 GiB)");
}

}  // namespace

void set_pdf_extractor_program(std::string program) {
  std::lock_guard lock(g_program_mutex);
  g_program = std::move(program);
}

void set_pdf_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }

base::Result<std::string> extract_pdf(const std::string& path) {
  std::string program;
  {
    std::lock_guard lock(g_program_mutex);
    program = g_program;
  }
  if (program.empty()) return base::fail("PDF parse error: the PDF reader is not set up in this program");
  // The limit is read once, so the child's deadline and the sentence that reports it always agree.
  const std::chrono::milliseconds limit(g_time_limit_ms.load());
  ChildLimits limits;
  limits.wall_time = limit;
  limits.address_space = kReaderAddressSpace;
  auto outcome = run_child(program, {std::string(kPdfReaderDoor), path}, limits);
  if (!outcome) return base::fail("PDF parse error: the PDF reader could not be started: " + outcome.error());
  return interpret(std::move(*outcome), limit);
}

}  // namespace rag
