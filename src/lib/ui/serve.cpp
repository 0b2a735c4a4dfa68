// The headless serve (serve.hpp).
#include "vok_desktop/ui/serve.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "vok_desktop/assets/served_assets.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/hosted/served_door.hpp"
#include "vok_desktop/ui/host_record.hpp"
#include "vok_desktop/ui/serve_settings.hpp"
#include "vok_desktop/ui/sign_in.hpp"
#include "vok_desktop/ui/stop_steps.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_mobile/lan/ports.hpp"
#include "vok_model/authorization/tracker.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/serve/stop_signal.hpp"
#include "vok_server/served_host.hpp"

namespace vok_desktop::ui {

namespace serve_ns = vok_server::serve;
using vok_os::sync::CancelToken;

namespace {

constexpr std::string_view kUnixPrefix = "unix:";

// Whether a bound address, as a Host header names it ("127.0.0.1", "[::1]"), is a loopback
// address of this computer.
bool loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) {
    in6_addr v6{};
    const std::string literal(host.substr(1, host.size() - 2));
    return ::inet_pton(AF_INET6, literal.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  }
  in_addr v4{};
  const std::string literal(host);
  return ::inet_pton(AF_INET, literal.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The host part of "<IPv4>:<port>" or "[<IPv6>]:<port>" as a Host header names it, when it is
// an IP literal; empty for a host name (judged once it has resolved and bound) and for any
// other text.
std::string literal_host(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {};
  const std::string host(address.substr(0, colon));
  if (host.starts_with('[') && host.ends_with(']')) {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 ? host : "";
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ? host : "";
}

DesktopError server_error(const vok_server::ServerError& e) {
  return DesktopError(e.message());
}

void say_on_stderr(std::string_view line) {
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

}  // namespace

DesktopResult<void> check_serve_address(std::string_view address, std::string_view bound,
                                        bool token_file) {
  if (token_file || address.starts_with(kUnixPrefix) || bound.empty()) return {};
  if (!loopback_host(bound))
    return std::unexpected(DesktopError(fmt::format(
        "{}: without --tokens the server listens on this computer only (a 127.x.x.x or [::1] "
        "address); other computers need saved access tokens (--tokens)",
        address)));
  return {};
}

DesktopResult<bool> wait_and_stop(StopSteps steps) {
  // Serving: the first stop signal, or the server's own end.
  if (!steps.wait_signal(steps.server_ended))
    return std::unexpected(DesktopError("the server stopped serving", {steps.server_failure()}));

  // The grace period: the server keeps serving while the host's stop runs, and a second
  // signal abandons that stop where it stands.
  steps.say(
      fmt::format("stopping: letting work reach a safe point (up to {}s)", steps.grace.count()));
  const CancelToken abandon;
  const CancelToken stopped;
  bool in_time = true;
  {
    std::jthread stopping = vok_os::sync::spawn_named("vok-stop", [&] {
      in_time = steps.host_stop(std::chrono::duration_cast<std::chrono::milliseconds>(steps.grace),
                                abandon);
      stopped.cancel();
    });
    if (steps.wait_signal(stopped)) {
      steps.say("stopping now");
      abandon.cancel();
      return false;  // `stopping` is joined here: the stop returns soon after `abandon`
    }
  }
  if (!in_time) steps.say("stopping: some work did not reach a safe point in time");
  return in_time;
}

void end_now(int status) {
  (void)std::fflush(nullptr);
  std::quick_exit(status);
}

DesktopResult<void> serve(VokUi ui, ServeSettings settings) {
  // The stop signals are watched from the start, so that one during opening is not lost.
  serve_ns::watch_stop_signals();

  // 1. What serving takes out of the builder; a served runtime continues the project's
  //    latest conversation unless one is named.
  const std::optional<std::filesystem::path> access = ui.opening().access_file();
  const std::optional<std::string> entry = ui.opening().entry_address();
  const std::optional<serve_ns::AccountPairing> account_pairing = ui.opening().account_pairing();
  if (!ui.opening().start_options().session) {
    auto start = ui.opening().start_options();
    start.resume_latest = true;
    ui.opening().start(std::move(start));
  }
  // An IP literal is judged before anything opens; a host name once it has bound (step 6).
  VOK_TRY(
      check_serve_address(settings.address, literal_host(settings.address), access.has_value()));

  // 2.–3. The host, which must not expose the computer to other machines; what an earlier
  //       process left is taken up while it opens, and the automation runs taken up are
  //       driven once the address line is out.
  settings.open.tell_open_later = true;
  Opened opened = VOK_TRY(open(std::move(ui), std::move(settings.open)));
  VOK_TRY(screen_stays_here(opened.host.has_computer(), access.has_value()));

  // 4. The saved tokens: none yet is a warning, not an error.
  std::optional<vok_server::access::Tokens> tokens;
  if (access) {
    tokens.emplace(*access);
    auto listed = tokens->list();
    if (!listed) return std::unexpected(server_error(listed.error()));
    if (listed->empty())
      say_on_stderr(fmt::format(
          "no access tokens in {} yet: create one, or every client is refused", access->string()));
  }

  // 5. Pairing with the product account hands out access this runtime checks against its
  //    saved tokens: there must be some.
  if (account_pairing && !access)
    return std::unexpected(DesktopError("account pairing needs saved access tokens"));

  // 6. The listener, on the address its host resolved to; without saved tokens that must be
  //    this computer's loopback (nothing is served on it before).
  auto listener = serve_ns::Listener::bind(settings.address, access.has_value(), false);
  if (!listener) return std::unexpected(server_error(listener.error()));
  VOK_TRY(check_serve_address(settings.address, listener->host(), access.has_value()));

  // 7. The access check: the token file, else a one-time token of this start.
  serve_ns::Check check = serve_ns::FixedToken{};
  if (tokens) {
    check = std::move(*tokens);
  } else {
    auto token = serve_ns::make_process_token();
    if (!token) return std::unexpected(server_error(token.error()));
    check = serve_ns::FixedToken{std::move(*token)};
  }

  // 8. Client mutations an earlier run left.
  if (auto resumed = opened.host.served().client->resume_client_mutations(CancelToken::never());
      !resumed)
    return std::unexpected(DesktopError(resumed.error().message(), resumed.error().causes()));

  // 9.–11. The server. With account pairing, requests know the pairing's route (the phone app's
  //        model and sign-in routes answer through it) and the subscription sign-in tracker;
  //        without it there is neither, so no client is offered a sign-in it cannot finish.
  std::optional<std::string> route_id;
  std::shared_ptr<vok_server::SignInPort> sign_in;
  if (account_pairing) {
    route_id = account_pairing->route_id();
    sign_in = sign_in_port(vok_model::authorization::global_claude_authorization());
  }
  auto server = serve_ns::ClientServer::start(
      std::move(*listener), serve_ns::ServeOptions{
                                .host = opened.host.served(),
                                .assets = std::make_shared<assets::ServedAssets>(opened.assets),
                                .check = std::move(check),
                                .client_listener = false,
                                .entry_url = entry,
                                .route_id = std::move(route_id),
                                .account_pairing = account_pairing,
                                .stream_limit = 64,
                                .request_time_limit = std::chrono::seconds(30),
                                .sign_in = std::move(sign_in),
                                .webhook_origin = std::nullopt,
                                .relayed = nullptr,
                            });
  if (!server) return std::unexpected(server_error(server.error()));

  // Where it serves, for the page's phone pairing; with a token file on a TCP address, the
  // port is the store's phone client port too, so that `token pair-mobile --json` run beside
  // this runtime finds the server that redeems its codes.
  const std::optional<std::string> origin = hosted::origin_of(server->url());
  if (settings.door) settings.door->open({.origin = origin, .access = access});
  if (access && origin)
    if (auto kept = vok_mobile::lan::remember_port(
            access->parent_path() / vok_mobile::lan::kClientPortFile, server->port());
        !kept)
      say_on_stderr(
          fmt::format("phones cannot find this runtime's port: {}", kept.error().message()));

  // 12. The address line, for the person at the terminal only.
  fmt::print("{}\n", server->url());
  std::fflush(stdout);
  // The program is open: the work it took up and held back until now goes on.
  opened.tell_open();

  // 13. Until a stop signal and its grace period (or the server's own end).
  const auto stopped = wait_and_stop(StopSteps{
      .wait_signal =
          [](const CancelToken& cancel) {
            return serve_ns::wait_for_stop_signal(cancel) == serve_ns::StopWait::signalled;
          },
      .server_ended = server->ended(),
      .server_failure = [&server] { return server->failure(); },
      .host_stop = opened.host.record().stop,
      .grace = settings.grace,
      .say = say_on_stderr,
  });
  if (!stopped) return std::unexpected(stopped.error());
  // Work that did not reach its safe point may still run: the process ends where it stands
  // (with success, as a stop does), before anything it uses is destroyed.
  if (!*stopped) end_now(0);
  // The server task is aborted and waited for when `server` goes.
  return {};
}

}  // namespace vok_desktop::ui
