// The two ports every served host implements (served_host.hpp has the others and the host as
// the server holds it): its methods, `HostMethods`, called for a `HostCaller`, and its event
// feed, `HostFeed`. A header that implements or calls only these includes this one, which names
// neither the client API's records nor the native notifications'.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/general_error.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/result.hpp"

namespace vok_os::sync {
class CancelToken;
}  // namespace vok_os::sync

namespace vok_server {

// Who may call a host method through the client server. A caller of a higher scope may call
// everything a lower one may.
enum class CallerScope : std::uint8_t {
  // A paired browser or device session (a credential with an expiry, issued by redeeming a
  // pairing code or link): the chat methods the page uses, nothing that installs, runs
  // programs, reads or sets keys, changes project folders or signs other devices out.
  device,
  // The owner: the server's own fixed token, or a saved token made with the token command
  // (no expiry): every method.
  owner,
};

// The front of HostCaller::owner when a device's own route calls for that device.
inline constexpr std::string_view kDeviceOwnerPrefix = "device:";

// Who calls a host method, as its transport knows it. A transport says who calls and nothing
// more: the host checks the caller's scope against the method's own and removes the caller's
// private ("_") members, setting those it gives the method from this record.
struct HostCaller {
  enum class Via : std::uint8_t {
    server,  // the client server's "/rpc"
    window,  // the program's own page in its window (the command bridge)
  };
  Via via = Via::server;
  CallerScope scope = CallerScope::device;
  // Who drives what the call starts: "web:<token hash>" through the server's "/rpc",
  // "device:<device id>" (client_device_id) from a device's own routes, which call for that
  // device, "window:<label>" from the window.
  std::string owner;
  // The name of the caller's credential ("local" when the server keeps no tokens) and the
  // request's Origin; both empty from the window.
  std::string device;
  std::string origin;

  // The window's own page: every method, as the owner.
  static HostCaller window_page(std::string_view label) {
    return HostCaller{.via = Via::window,
                      .scope = CallerScope::owner,
                      .owner = "window:" + std::string(label),
                      .device = {},
                      .origin = {}};
  }
};

// The failure of a host call: its text and the texts of its causes, outermost first (the
// outer layers' general error).
using HostError = vok_core::GeneralError;

// One feed event, shared by every subscriber and never changed once sent.
using FeedEvent = std::shared_ptr<const vok_core::json::Value>;

class FeedSubscription;  // feed_subscription.hpp

// The host's methods.
class HostMethods {
 public:
  virtual ~HostMethods() = default;

  // Calls one host method for `caller` with its params as the caller sent them (any JSON
  // value; an object for every method the page uses). The answer's JSON, or the error with
  // its chain of causes; a caller whose scope is below the method's is refused with "a paired
  // device may not call this method".
  virtual vok_core::Expected<vok_core::json::Value, HostError> call(
      const HostCaller& caller, std::string_view method, vok_core::json::Value params,
      const vok_os::sync::CancelToken& cancel) = 0;

  // The web application manifest ("name", "short_name", "start_url", "display",
  // "theme_color", "background_color", "icons"...) with `title` as its name.
  virtual vok_core::json::Value manifest(std::string_view title) = 0;

  // Whether orchestration (an orchestrator) is attached: the agents capabilities of the hello.
  virtual bool has_orchestration() const = 0;
};

// The host's event feed.
class HostFeed {
 public:
  virtual ~HostFeed() = default;

  // A new subscription to the event feed.
  virtual std::unique_ptr<FeedSubscription> subscribe() = 0;

  // Every kept event whose "seq" is above `after`, oldest first (empty when `after` is the
  // newest); none when `after` lies beyond the newest event (as after a restart) or when the
  // event following it has already left the backlog. Served from memory.
  virtual std::optional<std::vector<FeedEvent>> replay_after(std::uint64_t after) = 0;

  // One open event stream of `caller` (a caller's owner text, as HostCaller::owner names it),
  // held until the stream ends; when the last stream of a caller ends, the host lets go of
  // what it keeps for that caller (its resource subscriptions). Null when it keeps nothing.
  virtual std::shared_ptr<const void> open_stream(std::string_view caller) = 0;
};

}  // namespace vok_server
