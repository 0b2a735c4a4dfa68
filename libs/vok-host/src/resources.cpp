// The table of resource subscriptions (see resources.hpp).
#include "vok_host/resources.hpp"

#include <algorithm>

namespace vok_host {

void put_by_location(std::vector<vok_core::resource::ResourceRef>& refs,
                     vok_core::resource::ResourceRef ref) {
  const auto same = std::ranges::find_if(
      refs, [&](const vok_core::resource::ResourceRef& r) { return r.location == ref.location; });
  if (same != refs.end())
    *same = std::move(ref);
  else
    refs.push_back(std::move(ref));
}

void ResourceSubscribers::subscribe(ResourceKind kind, std::string_view project,
                                    std::string_view id, ResourceRef ref) {
  const std::scoped_lock lock(mutex_);
  put_by_location(table_[Key{kind, std::string(project), std::string(id)}], std::move(ref));
}

std::vector<ResourceSubscribers::ResourceRef> ResourceSubscribers::aliases(
    ResourceKind kind, std::string_view project, std::string_view id) const {
  const std::scoped_lock lock(mutex_);
  const auto found = table_.find(Key{kind, std::string(project), std::string(id)});
  return found == table_.end() ? std::vector<ResourceRef>{} : found->second;
}

void ResourceSubscribers::remove_session(std::string_view session) {
  const std::scoped_lock lock(mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    std::erase_if(it->second, [&](const ResourceRef& r) { return r.location.session == session; });
    it = it->second.empty() ? table_.erase(it) : std::next(it);
  }
}

}  // namespace vok_host
