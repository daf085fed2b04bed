#pragma once
// The scripts that give the page its `window.__BREVANTO__` object: one for the
// window (WebKit script messages), one for the browser door (HTTP + SSE).
namespace shell {
extern const char* const kWindowBridgeScript;
extern const char* const kHttpBridgeScript;
}  // namespace shell
