// The table of resource subscriptions (see resources.hpp).
#include "vok_host/resources.hpp"

#include <algorithm>
#include <limits>

namespace vok_host {

template <class Pick>
void ResourceSubscribers::drop_where(Pick drop) {
  for (auto it = table_.begin(); it != table_.end();) {
    std::erase_if(it->second, [&](const Watch& w) {
      if (!drop(w)) return false;
      if (auto held = held_.find(w.owner); held != held_.end() && --held->second == 0)
        held_.erase(held);
      return true;
    });
    it = it->second.empty() ? table_.erase(it) : std::next(it);
  }
}

void ResourceSubscribers::subscribe(ResourceKind kind, std::string_view project,
                                    std::string_view id, ResourceRef ref, std::string_view owner) {
  const std::scoped_lock lock(mutex_);
  auto& watches = table_[Key{kind, std::string(project), std::string(id)}];
  // A reference is held once under a key.
  const auto same = std::ranges::find_if(watches, [&](const Watch& w) { return w.ref == ref; });
  if (same != watches.end()) {
    // The same reference again: held for the newer caller.
    if (same->owner != owner) {
      if (auto held = held_.find(same->owner); held != held_.end() && --held->second == 0)
        held_.erase(held);
      ++held_[std::string(owner)];
    }
    *same = Watch{std::move(ref), std::string(owner), next_order_++};
  } else {
    watches.push_back(Watch{std::move(ref), std::string(owner), next_order_++});
    ++held_[std::string(owner)];
  }
  const auto held = held_.find(owner);
  if (held == held_.end() || held->second <= kMostPerCaller) return;
  // Past the bound: the caller's oldest watch goes.
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [key, list] : table_)
    for (const auto& w : list)
      if (w.owner == owner) oldest = std::min(oldest, w.order);
  drop_where([&](const Watch& w) { return w.order == oldest; });
}

std::vector<ResourceSubscribers::ResourceRef> ResourceSubscribers::aliases(
    ResourceKind kind, std::string_view project, std::string_view id) const {
  const std::scoped_lock lock(mutex_);
  std::vector<ResourceRef> out;
  auto add = [&](std::string_view key_id) {
    const auto found = table_.find(Key{kind, std::string(project), std::string(key_id)});
    if (found == table_.end()) return;
    for (const auto& w : found->second)
      if (std::ranges::find(out, w.ref) == out.end()) out.push_back(w.ref);
  };
  add(id);
  if (id != "*") add("*");
  return out;
}

void ResourceSubscribers::unsubscribe(const ResourceRef& ref) {
  const std::scoped_lock lock(mutex_);
  drop_where([&](const Watch& w) { return w.ref == ref; });
}

std::vector<ResourceSubscribers::ResourceRef> ResourceSubscribers::file_watchers(
    std::string_view project, std::span<const std::string> paths) const {
  const std::scoped_lock lock(mutex_);
  std::vector<ResourceRef> watchers;
  auto add = [&](std::string_view id) {
    const auto found = table_.find(Key{ResourceKind::File, std::string(project), std::string(id)});
    if (found == table_.end()) return;
    for (const auto& w : found->second) {
      const auto same = std::ranges::find_if(
          watchers, [&](const ResourceRef& r) { return r.location == w.ref.location; });
      if (same != watchers.end())
        *same = w.ref;
      else
        watchers.push_back(w.ref);
    }
  };
  add("*");
  for (const auto& path : paths) add(path);
  return watchers;
}

std::vector<ResourceSubscribers::ResourceRef> ResourceSubscribers::take_resource(
    ResourceKind kind, std::string_view project, std::string_view id) {
  const std::scoped_lock lock(mutex_);
  std::vector<ResourceRef> out;
  const auto found = table_.find(Key{kind, std::string(project), std::string(id)});
  if (found == table_.end()) return out;
  for (Watch& w : found->second) {
    if (auto held = held_.find(w.owner); held != held_.end() && --held->second == 0)
      held_.erase(held);
    if (std::ranges::find(out, w.ref) == out.end()) out.push_back(std::move(w.ref));
  }
  table_.erase(found);
  return out;
}

void ResourceSubscribers::remove_session(std::string_view session) {
  const std::scoped_lock lock(mutex_);
  drop_where([&](const Watch& w) { return w.ref.location.session == session; });
}

void ResourceSubscribers::stream_opened(std::string_view owner) {
  const std::scoped_lock lock(mutex_);
  auto [it, _] = streams_.try_emplace(std::string(owner), 0);
  ++it->second;
}

void ResourceSubscribers::stream_ended(std::string_view owner) {
  const std::scoped_lock lock(mutex_);
  const auto it = streams_.find(owner);
  if (it == streams_.end() || --it->second > 0) return;
  streams_.erase(it);
  // An owner's new stream and its end are one step under the lock: a stream that opens now
  // sees the table after this drop.
  drop_where([&](const Watch& w) { return w.owner == owner; });
}

std::size_t ResourceSubscribers::held_by(std::string_view owner) const {
  const std::scoped_lock lock(mutex_);
  const auto found = held_.find(owner);
  return found == held_.end() ? 0 : found->second;
}

}  // namespace vok_host
