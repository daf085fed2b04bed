#include <iostream>
#include <string_view>

#include "shell/invoke_door.hpp"
#include "shell/serve_door.hpp"
#include "shell/window.hpp"

int main(int argc, char** argv) {
  const std::string_view door = argc > 1 ? argv[1] : "";
  if (door.empty() || door.starts_with("--")) return shell::run_window(argc, argv);
  if (door == "invoke") return shell::run_invoke(argc, argv);
  if (door == "serve") return shell::run_serve(argc, argv);
  std::cerr << "usage: brevanto                      open the window\n"
               "       brevanto serve [--port N]     serve the page to a browser on 127.0.0.1\n"
               "       brevanto invoke COMMAND [JSON-ARGUMENTS]\n";
  return 2;
}
