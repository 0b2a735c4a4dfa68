// The browser half of an OAuth 2 authorization-code sign-in with PKCE (RFC 6749, RFC 7636):
// a listener on the loopback address, the authorization address the caller opens in the
// person's browser, the wait for the provider to send the browser back with a code, a small
// page for the browser, and the exchange of the code for tokens.
//
//   auto sign_in = VOK_TRY(oauth::begin(provider, {"scope-a"}));
//   open_in_browser(sign_in.url());
//   auto tokens = VOK_TRY(std::move(sign_in).finish(std::chrono::seconds(300), client, cancel));
//
// The listener (127.0.0.1, a port the system chose) lives exactly as long as the SignIn:
// connections that come while nothing waits stay in the system's backlog until a wait takes
// them or the SignIn goes, which closes the port.
//
// The wait answers every request on the port: one without "code" or "error" gets 404 with an
// empty body (a browser's "/favicon.ico") and the wait goes on. One with "code" or "error"
// whose "state" is missing or not this sign-in's gets 400 and the page "This sign-in link is
// not the one VOK started. …" and ends the wait with Provider "the sign-in came back with
// another state"; a target that does not make a URL is closed unanswered and ends the wait
// with the parser's reason as Provider.
// The right state with "error" gets the "Not connected. …" page and ends the wait with
// Cancelled "the sign-in was not allowed ({error})"; with a code it gets the "Connected. …"
// page (or a 303 to `done_url` when set) and ends it with the code.
//
// Each request head is read until its blank line, for at most 2 seconds and 8192 bytes, and
// taken as it came: its request target is its second word ("/" when it has none, as for a
// connection that sends nothing). At most 16 are read at once (further connections wait in
// the backlog), so what a local program sends costs a bounded amount.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_connect/catalog/catalog.hpp"
#include "vok_connect/error.hpp"
#include "vok_connect/oauth/tokens.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_net::http {
class Client;
}

namespace vok_connect::oauth {

// The pages' messages.
inline constexpr std::string_view kConnectedPage =
    "Connected. You can close this tab and go back to VOK.";
inline constexpr std::string_view kNotConnectedPage =
    "Not connected. You can close this tab and go back to VOK.";
inline constexpr std::string_view kForeignLinkPage =
    "This sign-in link is not the one VOK started. Go back to VOK and try again.";

class SignIn {
 public:
  SignIn(SignIn&&) noexcept = default;
  SignIn& operator=(SignIn&&) noexcept = default;

  // The authorization address for the person's browser.
  const std::string& url() const { return url_; }
  const std::string& state() const { return state_; }
  const std::string& verifier() const { return verifier_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  const catalog::Provider& provider() const { return provider_; }
  const std::string& client_id() const { return client_id_; }
  std::uint16_t port() const { return port_; }

  // Where a successful sign-in sends the browser instead of the "Connected" page.
  void set_done_url(std::string url) { done_url_ = std::move(url); }

  // Waits for the browser (no time limit of its own). Cancelled "the sign-in was cancelled"
  // when `cancel` fires; Io when accepting fails.
  ConnectResult<std::string> wait_for_code(const vok_os::sync::CancelToken& cancel);

  // Waits at most `limit` (from the call; one too large to add means none) for the code, then
  // exchanges it at the token endpoint: "grant_type", "code", "redirect_uri", "client_id",
  // "code_verifier" and, when the provider has one, "client_secret". The time limit gives
  // Cancelled "the sign-in was not finished in time". The listener closes when this returns.
  ConnectResult<Tokens> finish(std::chrono::nanoseconds limit, const vok_net::http::Client& client,
                               const vok_os::sync::CancelToken& cancel) &&;

 private:
  friend ConnectResult<SignIn> begin(const catalog::Provider& provider,
                                     const std::vector<std::string>& scopes);
  SignIn() = default;

  // The wait with an optional deadline; Cancelled texts as above.
  ConnectResult<std::string> wait(const vok_os::sync::CancelToken& cancel,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);

  vok_os::fs::File listener_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::string state_;
  std::string verifier_;
  std::string redirect_uri_;
  catalog::Provider provider_;
  std::string client_id_;
  std::optional<std::string> done_url_;
};

// Starts a sign-in for `scopes` on top of the provider's identity scopes (which come first;
// repeats are dropped). Without a client id: NotSetUp "this build of VOK has no sign-in for
// {label}", before any port is bound. A listener that cannot be bound is Io; an `auth_url` that
// does not read is Provider "auth_url: {reason}".
ConnectResult<SignIn> begin(const catalog::Provider& provider,
                            const std::vector<std::string>& scopes);

// A fresh random token: the 32 lower-case hexadecimal digits of a version 4 UUID.
std::string token();
// URL-safe base64 without "=" padding.
std::string b64(std::string_view bytes);
// The page the browser is answered with, around one fixed message.
std::string page(std::string_view message);

}  // namespace vok_connect::oauth
