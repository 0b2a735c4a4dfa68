// The catalog mode of a project and the availability value of its legacy control record.
#include "vok_design/project/catalog.hpp"

#include <nlohmann/json.hpp>

#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/project/index.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_design::project {

namespace json = vok_core::json;

namespace {

// The one table serves both directions: availability writes through it and legacy_mode reads
// through it. Renaming a key here would make records already stored unreadable.
constexpr auto kAvailabilityTable = json::record<Availability>(
    "struct Availability", model::detail::kClosed, json::field("version", &Availability::version),
    json::field("project_id", &Availability::project_id),
    json::field("enabled", &Availability::enabled));

using Stored = std::optional<vok_core::json::Value>;

// The bytes of a stored base64 value, or nothing when it is not a string of canonical
// base64.
std::optional<std::string> stored_bytes(const vok_core::json::Value& value) {
  // The type is tested first because get_ref throws when the value holds something other than a
  // string.
  if (!value.is_string()) return std::nullopt;
  return core_source::decode_stored(value.get_ref<const std::string&>());
}

// One read of a record of the owner's scope through the primary handle.
Result<Stored> read_stored(const vok_store::Store& store, std::string_view kind,
                           const std::string& id, std::string_view owner, std::string_view failed) {
  // The bound applies to the stored base64 text, which is longer than the bytes it carries (3
  // bytes become 4 characters). That is why point_mode and catalog_mode compare the decoded size
  // with record_limit again.
  auto read = store.guarded().get_in_scope_bounded(
      kind, id, owner, core_source::stored_limit(core_source::record_limit(kind)));
  if (!read) return fail(std::string(failed) + read.error().message());
  // An absent record is a success that holds nothing, so callers must test both the result and the
  // optional inside it.
  return std::move(*read);
}

// catalog_mode runs this before its first read, and the two mode functions run it again after
// their last read. A mode taken from decoded records is therefore returned only if the store's
// location still verifies.
Status connection(const vok_store::Store& store) {
  if (auto ok = store.verify_connection_location(); !ok)
    return fail("Runtime store changed: " + ok.error().message());
  return {};
}

// A record of the identity absent from the owner's scope, yet stored under another one.
Result<bool> elsewhere(const vok_store::Store& store, std::string_view kind, const std::string& id,
                       std::string_view failed) {
  // This lookup takes no owner, so its answer means "another scope" only after a read within the
  // owner's scope has found nothing. Callers must keep that order.
  auto found = store.records().exists(kind, id);
  if (!found) return fail(std::string(failed) + found.error().message());
  return *found;
}

// Reached when the project has no format record, or when that record names the legacy kind.
Result<CatalogMode> legacy_mode(const vok_store::Store& store, const std::string& id,
                                const std::string& owner) {
  const Stored stored = VOK_TRY(
      read_stored(store, core_source::kAvailabilityKind, id, owner, "Cannot read design state: "));
  // A record stored nowhere simply means the catalog is unavailable. One held by another scope is
  // an error, so that misplaced data is not mistaken for a project without designs.
  if (!stored) {
    if (VOK_TRY(elsewhere(store, core_source::kAvailabilityKind, id,
                          "Cannot inspect design availability: ")))
      return fail("Design availability belongs to another scope and needs repair");
    return CatalogMode::unavailable;
  }
  // stored_bytes would refuse a non-string as well; testing here first keeps a wrong type and bad
  // base64 apart in the messages.
  if (!stored->is_string()) return fail("Invalid design state");
  const auto bytes = stored_bytes(*stored);
  if (!bytes) return fail("Invalid design state encoding");
  const json::Doc doc = VOK_TRY(model::unique_json(*bytes));
  auto a = model::read_parsed<Availability>(doc);
  if (!a) return fail("Invalid design availability: " + a.error().message());
  // Being stored under the right id is not enough: the body must name the same owner, and only
  // version 1 is understood.
  if (a->version != 1 || a->project_id != owner)
    return fail("Invalid design availability identity");
  VOK_TRY(connection(store));
  return a->enabled ? CatalogMode::legacy : CatalogMode::unavailable;
}

// Reads the authority and the index, then reads both again and compares. Unlike in legacy_mode, a
// missing record is an error here, because the format record has already said that both should
// exist.
Result<CatalogMode> point_mode(const vok_store::Store& store, const std::string& id,
                               const std::string& owner) {
  const Stored authority_value = VOK_TRY(
      read_stored(store, core_source::kAuthorityKind, id, owner, "Cannot read design authority: "));
  if (!authority_value) return fail("Point authority is missing");
  const auto authority_bytes = stored_bytes(*authority_value);
  if (!authority_bytes) return fail("Invalid design authority encoding");
  if (authority_bytes->size() > core_source::record_limit(core_source::kAuthorityKind))
    return fail("Design authority exceeds limits");
  const auto authority = VOK_TRY(control::v2::Authority::from_bytes(*authority_bytes, owner));

  const Stored index_value =
      VOK_TRY(read_stored(store, core_source::kIndexKind, id, owner, "Cannot read design index: "));
  if (!index_value) return fail("Point index is missing");
  const auto index_bytes = stored_bytes(*index_value);
  if (!index_bytes) return fail("Invalid design index encoding");
  if (index_bytes->size() > core_source::record_limit(core_source::kIndexKind))
    return fail("Design index exceeds limits");
  // Only the terminal flag is kept, but from_bytes checks the whole index. A damaged index
  // therefore fails the call even when the authority is inactive.
  const bool terminal = VOK_TRY(project::ProjectIndexV2::from_bytes(*index_bytes, owner)).terminal;

  // The two records come from separate reads, so one could change between them. Reading in the
  // order authority, index, authority, index and finding equal pairs shows that the two values
  // belong together; dropping the second pass could combine an old authority with a new index.
  const Stored authority_again = VOK_TRY(read_stored(store, core_source::kAuthorityKind, id, owner,
                                                     "Cannot recheck design authority: "));
  const Stored index_again = VOK_TRY(
      read_stored(store, core_source::kIndexKind, id, owner, "Cannot recheck design index: "));
  // A record that has vanished by the second pass counts as a change too, and gets the same
  // kCatalogChanged failure.
  if (!authority_again || !index_again || !json::equal(*authority_again, *authority_value) ||
      !json::equal(*index_again, *index_value))
    return fail(kCatalogChanged);
  VOK_TRY(connection(store));
  // Both records have a say: an active authority with a terminal index still gives unavailable.
  return authority.active() && !terminal ? CatalogMode::point : CatalogMode::unavailable;
}

}  // namespace

