// Another runtime's page in a window (window.hpp).
#include "vok_desktop/remote/window.hpp"

#include <fmt/format.h>

#include "vok_client/client.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/markup.hpp"
#include "vok_desktop/remote/call.hpp"
#include "vok_net/url.hpp"

namespace vok_desktop::remote {

namespace {

// Turns a remote runtime's address and token into something a window can load, after a "hello"
// call has shown that the runtime answers. `window_address` turns a failure into an explanation
// page carried inside the address itself, while `item_address` returns the error and on success
// points at one item. `Visitor` sends an already attached window to such an item. Its navigation
// function is the only shared state and is guarded by a mutex.
constexpr auto kContent = vok_core::text::MarkupPlace::content;

// The runtime's page address once its "hello" answered; the refusal or the client's error.
DesktopResult<vok_client::Client> answering(std::string_view address, const std::string& token,
                                            const vok_os::sync::CancelToken& cancel,
                                            std::chrono::milliseconds limit) {
  // Comes before the client is made, so the token is not sent to a refused address.
  if (auto refused = plain_http_refused(address)) return std::unexpected(DesktopError(*refused));
  vok_client::Client client(address, token);
  auto hello = client.hello(vok_client::Wait{.cancel = cancel, .limit = limit});
  if (!hello) return std::unexpected(DesktopError(hello.error().message()));
  return client;
}

}  // namespace

// Both values are escaped because they land in HTML, where a "<" in an error text would otherwise
// start a tag.
std::string explanation_page(std::string_view address, std::string_view error) {
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>VOK</title>"
      "<body style=\"font:15px system-ui;max-width:34em;margin:4em auto;padding:0 1em;"
      "color:#1d2433\">"
      "<h2>VOK on the other computer isn't answering</h2>"
      "<p>Check that the other computer is on and VOK is open there, then open VOK again.</p>"
      "<details style=\"color:#6b7280\"><summary>Details</summary><p>{}</p><p>{}</p></details>",
      vok_core::text::escaped(address, kContent), vok_core::text::escaped(error, kContent));
}

std::string data_address(std::string_view page) {
  std::string out = "data:text/html;charset=utf-8,";
  // An escaped byte takes three characters, so the text never outgrows this reservation.
  out.reserve(out.size() + page.size() * 3);
  for (const char c : page) {
    const auto u = static_cast<unsigned char>(c);
    // Anything else is escaped, since a bare "#" would end the page early as a fragment: "<p>"
    // becomes "%3Cp%3E".
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_')
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

// Has no failure result: the window gets either the runtime's page or the explanation.
std::string window_address(std::string_view address, const std::string& token,
                           const vok_os::sync::CancelToken& cancel,
                           std::chrono::milliseconds limit) {
  auto client = answering(address, token, cancel, limit);
  if (client) return client->page_url();
  return data_address(explanation_page(address, client.error().chain()));
}

DesktopResult<std::string> item_address(std::string_view address, const std::string& token,
                                        std::string_view item,
                                        const vok_os::sync::CancelToken& cancel,
                                        std::chrono::milliseconds limit) {
  const auto client = VOK_TRY(answering(address, token, cancel, limit));
  // Parsed only as a check; the address returned is built from the original text.
  auto page = vok_net::Url::parse(client.page_url());
  if (!page) return std::unexpected(DesktopError(page.error()));
  // The page address is the runtime's base with "/?token=": it has no fragment of its own.
  return client.page_url() + "#item=" + urlencode(item);
}

// Replaces any earlier navigation; an empty one makes later visits fail.
void Visitor::attach(Navigate navigate) {
  std::lock_guard lock(mutex_);
  navigate_ = std::move(navigate);
}

vok_host::Status Visitor::visit(std::string_view address, std::string_view token,
                                std::string_view item, const vok_os::sync::CancelToken& cancel) {
  Navigate navigate;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so a slow "hello" does not hold up `attach`,
    // and the navigation may itself call `attach`.
    navigate = navigate_;
  }
  const auto nowhere = [&] {
    return std::unexpected(
        vok_host::HostError(fmt::format("there is no window to open {} in", address)));
  };
  // Tested before the network call, so no runtime is asked when there is nowhere to show the
  // answer.
  if (!navigate) return nowhere();
  auto target = item_address(address, std::string(token), item, cancel);
  if (!target) return std::unexpected(vok_host::HostError(target.error().chain()));
  // A window that closed, or is closing, since the navigation was attached is no window.
  if (!navigate(*target)) return nowhere();
  return {};
}

}  // namespace vok_desktop::remote
