// The project Terminal routes, internal to the component: the standing grants, held in memory
// under random route ids, through which the page and paired devices reach a project's
// Terminal under project authority instead of through a chat. A route ties the Terminal (the
// runtime that runs it, the project, its id and generation once it opened) to whoever opened
// it (the device that opened it, or the page's caller), and remembers the sequence number the
// next write through it must carry.
//
// A route ends when its Terminal ends or is closed (`take_matching`), when
// the device that opened it is forgotten (`forget_device`), and when its opener opened too
// many: one opener (a device, or the page's caller) holds at most kMostPerOpener routes, and a
// newer one drops that opener's oldest, so a page reloaded a thousand times or a phone that
// keeps reopening never grows the table. Nothing is stored: every route ends with the process.
//
// Thread safety: one mutex, held only while the table is read or changed, never across a
// call out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/resource.hpp"
#include "vok_host/error.hpp"

namespace vok_host::resource {

using vok_core::resource::ResourceRef;

struct ProjectRoute {
  std::string source_project;  // the project it was opened for
  std::string project;         // the project the Terminal runs in
  std::string runtime;         // the runtime that runs it
  std::string terminal;        // empty until the first open through it
  std::string generation;      // the open's generation; empty until then
  std::optional<std::string> place;
  std::optional<std::string> origin;
  std::optional<std::string> client_owner;  // the device that opened it
  std::string client_name;                  // that device's name when it opened it
  std::string opener;                       // the device, or the page's caller
  std::uint64_t next_sequence = 1;
};

class ProjectRoutes {
 public:
  static constexpr std::size_t kMostPerOpener = 16;

  // The reference of a route's Terminal: no chat, kind terminal, project authority.
  static ResourceRef ref_of(std::string_view route, std::string_view runtime,
                            std::string_view project, std::string_view terminal);

  // Adds the route; gives the references of the opener's routes it dropped to stay within the
  // bound (the caller lets go of their watches).
  std::vector<ResourceRef> insert(std::string id, ProjectRoute route);
  // As insert, only when no route has that id (one locked section): none when one has.
  std::optional<std::vector<ResourceRef>> insert_new(std::string id, ProjectRoute route);
  void remove(std::string_view id);
  // The entry check of a reference under project authority against its route, in order:
  // "that project Terminal route ended", "that route belongs to another runtime", "...
  // another project", "... another Terminal" (an unbound route matches only an empty id).
  Status check(const ResourceRef& ref) const;
  // A copy of the route `id`; none when it ended.
  std::optional<ProjectRoute> get(std::string_view id) const;
  // Binds the route to the Terminal an open answered: "that project Terminal route ended",
  // "that route belongs to another Terminal".
  Status bind(std::string_view id, std::string_view terminal);
  // Sets the generation when the route still exists.
  void set_generation(std::string_view id, std::string_view generation);
  // Takes the write's sequence number: "a project Terminal write needs a sequence", "that
  // project Terminal route ended", "that Terminal write is duplicate or out of order".
  Status take_sequence(std::string_view id, std::optional<std::uint64_t> sequence);
  // Ends the routes to a Terminal: their references with the device that opened each, taken
  // out of the table at once, so of two ends at the same time only one has them.
  std::vector<std::pair<ResourceRef, std::optional<std::string>>> take_matching(
      std::string_view runtime, std::string_view project, std::string_view terminal);
  // Removes the device's routes; gives their references.
  std::vector<ResourceRef> forget_device(std::string_view device);
  // The reference of the device's route: "that project Terminal route ended", "that project
  // Terminal belongs to another device", "that project Terminal generation changed", "that
  // project Terminal did not open", in that order.
  Result<ResourceRef> client_ref(std::string_view device, std::string_view id,
                                 std::string_view generation) const;
  bool client_owns(std::string_view device, std::string_view id) const;
  // Removes every route `drop` chooses (its place no longer followed or refused) and gives
  // their references with copies of the routes kept, in the order they were opened; the
  // table's lock is held for the pass only, `drop` must not call back into the table.
  struct Pruned {
    std::vector<ResourceRef> removed;
    std::vector<ProjectRoute> kept;
  };
  Pruned prune(const std::function<bool(const ProjectRoute&)>& drop);
  // The opened routes to the project's Terminals on the runtime, oldest first.
  std::vector<ProjectRoute> of_project(std::string_view runtime, std::string_view project) const;
  std::size_t size() const;

 private:
  struct Entry {
    ProjectRoute route;
    std::uint64_t order = 0;
  };
  static ResourceRef ref_of(const std::string& id, const ProjectRoute& route);
  std::vector<ResourceRef> insert_locked(std::string id, ProjectRoute route);
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> table_;
  std::uint64_t next_order_ = 0;
};

}  // namespace vok_host::resource
