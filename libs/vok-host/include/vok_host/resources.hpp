// Who watches which resource: the subscriptions chats hold to a project's files, terminals
// and the like, by resource kind, project (the scope the resource lives in) and resource id
// ("*" for every resource of that kind there). The host asks it whom a change concerns
// (`files_changed`, the process forwarder); a chat that goes drops all of its subscriptions
// at once.
//
// Each subscription is held for the caller that made it (the caller's owner text: "web:" and
// its token's hash, "window:" and the window's label). One caller holds at most
// kMostPerCaller references: a newer subscription past that drops the caller's oldest one,
// so a page that keeps opening files never grows the table without bound, and the views it
// shows last keep their events. The end of a caller's last event stream (`stream_ended`) drops
// every subscription of that caller. Safe to share between threads; no operation
// calls out of the table while it holds its lock.
#pragma once

#include <cstddef>
#include <cstdint>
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

  static constexpr std::size_t kMostPerCaller = 512;

  // Subscribes `ref` to the resource `id` of `kind` in `project`, for `owner`; a reference
  // already subscribed there is held once, for the newer owner.
  void subscribe(ResourceKind kind, std::string_view project, std::string_view id, ResourceRef ref,
                 std::string_view owner = {});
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
  // Drops the watches of one resource (not those of every resource of its kind, "*") and gives
  // their references, each once, in the order they subscribed.
  std::vector<ResourceRef> take_resource(ResourceKind kind, std::string_view project,
                                         std::string_view id);
  // Drops every subscription of `session`.
  void remove_session(std::string_view session);
  // One more open event stream of `owner`, and the end of one: when the last stream of an
  // owner ends, every subscription it made goes with it. Nothing reads their events now, and
  // kept, every producer would go on sending events nobody takes, more with each reload of
  // a page, for as long as the program runs.
  // An owner with no stream open keeps what it subscribed until a stream of its ends.
  void stream_opened(std::string_view owner);
  void stream_ended(std::string_view owner);
  // How many references `owner` holds.
  std::size_t held_by(std::string_view owner) const;

 private:
  struct Watch {
    ResourceRef ref;
    std::string owner;
    std::uint64_t order = 0;  // when it was subscribed: the oldest of a caller goes first
  };
  using Key = std::tuple<ResourceKind, std::string, std::string>;
  // Drops the watches `drop` picks from every key, keeping the counts; with the lock held.
  template <class Pick>
  void drop_where(Pick drop);
  mutable std::mutex mutex_;
  std::map<Key, std::vector<Watch>, std::less<>> table_;
  std::map<std::string, std::size_t, std::less<>> held_;     // references per owner
  std::map<std::string, std::size_t, std::less<>> streams_;  // open event streams per owner
  std::uint64_t next_order_ = 0;
};

}  // namespace vok_host
