#pragma once
// `brevanto` with no arguments: the desktop window.
//
// The Window class holds what every platform shares: the application state,
// the command router, the page's services, and how messages, answers and
// events travel between the page and the core. Each platform's file
// supplies the *_impl functions (window_gtk.cpp on Linux), the split of
// webview's backends. Commands never run on the window's loop: the router
// runs them on its own threads and their answers come back to the loop.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/router.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "shell/bridge.hpp"

namespace shell {

class Window {
 public:
  Window();
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Opens the window and runs its loop until the window closes (the close
  // button, Ctrl+Q, SIGINT or SIGTERM); returns the exit status.
  int run(int argc, char** argv);

  // Runs `fn` on the window's loop. From any thread.
  void dispatch(std::function<void()> fn) { dispatch_impl(std::move(fn)); }

  // Closes the window, which ends run(). From any thread.
  void close() {
    dispatch([this] { close_impl(); });
  }

  // Delivers an event's JSON text to the page. From any thread.
  void emit(std::string text) {
    dispatch([this, text = std::move(text)] { emit_impl(text); });
  }

 private:
  // The platform's widgets and callbacks, defined in the platform's file.
  struct Platform;

  // Platform side; on the window's loop unless said otherwise.
  bool init_impl(int& argc, char**& argv);  // before anything else; false without a display
  void show_fatal_impl(const std::string& text);
  void create_impl();  // the window, its web view with the bridge script, the page
  void run_impl();     // the loop, until the window has closed
  void dispatch_impl(std::function<void()> fn);  // from any thread
  void close_impl();
  void emit_impl(const std::string& text);
  void open_dialog_impl(bool save, const base::Json& options, Answer answer);

  // A message from the page; `answer` is called on the loop with the
  // answer's JSON text, once.
  void on_page_message(std::string_view message, std::function<void(std::string)> answer);
  // A link the page navigates to: web addresses go to the browser.
  void open_link(std::string url);

  app::AppState state_;
  std::unique_ptr<app::Router> router_;  // after state_: destroyed first
  PageServices services_;
  std::unique_ptr<Platform> platform_;
};

int run_window(int argc, char** argv);

}  // namespace shell
