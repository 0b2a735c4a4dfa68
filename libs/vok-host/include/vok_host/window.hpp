// WindowPort: this program's desktop window as the host's "attention_go" reaches it. The
// program implements it (the page of another runtime shown in the main window, opened at an
// item) and hands it to the host in `HostSetup::window`; without one there is no window to
// open another runtime's page in (the headless server).
//
// `visit` is called from a method call's thread and blocks it until the navigation is
// posted; its refusals are the person's texts ("there is no window to open {address} in", the
// plain-http rule, the runtime client's messages for a failed "hello").
#pragma once

#include <string_view>

#include "vok_host/error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_host {

class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Shows the page of the runtime at `address` (reached with `token`) in the main window,
  // opened at `item`.
  virtual Status visit(std::string_view address, std::string_view token, std::string_view item,
                       const vok_os::sync::CancelToken& cancel) = 0;
};

}  // namespace vok_host
