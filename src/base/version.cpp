#include "base/version.hpp"

namespace base {

// BREVANTO_VERSION is defined for this file alone, so a new version rebuilds one object.
std::string_view program_version() { return BREVANTO_VERSION; }

}  // namespace base