VOK_JSON_CODEC_FROM(Availability, kAvailabilityTable)

Result<std::string> availability(std::string_view control_bytes, std::string_view owner) {
  const auto c = VOK_TRY(control::Control::read_shared(control_bytes, owner));
  // A terminal control is written as disabled whatever its own flag says: enabled true with
  // terminal true stores enabled false, which legacy_mode later reports as unavailable. Version 1
  // and the owner are exactly what legacy_mode demands when reading.
  const Availability a{1, std::string(owner), c->enabled && !c->terminal};
  const std::string text = VOK_TRY(json::to_text(a));
  return vok_net::base64(text);
}

Result<CatalogMode> catalog_mode(const core_source::Engine& engine, std::string_view project) {
  const vok_store::Store& store = *engine.store();
  VOK_TRY(connection(store));
  const std::string owner = VOK_TRY(core_source::owning_project(store, project));
  // The id is built from the owner alone, so the format, availability, authority and index records
  // share it and differ only in kind.
  const std::string id = VOK_TRY(core_source::record_id({owner}));
  const Stored format = VOK_TRY(
      read_stored(store, core_source::kFormatKind, id, owner, "Cannot read design format: "));
  // No format record means a legacy project, not a failure, once the record is known not to sit in
  // another scope.
  if (!format) {
    if (VOK_TRY(elsewhere(store, core_source::kFormatKind, id, "Cannot inspect design format: ")))
      return fail("Design format belongs to another scope and needs repair");
    return legacy_mode(store, id, owner);
  }
  const auto bytes = stored_bytes(*format);
  if (!bytes) return fail("Invalid design format encoding");
  if (bytes->size() > core_source::record_limit(core_source::kFormatKind))
    return fail("Design format exceeds limits");
  const core_source::RecordFormat f = VOK_TRY(core_source::read_format(*bytes));
  if (f.version != 1 || f.project_id != owner) return fail("Invalid design format identity");
  if (f.kind == core_source::RecordFormatKind::legacy) return legacy_mode(store, id, owner);
  return point_mode(store, id, owner);
}

Result<CatalogMode> settled_catalog_mode(const core_source::Engine& engine,
                                         std::string_view project) {
  // Each call of the lambda runs catalog_mode from its first connection check, so nothing read by
  // an earlier call is reused.
  return settled([&] { return catalog_mode(engine, project); });
}

}  // namespace vok_design::project
