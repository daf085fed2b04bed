#pragma once
// The command router: the one table of commands the page may call, and how
// each call runs (sync on the receiving thread, or as a task on the pool).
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
};

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Takes the Db lock ("poisoned lock: ..." after a failed holder).
base::Result<Db::Guard> lock_db(Context& ctx);

using Reply = std::function<void(base::Result<base::Json>)>;

class Router {
 public:
  Router(AppState& state, EventSink events, std::size_t workers = 4);

  // Sync commands reply before this returns, on the calling thread; task
  // commands reply later on a worker thread. The reply is called exactly once.
  void dispatch(std::string_view name, base::Json args, Reply reply);

  // Dispatches and waits for the reply.
  base::Result<base::Json> call(std::string_view name, base::Json args);

 private:
  base::Result<base::Json> run(const Command& command, const base::Json& args);
  AppState& state_;
  EventSink events_;
  base::TaskPool pool_;
};

}  // namespace app
