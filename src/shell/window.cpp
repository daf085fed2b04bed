// The window's platform-independent side.
#include "shell/window.hpp"

#include <iostream>

#include "app/setup.hpp"
#include "shell/exit_signals.hpp"
#include "shell/platform.hpp"

namespace shell {

int Window::run(int argc, char** argv) {
  if (!init_impl(argc, argv)) {
    std::cerr << "No display is available for the window. Run `brevanto serve` to use Brevanto in a browser.\n";
    return 2;
  }
  // Closing from the signal thread reaches the loop once it runs.
  handle_exit_signals([this] { close(); }, /*exit_after=*/false);
  // The window stays open on a matter: its vectors are read as soon as its
  // conversation is listed, ahead of the first question.
  state_.set_preloading(true);
  if (auto ready = app::setup_hook(state_); !ready) {
    show_fatal_impl(ready.error());
    return 2;
  }
  router_ = std::make_unique<app::Router>(
      state_, app::EventSink{[this](std::string_view name, const base::Json& payload) { emit(event_text(name, payload)); }});
  services_.open_dialog = [this](const base::Json& options, Answer answer) {
    open_dialog_impl(false, options, std::move(answer));
  };
  services_.save_dialog = [this](const base::Json& options, Answer answer) {
    open_dialog_impl(true, options, std::move(answer));
  };
  services_.open_url = open_in_browser;
  services_.reveal_item = reveal_in_file_manager;

  create_impl();
  run_impl();
  wind_down(state_, *router_);
  return 0;
}

void Window::on_page_message(std::string_view message, std::function<void(std::string)> answer) {
  handle_page_message(*router_, services_, message, [this, answer = std::move(answer)](std::string text) {
    dispatch([answer, text = std::move(text)] { answer(text); });
  });
}

void Window::open_link(std::string url) {
  if (!is_web_url(url)) return;
  router_->run_waiting([url = std::move(url)] {
    // A link the user clicked: nobody waits for an answer, so a browser
    // that cannot be started leaves the page as it is.
    base::discard(open_in_browser(url));
  });
}

int run_window(int argc, char** argv) {
  Window window;
  return window.run(argc, argv);
}

}  // namespace shell
