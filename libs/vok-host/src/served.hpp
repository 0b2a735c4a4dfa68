// The served slots, internal to the component: what the client server and the window read
// of the host besides its methods, namely the feed's subscriptions and replay, and the web
// application manifest an installed page asks for. `Host` holds them beside the registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_host/feed.hpp"
#include "vok_host/ui_info.hpp"

namespace vok_server {
class FeedSubscription;
}  // namespace vok_server

namespace vok_host {

class Served {
 public:
  // Over `feed`, with the page description's accent and logo for the manifest.
  Served(std::shared_ptr<Feed> feed, const UiInfo& ui);

  std::unique_ptr<vok_server::FeedSubscription> subscribe() const;
  std::optional<std::vector<FeedEvent>> replay_after(std::uint64_t after) const;
  // The manifest under `title`: its theme colour is the accent ("#ffffff" without one), its
  // icon the page's logo.
  Value manifest(std::string_view title) const;

 private:
  std::shared_ptr<Feed> feed_;
  std::optional<std::string> accent_;
  std::optional<std::string> logo_;
};

}  // namespace vok_host
