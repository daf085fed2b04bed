#pragma once
#include <gtk/gtk.h>

namespace shell {
// Gives the window the application icon compiled into the program.
void set_window_icon(GtkWindow* window);
}  // namespace shell
