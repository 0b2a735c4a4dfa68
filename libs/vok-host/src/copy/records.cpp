// The copy's keys, origin, epochs, plans and locks (records.hpp).
#include "vok_host/copy/records.hpp"

#include <fmt/format.h>

#include <limits>

#include "vok_core/json/value.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_host::copy {

namespace {

namespace fs = std::filesystem;
using vok_core::json::Value;

// Lenient on purpose: a non-object, an absent key and a non-string value all read as an empty
// string, so callers can't tell them apart.
std::string text_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The project comes first and the runtime id second, the reverse of the key copy_of builds:
// project P sent to runtime R is "P:R" here, while a copy received from runtime H is "H:P". The
// place's runtime id is used, not its name.
Result<std::string> copy_key(const vok_interact::links::Links& links, std::string_view place,
                             std::string_view project) {
  const auto runtime = links.runtime_id(place);
  if (!runtime) return fail(fmt::format("{} runs an older version that cannot hold chats", place));
  return fmt::format("{}:{}", project, *runtime);
}

// These member names must match what copy_of reads. copy_send passes the object as the
// "copy_state" request, and send_stream starts each "copy_put" part from it.
Value origin(const vok_runtime::engine::Engine& engine, const vok_core::Project& project) {
  Value out = Value::object();
  out["origin"] = vok_interact::held::runtime_id(engine);
  out["origin_project"] = project.id.str();
  out["name"] = project.name;
  return out;
}

Result<Held> copy_of(const vok_runtime::engine::Engine& engine, const Value& origin) {
  const std::string from = text_member(origin, "origin");
  const std::string from_project = text_member(origin, "origin_project");
  const std::string name = text_member(origin, "name");
  auto project = vok_interact::held::origin_project(engine, from, from_project, name);
  if (!project) return std::unexpected(host_error(project.error()));
  auto folder = vok_runtime::workspace::workspace_dir(*engine.store(), project->id.str());
  if (!folder) return fail(folder.error().message());
  std::error_code ec;
  // A folder that already exists is no error, so repeated calls for one copy succeed.
  fs::create_directories(*folder, ec);
  if (ec) return fail(fmt::format("cannot make {}: {}", folder->string(), ec.message()));
  return Held{.project = std::move(*project),
              .folder = std::move(*folder),
              .key = fmt::format("{}:{}", from, from_project)};
}

// A missing record, or one whose epoch is not a non-negative integer, counts as epoch 0; only a
// failed store read is an error.
Result<std::uint64_t> copy_epoch(const vok_runtime::engine::Engine& engine, std::string_view key) {
  auto stored = engine.store()->records().get(kEpochKind, key);
  if (!stored) return std::unexpected(HostError(stored.error()));
  if (!*stored || !(*stored)->is_object()) return std::uint64_t{0};
  const auto it = (*stored)->find("epoch");
  if (it == (*stored)->end() || !it->is_number_integer()) return std::uint64_t{0};
  // The signed read is limited to values not held as unsigned, since an unsigned epoch of 2^63 or
  // more would look negative through it.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::uint64_t{0};
  return it->get<std::uint64_t>();
}

Value raised_epoch(std::uint64_t epoch) {
  // Epoch 4 becomes 5, but the maximum stays put: wrapping to 0 would look like a copy with no
  // epoch recorded.
  const std::uint64_t next = epoch == std::numeric_limits<std::uint64_t>::max() ? epoch : epoch + 1;
  Value value = Value::object();
  value["epoch"] = next;
  return value;
}

// Stores one more than the `epoch` passed in, without reading the stored value, so the caller must
// supply the current one.
Status advance_copy_epoch(const vok_runtime::engine::Engine& engine, std::string_view key,
                          std::uint64_t epoch) {
  if (auto put = engine.store()->records().put(kEpochKind, key, key, raised_epoch(epoch)); !put)
    return std::unexpected(HostError(put.error()));
  return {};
}

// A path absent from `planned` is recorded as no entry, which is how a deletion reaches `stored`.
// Entries outside `paths` are not touched.
void record_plan(Manifest& stored, const Manifest& planned, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const auto it = planned.entries.find(path);
    stored.record_choice(
        path, it == planned.entries.end() ? std::nullopt : std::optional<Entry>(it->second));
  }
}

Result<bool> plan_matches(const fs::path& folder, const Manifest& planned,
                          const std::vector<std::string>& paths) {
  Manifest now;
  VOK_TRY(now.update(folder, paths));
  for (const std::string& path : paths) {
    const auto here = now.entries.find(path);
    const auto there = planned.entries.find(path);
    const bool in_here = here != now.entries.end();
    const bool in_plan = there != planned.entries.end();
    // Absent on both sides is a match, so a planned deletion passes while the file stays gone; if
    // it reappears, the answer is false and copy_send drops its pack.
    if (in_here != in_plan) return false;
    if (in_here && here->second != there->second) return false;
  }
  return true;
}

std::shared_ptr<Locks::Lock> Locks::lock(std::string_view role, std::string_view key) {
  const std::string name = fmt::format("{}:{}", role, key);
  // This mutex covers just the map lookup. The caller locks the returned Lock afterwards, so
  // waiting on one copy does not hold up others, and the same role and key yield the same Lock.
  std::lock_guard held(mutex_);
  auto it = locks_.find(name);
  if (it == locks_.end()) it = locks_.emplace(name, std::make_shared<Lock>()).first;
  return it->second;
}

}  // namespace vok_host::copy
