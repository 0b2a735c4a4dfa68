// The set of followed runtimes (links.hpp).
#include "vok_interact/links/links.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vok_os/log.hpp"

namespace vok_interact::links {

namespace {

constexpr std::string_view kTarget = "vok_interact::links";

}  // namespace

Links::Links(std::vector<std::shared_ptr<const Link>> links) : links_(std::move(links)) {
  std::erase(links_, nullptr);
  std::ranges::stable_sort(links_, {}, [](const auto& l) { return l->id(); });
}

std::vector<Shown> Links::shown() const {
  std::vector<Shown> out;
  out.reserve(links_.size());
  for (const auto& link : links_) {
    const auto items = link->items();
    out.push_back(
        Shown{.id = link->id(), .has_items = items && !items->empty(), .state = link->state()});
  }
  return out;
}

std::vector<attention::Item> Links::items() const {
  std::vector<attention::Item> out;
  for (const auto& link : links_) {
    const std::string name = link->id();
    auto items = link->items();
    if (!items) {
      vok_os::log::warn(kTarget, "a linked runtime's items cannot be read; they are left out",
                        {{"runtime", name}, {"error", items.error().chain()}});
      continue;
    }
    for (auto& item : *items) {
      item.runtime = name;
      item.place = fmt::format("{} \u00b7 {}", name, item.place);
      out.push_back(std::move(item));
    }
  }
  return out;
}

Result<std::shared_ptr<const Link>> Links::get(std::string_view id) const {
  for (const auto& link : links_)
    if (link->id() == id) return link;
  return std::unexpected(InteractError(fmt::format("{} is not linked here", id)));
}

}  // namespace vok_interact::links
