#pragma once
// The program's version, set in one place: the project() line of the top
// CMakeLists.txt. The package, `brevanto --version` and the page read it here.
#include <string_view>

namespace base {

std::string_view program_version();

}  // namespace base
