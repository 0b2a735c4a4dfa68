// Placement records (records.hpp).
#include "records.hpp"

#include <fmt/format.h>

#include <mutex>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_store/store.hpp"

namespace vok_host::placed {

namespace {

namespace json = vok_core::json;
using json::Value;

// This one field table serves both directions: write_locked encodes through it, placed_read and
// placed_all decode through it, so renaming a key changes what is found in records already stored.
constexpr auto kPlaced = json::record<Placed>(
    "struct Placed", json::field("project", &Placed::project), json::field("place", &Placed::place),
    json::field("session", &Placed::session), json::field("record", &Placed::record),
    json::field("folder", &Placed::folder).or_default(),
    json::field("own_folder", &Placed::own_folder).or_default());

// Every change of a placement record, for the whole of its read-compare-write.
std::mutex& placed_writes() {
  // A function-local static is built once, on first use, even when threads race for it. The mutex
  // is not recursive: code that holds it must call write_locked, since placed_keep would lock it
  // again.
  static std::mutex writes;
  return writes;
}

// Writes `placed`; the caller holds the lock.
Status write_locked(const vok_store::Store& store, const Placed& placed) {
  // The id is built from the record's own name, so a caller that swaps the record must keep the
  // name, or the write lands under another id.
  auto value = json::to_value(placed);
  if (!value) return fail(value.error().message());
  if (auto put = store.records().put(kPlacedKind, placed_id(placed.project, placed.record.name),
                                     placed.project, *value);
      !put)
    return std::unexpected(HostError(put.error()));
  return {};
}

// The view points into `entry` and lasts only as long as it does. A missing key, a value that is
// no string and an entry that is no object all give an empty view, so callers can compare without
// checking first.
std::string_view text_of(const Value& entry, std::string_view key) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                              : std::string_view();
}

bool ready_of(const Value& entry) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("ready");
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

const Value* models_of(const Value& entry) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find("models");
  return it != entry.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

VOK_JSON_CODEC_FROM(Placed, kPlaced)

std::string placed_id(std::string_view project, std::string_view agent) {
  return fmt::format("{}:{}", project, agent);
}

std::optional<Placed> placed_read(const vok_store::Store& store, std::string_view project,
                                  std::string_view agent) {
  auto stored = store.records().get(kPlacedKind, placed_id(project, agent));
  // A store failure, an absent record and one that does not decode all end as none, so a caller
  // cannot tell them apart.
  if (!stored || !*stored) return std::nullopt;
  auto placed = json::from_value<Placed>(**stored);
  if (!placed) return std::nullopt;
  return std::move(*placed);
}

std::vector<Placed> placed_all(const vok_store::Store& store) {
  std::vector<Placed> out;
  auto listed = store.records().list(kPlacedKind, std::nullopt);
  if (!listed) return out;
  // A record that does not decode is skipped, and the others are still listed.
  for (const auto& value : *listed)
    if (auto placed = json::from_value<Placed>(value)) out.push_back(std::move(*placed));
  return out;
}

Status placed_keep(const vok_store::Store& store, const Placed& placed) {
  std::lock_guard lock(placed_writes());
  return write_locked(store, placed);
}

Status placed_delete(const vok_store::Store& store, std::string_view project,
                     std::string_view agent) {
  std::lock_guard lock(placed_writes());
  if (auto removed = store.records().remove(kPlacedKind, placed_id(project, agent)); !removed)
    return std::unexpected(HostError(removed.error()));
  return {};
}

Result<std::optional<Placed>> remember_in(
    const vok_store::Store& store, const Placed& expected,
    std::optional<vok_orchestrate::record::AgentRecord> record,
    std::optional<PlacedFolder> folder) {
  std::lock_guard lock(placed_writes());
  // Read again under the lock, because `expected` may be old by now. If it names session "s1" and
  // the agent has since been placed with "s2", the comparison below fails and the newer placement
  // stays untouched.
  auto stored = placed_read(store, expected.project, expected.record.name);
  if (!stored || stored->place != expected.place || stored->session != expected.session)
    return std::optional<Placed>();
  if (record) stored->record = std::move(*record);
  if (folder) {
    stored->folder = std::move(folder->path);
    stored->own_folder = folder->own;
  }
  // A failed write comes back as an error, unlike a placement that is gone or moved, which is a
  // success holding none.
  VOK_TRY(write_locked(store, *stored));
  return stored;
}

HostError folder_error(std::string_view place, const HostError& error) {
  // The case is told by the message text alone; any other error passes through unchanged.
  if (error.message().find("unknown variant") != std::string::npos)
    return HostError(fmt::format("Update VOK on {} to change its folders", place));
  return error;
}

bool spec_offered(std::string_view spec, const Value& offers) {
  if (!offers.is_array()) return true;
  // An "agent:" spec is compared whole, including anything after an "@", with a ready entry's own
  // spec and then with those of its models.
  if (spec.size() >= 6 && spec.starts_with("agent:")) {
    for (const auto& entry : offers) {
      if (text_of(entry, "state") != "ready") continue;
      if (text_of(entry, "spec") == spec) return true;
      if (const Value* models = models_of(entry))
        for (const auto& m : *models)
          if (text_of(m, "spec") == spec) return true;
    }
    return false;
  }
  // Other specs lose everything from the first "@" and split at the first colon: "p:m:x@y" gives
  // provider "p" and model "m:x".
  const std::string_view head = spec.substr(0, spec.find('@'));
  const auto colon = head.find(':');
  const std::string_view provider = head.substr(0, colon);
  const std::string_view model =
      colon == std::string_view::npos ? std::string_view() : head.substr(colon + 1);
  for (const auto& entry : offers) {
    if (text_of(entry, "provider") != provider || !ready_of(entry)) continue;
    // A spec without a model, such as "p", needs only a ready entry of that provider. With "p:m",
    // a listed "m" or "m:latest" matches, and a later entry of the same provider may still supply
    // it.
    if (model.empty()) return true;
    if (const Value* models = models_of(entry))
      for (const auto& m : *models)
        if (m.is_string() && (m.get_ref<const std::string&>() == model ||
                              m.get_ref<const std::string&>() == fmt::format("{}:latest", model)))
          return true;
  }
  return false;
}

}  // namespace vok_host::placed
