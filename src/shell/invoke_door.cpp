/*
 * Runs one command from the command line: reads its JSON arguments from argv or standard input,
 * prepares the application state, calls the router and prints the result as one JSON line on
 * standard output. Events go to standard error as JSON lines, serialized by a mutex because tasks
 * may emit from several threads. Exit status is 2 for usage or setup failure, 1 for unreadable
 * arguments or a failed command, and 0 on success.
 */
#include "shell/invoke_door.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "engine/process.hpp"
#include "shell/exit_signals.hpp"

namespace shell {

using base::Json;

int run_invoke(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: brevanto invoke COMMAND [JSON-ARGUMENTS | -]\n";
    return 2;
  }
  const std::string command = argv[2];
  Json args = Json::object();
  if (argc >= 4) {
    // "-" reads the arguments from standard input, so that API keys and
    // client text never stand in the process's command line.
    std::string text = argv[3];
    if (text == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    auto parsed = base::parse_json(text);
    if (!parsed) {
      std::cerr << "the arguments of \"" << command << "\" could not be read: " << parsed.error() << "\n";
      return 1;
    }
    args = std::move(*parsed);
  }

  app::AppState state;
  // On an exit signal, any engine process that was started is stopped.
  handle_exit_signals([&state] {
    if (auto* engine = state.engine_process()) engine::stop(*engine);
  });
  if (auto ready = app::setup_hook(state); !ready) {
    std::cerr << ready.error() << "\n";
    return 2;
  }

  std::mutex stderr_mutex;  // keeps event lines whole when tasks emit from several threads
  app::EventSink events{[&stderr_mutex](std::string_view name, const Json& payload) {
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    std::lock_guard<std::mutex> l(stderr_mutex);
    std::cerr << base::dump_lossy(line) << "\n" << std::flush;
  }};

  base::Result<Json> result;
  {
    app::Router router(state, events);
    result = router.call(command, std::move(args));
  }
  if (auto* engine = state.engine_process()) engine::stop(*engine);

  if (!result) {
    // Taking the same mutex keeps the failure sentence from interleaving with an event line, so it
    // stays the last line.
    std::lock_guard<std::mutex> l(stderr_mutex);
    std::cerr << result.error() << "\n";
    return 1;
  }
  base::dump_lossy(*result, [](std::string_view piece) { std::cout.write(piece.data(), std::ssize(piece)); });
  std::cout << "\n";
  return 0;
}

}  // namespace shell
