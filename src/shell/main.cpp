#include <iostream>
#include <string_view>

#include "shell/invoke_door.hpp"

int main(int argc, char** argv) {
  std::string_view door = argc > 1 ? argv[1] : "";
  if (door == "invoke") return shell::run_invoke(argc, argv);
  std::cerr << "usage: brevanto invoke COMMAND [JSON-ARGUMENTS]\n"
               "  Runs one command of the core and prints its JSON result.\n"
               "  Example: brevanto invoke list_matters\n"
               "  The desktop window is not part of this build yet.\n";
  return door.empty() ? 0 : 2;
}
