#include "shell/bridge.hpp"

namespace shell {
using base::Json;

std::string answer_text(const Json& id, const base::Result<Json>& result) {
  Json j = Json::object();
  j["id"] = id;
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

void handle_page_message(app::Router& router, const PageServices& services, std::string_view message,
                         std::function<void(std::string)> reply) {
  Json msg = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) {
    reply(answer_text(nullptr, base::fail("The page sent a message that is not a JSON object.")));
    return;
  }
  Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
  auto answer = [id, reply](base::Result<Json> r) { reply(answer_text(id, r)); };
  const std::string kind = msg.value("kind", "");
  auto text_field = [&](const char* key) -> std::string {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  if (kind == "invoke") {
    const std::string name = text_field("name");
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    router.dispatch(name, std::move(args), answer);
  } else if (kind == "dialog.open" && services.open_dialog) {
    services.open_dialog(msg.value("options", Json::object()), answer);
  } else if (kind == "dialog.save" && services.save_dialog) {
    services.save_dialog(msg.value("options", Json::object()), answer);
  } else if (kind == "opener.url" && services.open_url) {
    const std::string url = text_field("url");
    if (!is_web_url(url)) {
      answer(base::fail("Only web addresses can be opened."));
      return;
    }
    auto r = services.open_url(url);
    answer(r ? base::Result<Json>(nullptr) : base::fail(r.error()));
  } else if (kind == "opener.reveal" && services.reveal_item) {
    auto r = services.reveal_item(text_field("path"));
    answer(r ? base::Result<Json>(nullptr) : base::fail(r.error()));
  } else {
    answer(base::fail("The page asked for \"" + kind + "\", which this window does not offer."));
  }
}

}  // namespace shell
