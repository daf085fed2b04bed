#pragma once
// The page's side of the program, shared by the window and the browser door.
//
// The page sends one JSON message per call: {"id", "kind", ...} where kind is
// "invoke" (with "name" and "args"), "dialog.open" / "dialog.save" (with
// "options"), "opener.url" (with "url") or "opener.reveal" (with "path"). The
// answer is one JSON text {"id", "ok": true, "value"} or {"id", "ok": false,
// "error": sentence}. Replies and events travel as JSON data handed to a
// fixed page function, never as script text.
#include <functional>
#include <string>
#include <string_view>

#include "app/router.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace shell {

using Answer = std::function<void(base::Result<base::Json>)>;

// What each door does for the page besides commands. The dialogs are called
// on the thread that handles the message (the window's main thread); the
// opener calls wait for a child process and run on the router's task pool.
struct PageServices {
  // options: {"multiple", "filters": [{"name", "extensions"}]} -> null, a path or a list of paths
  std::function<void(const base::Json& options, Answer answer)> open_dialog;
  // options: {"defaultPath", "filters"} -> null or a path
  std::function<void(const base::Json& options, Answer answer)> save_dialog;
  std::function<base::Status(const std::string& url)> open_url;
  std::function<base::Status(const std::string& path)> reveal_item;
};

// One message as the page sent it. Absent fields are empty (args and options
// an empty object, id null); a field of the wrong type is left for the
// handler to refuse.
struct PageMessage {
  base::Json id;
  std::string kind, name, url, path;
  base::Json args, options;
};

// Reads one message (through base::parse_json, so its nesting is bounded).
base::Result<PageMessage> decode_page_message(std::string_view text);

// Handles one message; `reply` gets the answer's JSON text exactly once, on
// whatever thread finished the work (the door moves it where it must go).
// Nothing runs on the calling thread but the decoding and, for the dialogs,
// the door's own call.
void handle_page_message(app::Router& router, const PageServices& services, std::string_view message,
                         std::function<void(std::string)> reply);

// The answer for a message id as JSON text.
std::string answer_text(const base::Json& id, const base::Result<base::Json>& result);

// An event as the JSON text the page's event function receives.
std::string event_text(std::string_view name, const base::Json& payload);

// Only web addresses are handed to the browser.
bool is_web_url(std::string_view url);

}  // namespace shell
