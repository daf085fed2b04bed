#pragma once
// The command router: the one table of commands the page may call, and the
// threads each call runs on. No command ever runs on the thread that hands it
// over (a window's main thread, a door's network thread):
// - the quick lane, one thread, runs the sync commands that only touch the
//   database, one at a time and in the order they came;
// - the task pool, with no fixed number of workers, runs the task commands
//   and the sync commands that read a file the user named. These wait on the
//   network, the engine, a child process or a file that may be a pipe, a
//   network mount or a huge document; with a cap, a few such waits would
//   hold every worker and quick tasks such as save_settings would queue
//   behind them. Threads cost little next to those waits, and idle workers
//   retire.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "app/args.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task_pool.hpp"

namespace app {

// Events from the core to the page; each door delivers them its own way.
// May be called from any thread.
struct EventSink {
  std::function<void(std::string_view name, const base::Json& payload)> emit;
};

struct Context {
  AppState& state;
  const EventSink& events;
};

using Handler = base::Result<base::Json> (*)(Context& ctx, const Args& args);
enum class Mode { Sync, Task };

struct Command {
  std::string_view name;
  Handler handler;
  Mode mode;
  // A sync command that opens a file the user named runs on the task pool.
  bool reads_files = false;
};

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Takes the Db lock ("poisoned lock: ..." after a failed holder).
base::Result<Db::Guard> lock_db(Context& ctx);

using Reply = std::function<void(base::Result<base::Json>)>;

class Router {
 public:
  Router(AppState& state, EventSink events);
  ~Router();  // waits for every command still running

  // Queues the command on its lane and returns at once. The reply is called
  // exactly once, on the thread that ran the command (an unknown name is
  // refused on the calling thread).
  void dispatch(std::string_view name, base::Json args, Reply reply);

  // Dispatches and waits for the reply.
  base::Result<base::Json> call(std::string_view name, base::Json args);

  // Runs a job for a door on the task pool: page services that wait on a
  // child process (the file manager, the browser). Jobs must not throw.
  void run_waiting(std::function<void()> job);

  // For shutdown: waits until no command is queued or running, at most
  // `limit`; false when some command was still running then.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  base::Result<base::Json> run(const Command& command, const base::Json& args);
  AppState& state_;
  EventSink events_;
  // Declared last, destroyed first: their jobs use the members above.
  base::TaskPool tasks_;
  base::TaskPool quick_;
};

}  // namespace app
