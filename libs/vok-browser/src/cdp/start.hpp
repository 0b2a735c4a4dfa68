// Starting a browser process with its two DevTools pipes (launch.cpp).
#pragma once

#include "vok_browser/cdp/chrome.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/process/child.hpp"

namespace vok_browser::cdp {

struct Started {
  vok_os::process::Child child;
  vok_os::fs::File to_browser;    // our end of its descriptor 3
  vok_os::fs::File from_browser;  // our end of its descriptor 4
};

// Makes the profile folder and starts the browser on it. Errors: "profile folder {}: {}",
// "could not start {}: {}".
Result<Started> start_browser(const LaunchOptions& options);

}  // namespace vok_browser::cdp
