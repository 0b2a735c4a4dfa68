// The bookkeeping both sides of a project copy share: how each side names a copy (its key),
// the origin object by which the sending side introduces its project, where the receiving
// side keeps a copy (the local project made for that origin, its folder), the copy's epoch
// (the changes the receiving side accepted, so that a plan made against an older state is
// seen as stale), a plan recorded into a manifest and checked against the folder, and the copy
// locks that keep two transfers of one copy apart.
//
// Keys: the sending side's is "{project}:{runtime id of the place}"; the receiving side's
// "{origin runtime}:{origin project}". The epoch is the record "copy_epoch" (id and scope the
// receiving side's key) {"epoch": n}; none is epoch 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_core/project.hpp"
#include "vok_host/copy/manifest.hpp"
#include "vok_host/error.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_interact::links {
class Links;
}  // namespace vok_interact::links
namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_host::copy {

// The sending side's key of `project` copied to `place`; "{place} runs an older version that
// cannot hold chats" while the place has reported no runtime id.
Result<std::string> copy_key(const vok_interact::links::Links& links, std::string_view place,
                             std::string_view project);

// {"origin": this runtime's id, "origin_project": the project's id, "name": its name}.
vok_core::json::Value origin(const vok_runtime::engine::Engine& engine,
                             const vok_core::Project& project);

// Where the receiving side holds a copy: the local project made for the origin project, its
// folder (made when missing) and the receiving side's key.
struct Held {
  vok_core::Project project;
  std::filesystem::path folder;
  std::string key;
};
// A member of the origin object that is missing or not text reads as empty (and the origin
// project lookup refuses an empty origin or origin project).
Result<Held> copy_of(const vok_runtime::engine::Engine& engine,
                     const vok_core::json::Value& origin);

// The epoch of the receiving side's copy `key`: 0 without a record or with an "epoch" that is
// not a whole non-negative number; the store's error.
Result<std::uint64_t> copy_epoch(const vok_runtime::engine::Engine& engine, std::string_view key);
// Stores `epoch` + 1 (it stays at the largest value).
Status advance_copy_epoch(const vok_runtime::engine::Engine& engine, std::string_view key,
                          std::uint64_t epoch);
// Finishes every upload whose moves into its copy's folder a stop cut short, so that each
// folder is wholly the new version (and its epoch raised) before any work runs in it, and
// removes what a stop left staged before its moves were recorded. Run before the program's
// conversations and orchestrators can start work (`App::before_work`) and again as the host
// opens; a failure is logged, and the copy's next call tries again.
void finish_landings(const vok_runtime::engine::Engine& engine);

// The epoch's record kind, and its value once `epoch` is raised, for a caller that stores it in
// one transaction with other records.
inline constexpr std::string_view kEpochKind = "copy_epoch";
vok_core::json::Value raised_epoch(std::uint64_t epoch);

// For each of `paths`: the planned entry into `stored`, or the path taken out of it when the
// plan has none. Other paths are left as they are.
void record_plan(Manifest& stored, const Manifest& planned, const std::vector<std::string>& paths);
// Whether each of `paths` in `folder` is now what the plan says (both have the same entry, or
// neither has one); true for no paths.
Result<bool> plan_matches(const std::filesystem::path& folder, const Manifest& planned,
                          const std::vector<std::string>& paths);

// The copy locks: one asynchronous mutex per "{role}:{key}" ("origin" for the sending side's
// transfers, "destination" for the receiving side's), made on first use and kept for the
// life of the host. The table's own lock is held only to find or add an entry.
class Locks {
 public:
  using Lock = vok_os::sync::Mutex<>;
  std::shared_ptr<Lock> lock(std::string_view role, std::string_view key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Lock>, std::less<>> locks_;
};

}  // namespace vok_host::copy
