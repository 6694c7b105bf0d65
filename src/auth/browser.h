// Opening a URL in the user's browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::auth {

// True for an "http://" or "https://" address (scheme in any case) with
// something behind the scheme. Nothing else is handed to a browser.
bool IsWebURL(std::string_view url);

// Starts "xdg-open URL" found on the search path, without waiting for the
// browser. The opener runs detached from this process (it is handed to the
// system's reaper), so nothing here lingers or needs joining; the call waits
// only until the opener has been started. Refuses anything but a web URL.
base::Status OpenBrowser(const std::string& url);

}  // namespace quorvel::auth
