/*
 * Prints a failed MUST's file, line, expression and error on standard error, then aborts the
 * process.
 */
#include "base/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace base {

void must_failed(const char* expression, const std::string& error, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: MUST(%s) failed: %s\n", file, line, expression, error.c_str());
  std::abort();
}

}  // namespace base
