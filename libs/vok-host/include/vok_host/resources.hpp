// Who watches which resource: the subscriptions chats hold to a project's files, terminals
// and the like, by resource kind, project and resource id ("*" for every file of a project).
// The host asks it whom a change concerns (`files_changed`); a chat that goes drops all of
// its subscriptions at once. Safe to share between threads.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vok_core/resource.hpp"

namespace vok_host {

class ResourceSubscribers {
 public:
  using ResourceRef = vok_core::resource::ResourceRef;
  using ResourceKind = vok_core::resource::ResourceKind;

  // Subscribes `ref`'s location (its session) to the resource `id` of `kind` in `project`;
  // a second subscription of the same location there replaces the first one's reference.
  void subscribe(ResourceKind kind, std::string_view project, std::string_view id, ResourceRef ref);
  // The references subscribed to that resource and those watching every resource of that
  // kind in the project ("*"), each once: the resource's own first, each group in the order
  // it subscribed.
  std::vector<ResourceRef> aliases(ResourceKind kind, std::string_view project,
                                   std::string_view id) const;
  // The chats watching any of `paths` of `project`, one reference each: those watching every
  // file ("*") first, then those watching each path in order, a later reference of the same
  // chat replacing the earlier one.
  std::vector<ResourceRef> file_watchers(std::string_view project,
                                         std::span<const std::string> paths) const;
  // Drops `ref` from every subscription that holds it.
  void unsubscribe(const ResourceRef& ref);
  // Drops every subscription of `session`.
  void remove_session(std::string_view session);

 private:
  using Key = std::tuple<ResourceKind, std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::vector<ResourceRef>, std::less<>> table_;
};

}  // namespace vok_host
