#pragma once
// `brevanto serve [--port N]`: the page and its bridge over HTTP on 127.0.0.1
// only, for design work, automation and machines without a display.
//
// The printed address carries a per-launch token in its fragment
// (http://127.0.0.1:PORT/#token=…), which a browser never sends to a server.
// The page's files are served to anyone on the machine (they hold no data);
// the call and event routes need the token in the X-Brevanto-Token header,
// which the bridge script sends. No cookie is ever set: cookies are shared
// by every port of a host, so any other local server would receive it. The
// Host header must be exactly 127.0.0.1:PORT or localhost:PORT, a request
// whose Origin is not the served one is refused, no CORS header is ever
// sent, and every response forbids framing and loading from elsewhere
// (Content-Security-Policy, X-Frame-Options).
namespace shell {
int run_serve(int argc, char** argv);
}
