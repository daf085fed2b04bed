#pragma once
// Every fallible operation returns the sentence the user sees, never a code.
#include <expected>
#include <string>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

// Drops a result on purpose. Each call site says why its failure may pass
// unreported (an audit entry that must never fail its command, say).
template <class T, class E>
void discard(const std::expected<T, E>&) {}

// Ends the process when a result that cannot fail here did: continuing would
// act on a broken assumption.
[[noreturn]] void must_failed(const char* expression, const std::string& error, const char* file, int line);

}  // namespace base

// Propagates the error of a Result-returning expression, else yields its value.
// GNU statement expressions keep call sites flat; g++ and clang both accept them.
// The error passes as it is, so a function may return a different error type
// that is made from it (posix::Error gives its sentence to a base::Result).
#define TRY(expr)                                                    \
  __extension__({                                                    \
    auto&& try_result_ = (expr);                                     \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                  \
  })

// Yields the value of a Result that cannot fail at this point; a failure is a
// fault of the program and ends it with the expression and the sentence.
#define MUST(expr)                                                            \
  __extension__({                                                             \
    auto&& must_result_ = (expr);                                             \
    if (!must_result_) ::base::must_failed(#expr, must_result_.error(), __FILE__, __LINE__); \
    std::move(must_result_).value();                                          \
  })
