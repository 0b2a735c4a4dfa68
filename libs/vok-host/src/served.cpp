// The served slots (served.hpp): the feed's subscriptions and replay, and the web application
// manifest.
#include "served.hpp"

#include <utility>

#include "vok_core/json/record.hpp"
#include "vok_host/answers.hpp"
#include "vok_server/feed_subscription.hpp"

namespace vok_host {

namespace {

struct ManifestIcon {
  std::string src;
  // "any" tells the browser that the icon suits whatever size it needs, so the logo's pixel size
  // need not be known here.
  std::string sizes = "any";
};
constexpr auto kManifestIcon =
    answers::record<ManifestIcon>(vok_core::json::field("src", &ManifestIcon::src),
                                  vok_core::json::field("sizes", &ManifestIcon::sizes));

// The least manifest an installed page needs; its theme colour is the page's accent.
struct Manifest {
  std::string name;
  std::string short_name;
  std::string start_url = "/";
  // With the start and the scope both at the root, the installed page opens there and every path
  // of the site counts as inside it.
  std::string scope = "/";
  std::string display = "standalone";
  std::string theme_color;
  std::string background_color = "#ffffff";
  // Icons are held already encoded, each through kManifestIcon; the list stays empty when the page
  // has no logo.
  std::vector<Value> icons{};
};
constexpr auto kManifest = answers::record<Manifest>(
    vok_core::json::field("name", &Manifest::name),
    vok_core::json::field("short_name", &Manifest::short_name),
    vok_core::json::field("start_url", &Manifest::start_url),
    vok_core::json::field("scope", &Manifest::scope),
    vok_core::json::field("display", &Manifest::display),
    vok_core::json::field("theme_color", &Manifest::theme_color),
    vok_core::json::field("background_color", &Manifest::background_color),
    vok_core::json::field("icons", &Manifest::icons));

}  // namespace

// The accent and logo are copied, so `ui` need not outlive the constructor, and a later change to
// it does not reach the manifest.
Served::Served(std::shared_ptr<Feed> feed, const UiInfo& ui)
    : feed_(std::move(feed)), accent_(ui.accent), logo_(ui.logo) {}

std::unique_ptr<vok_server::FeedSubscription> Served::subscribe() const {
  return feed_->subscribe();
}

std::optional<std::vector<FeedEvent>> Served::replay_after(std::uint64_t after) const {
  return feed_->replay_after(after);
}

Value Served::manifest(std::string_view title) const {
  // Members not named here keep their defaults, so the background stays white whatever the accent.
  // Title "Notes" with accent "#204060" gives "Notes" as both names and "#204060" as the theme
  // colour.
  Manifest out{.name = std::string(title),
               .short_name = std::string(title),
               .theme_color = accent_.value_or("#ffffff")};
  if (logo_) out.icons.push_back(answers::of(kManifestIcon, ManifestIcon{.src = *logo_}));
  return answers::of(kManifest, out);
}

}  // namespace vok_host
