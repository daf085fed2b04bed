#pragma once
// Binding the entry points of a library opened with dlopen, for the ones the
// program loads on first use rather than at every start.
#include <dlfcn.h>

namespace base {

// Points `slot` at the symbol `name` of `handle`; false when it is missing.
template <class F>
bool bind_symbol(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  return slot != nullptr;
}

}  // namespace base
