// Opening a URL in the user's browser.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvel::auth {

// Starts "xdg-open URL" found on the search path, without waiting for it.
base::Status OpenBrowser(const std::string& url);

}  // namespace quorvel::auth
