// Another runtime's page in a window of this program. Two roads:
//
// - Visiting (`Visitor`, the host's window port): inside the running desktop window, the
//   person opens an item of "Waiting for you" that belongs to a linked runtime; the main
//   window's page is replaced by that runtime's page, opened at the item (the fragment
//   "item=" and the item, percent-encoded). The window attaches its navigation once it
//   exists; before that, once it is closing, and in the headless server, "there is no window
//   to open {address} in".
// - The remote window (`window_address`): the desktop start-up with a remembered or given
//   remote runtime runs only a window onto that runtime's page; when the runtime does not
//   answer its "hello" (or its address is plain http to a named host), the window shows an
//   explanatory page instead (`explanation_page`, as a data address).
//
// Both call the runtime's "hello" first and show its page only when that call succeeds.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "vok_desktop/error.hpp"
#include "vok_host/window.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_desktop::remote {

// How long a "hello" of the window's runtime may take before the window gives up on it.
inline constexpr std::chrono::seconds kHelloLimit{30};

// The page the remote window shows when the runtime at `address` does not answer: a heading,
// what to check, and "Details" with the address and the error's text, both escaped for HTML
// ("&", "<", ">"; quotes are left alone).
std::string explanation_page(std::string_view address, std::string_view error);
// "data:text/html;charset=utf-8," and the page with every byte but ASCII letters, digits, "-",
// "." and "_" written "%XX" (upper-case hex; "~" too).
std::string data_address(std::string_view page);
// The address the remote window opens: the runtime's page (with its token) when its "hello"
// answers within `limit`, else the explanation of why not as a data address.
std::string window_address(std::string_view address, const std::string& token,
                           const vok_os::sync::CancelToken& cancel,
                           std::chrono::milliseconds limit = kHelloLimit);
// The page of the runtime at `address` opened at `item`: after a successful "hello", its page
// address with the fragment "item=" and `urlencode(item)`; the plain-http refusal or the
// runtime client's error otherwise.
DesktopResult<std::string> item_address(std::string_view address, const std::string& token,
                                        std::string_view item,
                                        const vok_os::sync::CancelToken& cancel,
                                        std::chrono::milliseconds limit = kHelloLimit);

// The host's window port: `visit` checks the runtime (`item_address`) and hands the address
// to the window's navigation, which the window attaches once it runs.
class Visitor final : public vok_host::WindowPort {
 public:
  // Sends the main window to an address: raises the visit counter (the page left behind
  // gets no more events) and posts the load. It fails only when there is no window to load
  // in any more (closed, or closing); the load itself has no failure to report here.
  using Navigate = std::function<DesktopResult<void>(const std::string& address)>;

  void attach(Navigate navigate);
  vok_host::Status visit(std::string_view address, std::string_view token, std::string_view item,
                         const vok_os::sync::CancelToken& cancel) override;

 private:
  std::mutex mutex_;
  Navigate navigate_;
};

}  // namespace vok_desktop::remote
