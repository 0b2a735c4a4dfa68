// open_host (host.hpp): the one place where the concrete user-interface host is made.
//
// Until the host is part of this build, `PendingHost` stands in for it: it keeps the opened
// interaction and the approval channel alive (so the facade, its store and its services stay
// open for the life of the process), answers every method with "`{method}` is not available
// yet: ...", and has a feed that never sends. Its stop is the least form of the host's:
// running turns are asked to stop soon (none can run here) and the project processes are
// stopped.
#include <mutex>

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_desktop/ui/host.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/served_host.hpp"

namespace vok_desktop::ui {

namespace {

class PendingHost final : public vok_server::ServedHost {
 public:
  explicit PendingHost(HostParts parts)
      : vok_(parts.interaction.vok),
        info_(std::move(parts.info)),
        parts_(std::move(parts)),
        feed_(vok_os::sync::Broadcast<vok_server::FeedEvent>::channel(16)) {}

  vok_core::Expected<vok_core::json::Value, vok_server::HostError> call(
      std::string_view method, vok_core::json::Value /*params*/,
      const vok_os::sync::CancelToken& /*cancel*/) override {
    return std::unexpected(vok_server::HostError(fmt::format("`{}` {}", method, kNoHost)));
  }

  vok_server::CallerScope scope_of(std::string_view /*method*/) const override {
    return vok_server::CallerScope::owner;
  }

  std::unique_ptr<vok_server::FeedSubscription> subscribe() override {
    return std::make_unique<vok_server::BroadcastFeedSubscription>(feed_.subscribe());
  }

  // Nothing is ever sent: after 0 there is nothing to replay, and any later number lies
  // beyond the newest event.
  std::optional<std::vector<vok_server::FeedEvent>> replay_after(std::uint64_t after) override {
    if (after == 0) return std::vector<vok_server::FeedEvent>{};
    return std::nullopt;
  }

  vok_core::json::Value manifest(std::string_view title) override {
    return vok_core::json::Value{
        {"name", std::string(title)},
        {"short_name", std::string(title)},
        {"start_url", "./"},
        {"display", "standalone"},
        {"theme_color", info_.accent.value_or("#ffffff")},
        {"background_color", "#ffffff"},
        {"icons", vok_core::json::Value::array()},
    };
  }

  bool stop(std::chrono::milliseconds /*grace*/, const vok_os::sync::CancelToken& /*cancel*/) {
    vok_.engine()->stop_soon();
    if (vok_.processes) vok_.processes->stop_all();
    return true;
  }

 private:
  vok_sdk::Vok vok_;  // shares the interaction's engine and services
  UiInfo info_;
  HostParts parts_;
  vok_os::sync::Broadcast<vok_server::FeedEvent>::Sender feed_;
};

}  // namespace

DesktopResult<OpenedHost> open_host(HostParts parts) {
  auto host = std::make_shared<PendingHost>(std::move(parts));
  return OpenedHost{
      .host = host,
      .stop = [host](std::chrono::milliseconds grace,
                     const vok_os::sync::CancelToken& cancel) { return host->stop(grace, cancel); },
      .has_computer = false,
  };
}

}  // namespace vok_desktop::ui
