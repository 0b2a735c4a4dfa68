// Staged uploads, internal to the component: files a page or a paired device sends in calls
// of bounded size, staged under the store's root in "uploads/{id}", then moved into a project's
// folder under names that do not clash ("upload_add"), or made into a new project whose folder
// the staged folder becomes ("upload_project_finish"). Calls may be repeated: a part is written
// at an offset and skipped when it is there already, and a finished upload keeps its answer in
// the marker "uploads/{id}.done", which a repeated add or finish answers again (a part sent
// after either is refused). An add keeps the names it chose in "uploads/{id}.plan" before it moves
// anything, so an add cut short and asked again moves what is left to those names (a cancel removes
// the plan, and a plan none of whose names is staged while others are was another upload's, and is
// chosen again); a move onto another file system copies to a hidden name in the project folder and
// renames it, so a person's name never holds a part.
//
// Threads: the calls run on the caller's thread. `add` and `finish` hold one process-wide lock
// for their whole run, so two of them never choose the same free name and a repeated call sees
// the first one's marker; `put`, `cancel` and `sweep` take none (one upload's calls come one
// after another).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_host::upload {

using Value = vok_core::json::Value;

// The most decoded bytes the parts of one call carry.
inline constexpr std::size_t kCallBytes = 8'388'608;

// base/"uploads"/id; "an upload id is 8 to 64 letters, digits or `-`".
Result<std::filesystem::path> folder(const std::filesystem::path& base, std::string_view id);
// What a call of parts answers: the decoded bytes it wrote.
struct PartsWritten {
  std::uint64_t written = 0;
};
inline constexpr auto kPartsWritten =
    answers::record<PartsWritten>(vok_core::json::field("written", &PartsWritten::written));

// What an add answers: the names it added under, in order, and the name each staged entry was
// added under (its own, or a free one), kept in the upload's marker.
struct Added {
  std::vector<std::string> added;
  Value as;  // {staged name: added name}
};
inline constexpr auto kAdded = answers::record<Added>(vok_core::json::field("added", &Added::added),
                                                      vok_core::json::field("as", &Added::as));
// What a finish answers: the project made, kept in the upload's marker.
struct MadeProject {
  std::string id;
  std::string name;
};
inline constexpr auto kMadeProject =
    answers::record<MadeProject>(vok_core::json::field("id", &MadeProject::id),
                                 vok_core::json::field("name", &MadeProject::name));

// Writes the parts ([{"path", "offset", "data" in Base64}], or null) into the staging folder,
// made on the first call: {"written": decoded bytes of the call}. Once the upload was added or
// made a project, parts are refused.
Result<Value> put(const std::filesystem::path& base, std::string_view id, const Value& parts);
// Moves every staged entry into `target` under a free name: {"added", "as"}.
Result<Value> add(const std::filesystem::path& base, std::string_view id,
                  const std::filesystem::path& target);
// Makes the staged folder a new top-level project named `name` (made unique among the
// top-level projects): {"id", "name"}.
Result<Value> finish(const vok_store::Store& store, std::string_view id, std::string_view name);
// Removes the staging folder and the names an add cut short chose (none is no error); the
// marker stays.
Status cancel(const std::filesystem::path& base, std::string_view id);
// Removes the staging folders and markers older than a day; never fails.
void sweep(const std::filesystem::path& base);
// Copies a file, or a folder with everything in it.
Status copy_all(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vok_host::upload
