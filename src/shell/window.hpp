#pragma once
// `brevanto` with no arguments: the desktop window.
namespace shell {
int run_window(int argc, char** argv);
}
