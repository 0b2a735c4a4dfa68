// Presence: mobile continuity as one object. It reads its configuration once, owns this
// computer's route id ("mobile-route-id") and display name, starts and stops the phone
// listener for the signed-in account, registers the route with the maker's route directory,
// keeps it alive with a heartbeat, re-binds when the account changes and tears everything down
// on sign-out. Its status (state, last error) is what the account window shows.
//
// Configuration: "VOK_PUBLIC_URL" (set when not blank) must be an exact HTTPS origin; then
// "VOK_MOBILE_LISTEN" (default "127.0.0.1:8421") must be a loopback IP address and port, and
// the runtime is published behind that origin (no front door). A rejected configuration is
// kept as the presence's error and every operation behaves as "not configured".
//
// Tasks: the reconnect task (`maintain`) calls `connect` until it succeeds, waiting 5, 10, 20,
// 40, then 60 s between tries while the account stays signed in; the heartbeat task runs
// `heartbeat_once` 60 s after the end of each pass, for ever. Starting either again cancels
// its predecessor. `connect`, the heartbeat pass, `open`, `disconnect` and `release_host`
// hold one operation lock for their whole run; state, last error, last reach and the task slots
// each have their own lock held only to read or replace the value. Background failures are printed
// as "vok-desktop: mobile continuity: <error>" and the like on standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vok_core/json/value_fwd.hpp"
#include "vok_mobile/error.hpp"
#include "vok_mobile/listener.hpp"
#include "vok_mobile/reach.hpp"
#include "vok_mobile/registry.hpp"
#include "vok_net/url.hpp"
#include "vok_os/env.hpp"

namespace vok_mobile {

struct PresenceConfig {
  vok_net::Url api_url;
  std::optional<Exposure> exposure{};  // from VOK_PUBLIC_URL and VOK_MOBILE_LISTEN
};

// The configuration of the environment, or the rejection's message.
MobileResult<PresenceConfig> presence_config(const vok_os::env::Vars& env,
                                             std::string_view audience);
// The route's display name from the computer's name: control characters dropped, at most 80
// UTF-16 code units, trimmed, "This computer" when nothing is left.
std::string display_name(std::optional<std::string> computer_name);
// The route id of "mobile-route-id" when it is a UUID (lower-cased, the file untouched); else
// a new random version 4 UUID written there through "mobile-route-id.tmp".
MobileResult<std::string> settle_route_id(const std::filesystem::path& store);

struct Idle {};
struct Connecting {};
struct Bound {
  std::string subject{};
};
struct Failed {
  std::optional<std::string> subject{};
};
struct Disconnecting {};
using PresenceState = std::variant<Idle, Connecting, Bound, Failed, Disconnecting>;

// What the presence is made of. `Presence::create` fills it from the store folder, the
// environment and the account; a test gives its own listener and registry.
struct PresenceParts {
  std::filesystem::path store{};
  std::string route_id{};
  std::string name{};
  std::optional<PresenceConfig> config{};
  std::optional<std::string> config_error{};
  std::shared_ptr<Credentials> credentials{};
  std::shared_ptr<Listener> listener{};
  std::shared_ptr<Registry> registry{};  // present exactly with `config`
  std::chrono::milliseconds heartbeat_interval{60'000};
  std::chrono::milliseconds retry_delay{5'000};
  std::chrono::milliseconds longest_retry{60'000};
};

struct PresenceInputs {
  std::filesystem::path store{};
  std::string audience{};  // the account's API audience
  std::shared_ptr<Credentials> credentials{};
  std::optional<std::string> computer_name{};
  vok_os::env::Vars env = vok_os::env::Vars::process();
  lan::FrontOptions front{};
  // The subscription sign-ins the account's phone app reaches (`RuntimeListener`).
  std::shared_ptr<vok_server::SignInPort> sign_in{};
};

class Presence {
 public:
  // Settles the route id (the disk, no network), the configuration and the listener.
  static MobileResult<Presence> create(PresenceInputs inputs);
  explicit Presence(PresenceParts parts);

  // Hands the host to the listener, then opens it for local use in the background.
  void attach_host(vok_server::ServedHost host);
  // The host has stopped (the program is ending): both tasks end, the listener stops and
  // forgets the host, which it would otherwise keep alive. The route is left registered, as a
  // program that ended without a word leaves it; nothing is asked of the directory.
  void release_host();
  MobileResult<void> connect();
  void maintain();
  void start_heartbeat();
  MobileResult<void> heartbeat_once();
  void open();
  void disconnect();
  RuntimeRouteInput route_input(const Reach& reach) const;
  std::optional<std::string> error() const;
  // The pairing QR code for the account window: null when no pairing is possible now (signed
  // out, no pinned reach), else its `PhoneCode` {"svg", "expiresAt"} (phone_code.hpp).
  MobileResult<vok_core::json::Value> phone_qr();

  const std::string& route_id() const;
  const std::string& name() const;
  PresenceState state() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::string_view kRouteIdFile = "mobile-route-id";

}  // namespace vok_mobile
