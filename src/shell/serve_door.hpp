#pragma once
// `brevanto serve [--port N]`: the page and its bridge over HTTP on 127.0.0.1
// only, for design work, automation and machines without a display.
//
// Every request must carry the per-launch token (the X-Brevanto-Token header,
// the session cookie, or once as ?token= on the page address, which is then
// exchanged for an HttpOnly SameSite=Strict cookie). The Host header must be
// exactly 127.0.0.1:PORT or localhost:PORT, a request whose Origin is not the
// served one is refused, and no CORS header is ever sent.
namespace shell {
int run_serve(int argc, char** argv);
}
