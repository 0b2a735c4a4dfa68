// The project Terminal routes (routes.hpp).
#include "resource/routes.hpp"

#include <algorithm>
#include <limits>

namespace vok_host::resource {

using vok_core::resource::ResourceAuthority;
using vok_core::resource::ResourceKind;

// The session stays empty on purpose: `resource_project` refuses a reference under project
// authority that names a chat. The route id travels in `authority.route`, which is the key `check`
// looks up.
ResourceRef ProjectRoutes::ref_of(std::string_view route, std::string_view runtime,
                                  std::string_view project, std::string_view terminal) {
  ResourceRef ref;
  ref.location.runtime = std::string(runtime);
  ref.location.project = std::string(project);
  ref.kind = ResourceKind::Terminal;
  ref.id = std::string(terminal);
  ref.authority.scope = ResourceAuthority::Scope::Project;
  ref.authority.route = std::string(route);
  return ref;
}

// Built from the stored route, so the reference of a route that never opened carries an empty id.
ResourceRef ProjectRoutes::ref_of(const std::string& id, const ProjectRoute& route) {
  return ref_of(id, route.runtime, route.project, route.terminal);
}

// An id already in the table has its route replaced; `insert_new` is the variant that refuses it.
std::vector<ResourceRef> ProjectRoutes::insert(std::string id, ProjectRoute route) {
  std::lock_guard lock(mutex_);
  return insert_locked(std::move(id), std::move(route));
}

std::optional<std::vector<ResourceRef>> ProjectRoutes::insert_new(std::string id,
                                                                  ProjectRoute route) {
  std::lock_guard lock(mutex_);
  // Tested before `insert_locked`, so a refused id costs the opener none of its older routes.
  if (table_.contains(id)) return std::nullopt;
  return insert_locked(std::move(id), std::move(route));
}

// The caller must hold `mutex_`; it is not recursive, so locking again here would deadlock.
std::vector<ResourceRef> ProjectRoutes::insert_locked(std::string id, ProjectRoute route) {
  std::vector<ResourceRef> dropped;
  std::vector<std::pair<std::uint64_t, std::string>> held;
  for (const auto& [key, entry] : table_)
    if (entry.route.opener == route.opener) held.emplace_back(entry.order, key);
  // Pairs compare by `order` first, and `order` only grows, so the opener's oldest route comes
  // first whatever its id.
  std::sort(held.begin(), held.end());
  // Leaves room for the newcomer: with 16 held, i = 0 passes (0 + 16 <= 16) and one is dropped,
  // leaving 15 plus the new one. With 15 held nothing is dropped. Adding to i, rather than
  // subtracting from the size, avoids unsigned wraparound when fewer than 16 are held.
  for (std::size_t i = 0; i + kMostPerOpener <= held.size(); ++i) {
    const auto found = table_.find(held[i].second);
    // The reference is made before the erase, which destroys the key and route it is copied from.
    dropped.push_back(ref_of(found->first, found->second.route));
    table_.erase(found);
  }
  table_.insert_or_assign(std::move(id), Entry{std::move(route), next_order_++});
  return dropped;
}

void ProjectRoutes::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (const auto found = table_.find(id); found != table_.end()) table_.erase(found);
}

// Compares identity only; generation, device and write sequence are checked by `client_ref` and
// `take_sequence`.
Status ProjectRoutes::check(const ResourceRef& ref) const {
  std::lock_guard lock(mutex_);
  const auto found = table_.find(ref.authority.route);
  if (found == table_.end()) return fail("that project Terminal route ended");
  const ProjectRoute& route = found->second.route;
  if (route.runtime != ref.location.runtime) return fail("that route belongs to another runtime");
  if (route.project != ref.location.project) return fail("that route belongs to another project");
  if (route.terminal != ref.id) return fail("that route belongs to another Terminal");
  return {};
}

std::optional<ProjectRoute> ProjectRoutes::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found = table_.find(id);
  if (found == table_.end()) return std::nullopt;
  // Being a copy, it stays usable after the lock is released but does not follow later changes
  // such as `bind` or `take_sequence`.
  return found->second.route;
}

Status ProjectRoutes::bind(std::string_view id, std::string_view terminal) {
  std::lock_guard lock(mutex_);
  const auto found = table_.find(id);
  if (found == table_.end()) return fail("that project Terminal route ended");
  std::string& bound = found->second.route.terminal;
  // Binding again to the same Terminal succeeds, so a repeated open is harmless; a bound route
  // never moves to a different one.
  if (!bound.empty() && bound != terminal) return fail("that route belongs to another Terminal");
  bound = std::string(terminal);
  return {};
}

