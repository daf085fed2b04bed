/*
 * Turns the page's JSON messages into work and sends back JSON answers. decode_page_message reads
 * a message into a PageMessage. handle_page_message routes it by kind to the router, to a dialog
 * service, or to an opener run on the router's waiting pool. answer_text and event_text build the
 * texts sent to the page, and every answer carries the message's id.
 */
#include "shell/bridge.hpp"

#include "base/text.hpp"

namespace shell {
using base::Json;

std::string answer_text(const Json& id, const base::Result<Json>& result) {
  Json j = Json::object();
  j["id"] = id;
  // "ok" mirrors has_value, so an answer holds exactly one of "value" and "error".
  j["ok"] = result.has_value();
  if (result) {
    j["value"] = *result;
  } else {
    j["error"] = result.error();
  }
  return base::dump_lossy(j);
}

std::string event_text(std::string_view name, const Json& payload) {
  Json j = Json::object();
  j["event"] = name;
  j["payload"] = payload;
  return base::dump_lossy(j);
}

bool is_web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

base::Result<PageMessage> decode_page_message(std::string_view text) {
  Json msg = TRY(base::parse_json(text));
  if (!msg.is_object()) return base::fail("The page sent a message that is not a JSON object.");
  // Moves the field out of msg, which is not read again afterwards, and keeps whatever JSON type
  // it has; a missing field gives the fallback.
  auto take = [&msg](const char* key, Json fallback) {
    auto it = msg.find(key);
    return it == msg.end() ? fallback : std::move(*it);
  };
  auto text_field = [&msg](const char* key) {
    auto it = msg.find(key);
    // A missing or non-string field becomes an empty string. For example, {"kind": 5} gives kind
    // "", which ends in the final "does not offer" refusal.
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PageMessage out;
  out.kind = text_field("kind");
  out.name = text_field("name");
  out.url = text_field("url");
  out.path = text_field("path");
  out.id = take("id", nullptr);
  out.args = take("args", Json::object());
  out.options = take("options", Json::object());
  return out;
}

void handle_page_message(app::Router& router, const PageServices& services, std::string_view text,
                         std::function<void(std::string)> reply) {
  auto decoded = decode_page_message(text);
  if (!decoded) {
    // The id could not be read, so the failure answer carries a null id.
    reply(answer_text(nullptr, base::fail(std::move(decoded).error())));
    return;
  }
  PageMessage& msg = *decoded;
  // Copies the id into the callback, because the answer may be sent after msg and this frame are
  // gone.
  Answer answer = [id = msg.id, reply = std::move(reply)](base::Result<Json> r) { reply(answer_text(id, r)); };
  // The opener waits for a child process: never on the door's own thread.
  auto open_with = [&](const std::function<base::Status(const std::string&)>& open, std::string target) {
    // The opener, target and answer are captured by value, since the task runs after this call has
    // returned.
    router.run_waiting([open, target = std::move(target), answer] {
      auto r = open(target);
      answer(r ? base::Result<Json>(nullptr) : base::fail(r.error()));
    });
  };

  if (msg.kind == "invoke") {
    router.dispatch(msg.name, std::move(msg.args), std::move(answer));
  } else if (msg.kind == "dialog.open" && services.open_dialog) {
    services.open_dialog(msg.options, std::move(answer));
  } else if (msg.kind == "dialog.save" && services.save_dialog) {
    services.save_dialog(msg.options, std::move(answer));
  } else if (msg.kind == "opener.url" && services.open_url) {
    // Anything but an http or https address is refused before any child process starts.
    if (!is_web_url(msg.url)) {
      answer(base::fail("Only web addresses can be opened."));
      return;
    }
    open_with(services.open_url, std::move(msg.url));
  } else if (msg.kind == "opener.reveal" && services.reveal_item) {
    if (base::has_control_character(msg.path)) {
      answer(base::fail("That file cannot be shown: its path holds a control character."));
      return;
    }
    open_with(services.reveal_item, std::move(msg.path));
  } else {
    answer(base::fail("The page asked for \"" + msg.kind + "\", which this window does not offer."));
  }
}

}  // namespace shell
