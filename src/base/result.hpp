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

#define TRY_STATUS(expr)                                       \
  do {                                                         \
    auto&& try_status_ = (expr);                               \
    if (!try_status_) return ::base::fail(std::move(try_status_).error()); \
  } while (0)