void ProjectRoutes::set_generation(std::string_view id, std::string_view generation) {
  std::lock_guard lock(mutex_);
  if (const auto found = table_.find(id); found != table_.end())
    found->second.route.generation = std::string(generation);
}

// The number is used up here, before the caller writes, and a write that then fails does not give
// it back. From a fresh route 1, 2, 3 are accepted in turn; after 2, both a second 2 and a 4 are
// refused, and the expected number stays 3.
Status ProjectRoutes::take_sequence(std::string_view id, std::optional<std::uint64_t> sequence) {
  if (!sequence) return fail("a project Terminal write needs a sequence");
  std::lock_guard lock(mutex_);
  const auto found = table_.find(id);
  if (found == table_.end()) return fail("that project Terminal route ended");
  std::uint64_t& next = found->second.route.next_sequence;
  if (*sequence != next) return fail("that Terminal write is duplicate or out of order");
  // At the largest value the counter stays put instead of wrapping to 0.
  if (next != std::numeric_limits<std::uint64_t>::max()) next = *sequence + 1;
  return {};
}

std::vector<std::pair<ResourceRef, std::optional<std::string>>> ProjectRoutes::take_matching(
    std::string_view runtime, std::string_view project, std::string_view terminal) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<ResourceRef, std::optional<std::string>>> out;
  for (auto it = table_.begin(); it != table_.end();) {
    const ProjectRoute& r = it->second.route;
    // An unbound route has an empty terminal, so it matches only when `terminal` is empty too.
    if (r.runtime == runtime && r.project == project && r.terminal == terminal) {
      out.emplace_back(ref_of(it->first, r), r.client_owner);
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<ResourceRef> ProjectRoutes::forget_device(std::string_view device) {
  std::lock_guard lock(mutex_);
  std::vector<ResourceRef> out;
  for (auto it = table_.begin(); it != table_.end();) {
    // A route without a `client_owner` equals no device, not even an empty name, so it stays.
    if (it->second.route.client_owner == device) {
      out.push_back(ref_of(it->first, it->second.route));
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

Result<ResourceRef> ProjectRoutes::client_ref(std::string_view device, std::string_view id,
                                              std::string_view generation) const {
  std::lock_guard lock(mutex_);
  const auto found = table_.find(id);
  if (found == table_.end()) return fail("that project Terminal route ended");
  const ProjectRoute& route = found->second.route;
  if (route.client_owner != device) return fail("that project Terminal belongs to another device");
  if (route.generation != generation) return fail("that project Terminal generation changed");
  // Reached by an unbound route when the caller passes an empty generation, since both generations
  // are then equal.
  if (route.terminal.empty()) return fail("that project Terminal did not open");
  return ref_of(found->first, route);
}

// Also true for a route whose Terminal has not opened yet, which `client_ref` refuses.
bool ProjectRoutes::client_owns(std::string_view device, std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto found = table_.find(id);
  return found != table_.end() && found->second.route.client_owner == device;
}

ProjectRoutes::Pruned ProjectRoutes::prune(const std::function<bool(const ProjectRoute&)>& drop) {
  Pruned out;
  std::vector<std::pair<std::uint64_t, ProjectRoute>> kept;
  {
    std::lock_guard lock(mutex_);
    for (auto it = table_.begin(); it != table_.end();) {
      if (drop(it->second.route)) {
        out.removed.push_back(ref_of(it->first, it->second.route));
        it = table_.erase(it);
      } else {
        // The order is kept beside the copy because the table iterates by route id, not by age.
        kept.emplace_back(it->second.order, it->second.route);
        ++it;
      }
    }
  }
  // Sorts by the order alone, as `ProjectRoute` defines no comparison; it works on copies, so the
  // lock is already released.
  std::ranges::sort(kept, {}, &std::pair<std::uint64_t, ProjectRoute>::first);
  out.kept.reserve(kept.size());
  for (auto& item : kept) out.kept.push_back(std::move(item.second));
  return out;
}

std::vector<ProjectRoute> ProjectRoutes::of_project(std::string_view runtime,
                                                    std::string_view project) const {
  std::vector<std::pair<std::uint64_t, ProjectRoute>> found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : table_) {
      const ProjectRoute& r = entry.route;
      // Routes still waiting for their first open are skipped.
      if (r.runtime == runtime && r.project == project && !r.terminal.empty())
        found.emplace_back(entry.order, r);
    }
  }
  std::ranges::sort(found, {}, &std::pair<std::uint64_t, ProjectRoute>::first);
  std::vector<ProjectRoute> out;
  out.reserve(found.size());
  for (auto& item : found) out.push_back(std::move(item.second));
  return out;
}

// Counts unbound routes as well.
std::size_t ProjectRoutes::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

}  // namespace vok_host::resource
