#include "shell/serve_door.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <iostream>

#include "app/router.hpp"
#include "app/setup.hpp"
#include "base/ids.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/exit_signals.hpp"
#include "shell/http_server.hpp"
#include "shell/platform.hpp"

namespace shell {
namespace {

using base::Json;

// Sent with every response. The page loads only its own files (the fonts
// and styles are compiled in; the favicon is a data: address), no other
// site may frame it, and nothing it serves is cached.
const HttpHeaders kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; "
     "frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Cache-Control", "no-store"},
};

constexpr std::string_view kTokenHeader = "X-Brevanto-Token";

// What the browser door serves, one handler per route.
struct ServeDoor {
  app::Router& router;
  PageServices services;
  std::string token;
  std::string hosts[2];  // "127.0.0.1:PORT", "localhost:PORT"
};

using RouteHandler = void (*)(ServeDoor& door, const HttpExchange& exchange);

struct Route {
  std::string_view method;
  std::string_view path;  // empty: any path not routed before (the page's files)
  bool needs_token;
  RouteHandler handler;
};

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// POST /__brevanto/call: one page message (see bridge.hpp); the answer is
// written when the command ends, on whatever thread that is.
void handle_call(ServeDoor& door, const HttpExchange& exchange) {
  auto answer = exchange.answer_later("application/json");
  handle_page_message(door.router, door.services, exchange.request().body, std::move(answer));
}

// GET /__brevanto/events: the event stream every broadcast goes to.
void handle_events(ServeDoor&, const HttpExchange& exchange) { exchange.open_event_stream(); }

void handle_bridge_script(ServeDoor&, const HttpExchange& exchange) {
  const std::string_view script = bridge_script();
  exchange.respond(200, "text/javascript; charset=utf-8", std::string(script));
}

// The page loads the bridge script before its own.
std::string page_with_bridge(std::string_view html) {
  const std::string tag = "<script src=\"/__brevanto/bridge.js\"></script>";
  std::string out(html);
  const std::size_t head = out.find("<head>");
  out.insert(head == std::string::npos ? 0 : head + 6, tag);
  return out;
}

// Any other GET: a file of the page. These carry no data of the user, and a
// browser's navigation cannot send the token header.
void handle_page_file(ServeDoor&, const HttpExchange& exchange) {
  const EmbeddedFile* file = find_page_file(exchange.request().path());
  if (file == nullptr) return exchange.refuse(404, "Not found.");
  const std::string_view body = body_of(*file);
  if (std::string_view(file->path) == "/index.html") {
    exchange.respond(200, "text/html; charset=utf-8", page_with_bridge(body));
  } else {
    exchange.respond(200, mime_type(file->path), std::string(body));
  }
}

constexpr Route kRoutes[] = {
    {"POST", "/__brevanto/call", true, handle_call},
    {"GET", "/__brevanto/events", true, handle_events},
    {"GET", "/__brevanto/bridge.js", false, handle_bridge_script},
    {"GET", "", false, handle_page_file},
};

const Route* find_route(const HttpRequest& request) {
  for (const Route& route : kRoutes) {
    if (route.method == request.method && (route.path.empty() || route.path == request.path())) return &route;
  }
  return nullptr;
}

// Every request: the right host (no DNS rebinding), no foreign origin, a
// route, and the token where the route needs it.
void handle_request(ServeDoor& door, const HttpExchange& exchange) {
  const HttpRequest& request = exchange.request();
  const std::string_view host = request.header("Host").value_or("");
  if (host != door.hosts[0] && host != door.hosts[1]) return exchange.refuse(421, "Unknown host.");
  if (auto origin = request.header("Origin"); origin && *origin != "http://" + std::string(host)) {
    return exchange.refuse(403, "Cross-origin requests are refused.");
  }
  const Route* route = find_route(request);
  if (route == nullptr) return exchange.refuse(405, "This door does not answer that method.");
  if (route->needs_token && !same_secret(request.header(kTokenHeader).value_or(""), door.token)) {
    return exchange.refuse(403, "Open the address Brevanto printed at start; it carries the access token.");
  }
  route->handler(door, exchange);
}

struct ServeOptions {
  int port = 0;
};

base::Result<ServeOptions> read_options(int argc, char** argv) {
  ServeOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.port);
    if (a != "--port" || ec != std::errc() || end != value.data() + value.size() || options.port < 0 ||
        options.port > 65535) {
      return base::fail("usage: brevanto serve [--port N]");
    }
    ++i;
  }
  return options;
}

}  // namespace

int run_serve(int argc, char** argv) {
  const auto options = read_options(argc, argv);
  if (!options) {
    std::cerr << options.error() << "\n";
    return 2;
  }

  app::AppState state;
  ServeDoor* door = nullptr;  // set before the server runs
  HttpServer server(HttpLimits{}, kSecurityHeaders, [&door](const HttpExchange& e) { handle_request(*door, e); });
  // A signal before run() makes run() return at once.
  handle_exit_signals([&server] { server.stop(); }, /*exit_after=*/false);

  state.set_preloading(true);  // a matter's vectors are read when its conversation is listed
  if (auto ready = app::setup_hook(state); !ready) {
    std::cerr << ready.error() << "\n";
    return 2;
  }
  const int port = server.listen("127.0.0.1", options->port);
  if (port < 0) {
    std::cerr << "Could not listen on 127.0.0.1:" << options->port << ".\n";
    return 1;
  }

  // Destroyed before the server: its commands answer through it.
  app::Router router(state, app::EventSink{[&server](std::string_view name, const Json& payload) {
                       server.broadcast(event_text(name, payload));
                     }});
  ServeDoor serve{router, browser_door_services(), base::random_hex(24),
                  {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)}};
  door = &serve;

  // The token travels in the fragment, which a browser never sends to any
  // server; the page's bridge script reads it from there.
  std::cout << "Brevanto is at http://127.0.0.1:" << port << "/#token=" << serve.token << std::endl;
  server.run();
  wind_down(state, router);
  return 0;
}

}  // namespace shell
