#pragma once
// Desktop services outside the window: one implementation per platform.
#include <string>

#include "base/result.hpp"
#include "shell/bridge.hpp"

namespace shell {

// Opens a web address in the default browser.
base::Status open_in_browser(const std::string& url);

// Shows the file in the file manager (its folder, with the file selected
// where the file manager can do that).
base::Status reveal_in_file_manager(const std::string& path);

// The services of the browser door: the page's own prompts stand in for the
// dialogs; revealing a file uses the desktop's file manager.
PageServices browser_door_services();

}  // namespace shell
