// The table of resource subscriptions (see resources.hpp).
#include "vok_host/resources.hpp"

#include <algorithm>

namespace vok_host {

namespace {

// Adds `ref` to `refs`, in place of the reference of the same location when there is one.
void put_by_location(std::vector<vok_core::resource::ResourceRef>& refs,
                     vok_core::resource::ResourceRef ref) {
  const auto same = std::ranges::find_if(
      refs, [&](const vok_core::resource::ResourceRef& r) { return r.location == ref.location; });
  if (same != refs.end())
    *same = std::move(ref);
  else
    refs.push_back(std::move(ref));
}

}  // namespace

void ResourceSubscribers::subscribe(ResourceKind kind, std::string_view project,
                                    std::string_view id, ResourceRef ref) {
  const std::scoped_lock lock(mutex_);
  put_by_location(table_[Key{kind, std::string(project), std::string(id)}], std::move(ref));
}

std::vector<ResourceSubscribers::ResourceRef> ResourceSubscribers::aliases(
    ResourceKind kind, std::string_view project, std::string_view id) const {
  const std::scoped_lock lock(mutex_);
  std::vector<ResourceRef> out;
  auto add = [&](std::string_view key_id) {
    const auto found = table_.find(Key{kind, std::string(project), std::string(key_id)});
    if (found == table_.end()) return;
    for (const auto& ref : found->second)
      if (std::ranges::find(out, ref) == out.end()) out.push_back(ref);
  };
  add(id);
  if (id != "*") add("*");
  return out;
}

void ResourceSubscribers::unsubscribe(const ResourceRef& ref) {
  const std::scoped_lock lock(mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    std::erase(it->second, ref);
    it = it->second.empty() ? table_.erase(it) : std::next(it);
  }
}

std::vector<ResourceSubscribers::ResourceRef> ResourceSubscribers::file_watchers(
    std::string_view project, std::span<const std::string> paths) const {
  const std::scoped_lock lock(mutex_);
  std::vector<ResourceRef> watchers;
  auto add = [&](std::string_view id) {
    const auto found = table_.find(Key{ResourceKind::File, std::string(project), std::string(id)});
    if (found == table_.end()) return;
    for (const auto& ref : found->second) put_by_location(watchers, ref);
  };
  add("*");
  for (const auto& path : paths) add(path);
  return watchers;
}

void ResourceSubscribers::remove_session(std::string_view session) {
  const std::scoped_lock lock(mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    std::erase_if(it->second, [&](const ResourceRef& r) { return r.location.session == session; });
    it = it->second.empty() ? table_.erase(it) : std::next(it);
  }
}

}  // namespace vok_host
