// Status, enabling, listing and creation: "reduzuv.design_status", "reduzuv.design_set_enabled",
// "reduzuv.design_list" and "reduzuv.design_create".
#include <chrono>

#include "handlers/call_list.hpp"
#include "ports/publication_port.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/project/catalog.hpp"

namespace vok_design_host::calls {

namespace {

namespace cs = vok_design::core_source;
namespace project = vok_design::project;

// Reports whether the studio is on for the project. The checks run from the general to the
// particular: the tool, a failure recorded for this project, its namespace, the catalog's mode,
// and last the stored availability. The first that fails is the answer.
Result<Value> status_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx) {
  const auto engine = VOK_TRY(full_check(state));
  const std::string project = ctx.project.id.str();
  // The state holds one failure with the project it belongs to. A failure of another project is
  // passed over, so it does not block this one.
  if (auto failure = state.failure(); failure && failure->project == project)
    return vok_design::fail(failure->message);
  VOK_TRY(ensure_namespace(*engine, project));
  const vok_design::project::CatalogMode mode =
      VOK_TRY(vok_design::project::settled_catalog_mode(*engine, project));
  const auto designs = VOK_TRY(open_publication(state, engine, project));
  // These values stand as the answer for a project whose design scope is still empty: disabled,
  // generation 0, but with its owner. Asking for the status does not create the records.
  StudioStatus out{.enabled = false, .generation = 0, .owner = designs->source().owner()};
  if (!VOK_TRY(designs->source().records().design_scope_is_empty())) {
    const Availability availability = VOK_TRY(designs->enabled());
    // Both must hold: availability that is switched on still reports disabled while the catalog's
    // mode is unavailable. The generation is reported in either case.
    out.enabled = mode != vok_design::project::CatalogMode::unavailable && availability.enabled;
    out.generation = availability.generation;
  }
  return vok_host::answers::of(kStatus, out);
}

// The first two fields are required. The two optional ones are the caller's expectations, and
// leaving one out means that nothing is expected of that value.
struct EnableParams {
  bool enabled = false;
  std::string action_id;
  std::optional<std::uint64_t> expected_generation;
  std::optional<std::string> expected_owner;
};

Result<EnableParams> enable_params(const Value& params) {
  EnableParams p;
  const Value* enabled = member(params, "enabled");
  // Only a real boolean will do: a missing member, the number 1 or the text "true" is refused, so
  // an incomplete request is not taken for a wish to disable.
  if (!enabled || !enabled->is_boolean())
    return vok_design::fail("Choose whether to enable Design Studio");
  p.enabled = enabled->get<bool>();
  p.action_id = VOK_TRY(text(params, "action_id", "Action identity is required"));
  p.expected_generation =
      VOK_TRY(optional_whole(params, "expected_generation", "Invalid availability generation"));
  p.expected_owner = VOK_TRY(optional_text(params, "expected_owner", "Invalid design owner"));
  if (!vok_design::encoding::valid_id(p.action_id))
    return vok_design::fail("Invalid action identity");
  return p;
}

// Switches the studio on or off for a project, creating its design records first if there are
// none. Parameters and ownership are checked before anything is written.
Result<Value> set_enabled_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                             const Value& params) {
  const EnableParams p = VOK_TRY(enable_params(params));
  // Enabling needs the full check and, below, the namespace. Disabling needs the engine alone, so
  // the studio can be switched off even when the full check fails.
  const auto engine = VOK_TRY(p.enabled ? full_check(state) : engine_check(state));
  const std::string project = ctx.project.id.str();
  if (p.enabled) VOK_TRY(ensure_namespace(*engine, project));
  CoreSource source = VOK_TRY(open_source(engine, project));
  // Compared before the records are created or changed, so a caller holding an outdated owner
  // alters nothing.
  if (p.expected_owner && *p.expected_owner != source.owner())
    return vok_design::fail("Design project ownership changed; review it before retrying");
  // One deadline for both steps below, not 500 ms each: if creating the records takes 200 ms, the
  // switch has 300 ms left. The steady clock keeps it unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // New records start out disabled, so even a first enabling goes through `set_enabled` below and
  // yields a receipt like any later one.
  if (VOK_TRY(source.records().design_scope_is_empty())) {
    auto made = while_busy(deadline, [&] {
      return vok_design::project::initialize_v2_disabled(source, source.owner());
    });
    if (!made) return std::unexpected(made.error().error());
  }
  // The form is chosen once the scope holds its records.
  const auto designs = VOK_TRY(publication_of(state, std::move(source)));
  // `source` has been moved into the publication by now and must not be used from here on.
  const auto receipt =
      VOK_TRY(designs->set_enabled(p.action_id, p.enabled, p.expected_generation, deadline));
  Enabled out;
  out.receipt = VOK_TRY(vok_core::json::to_value(receipt));
  // The switch is already stored, so a mode that cannot be read does not fail the call. Either
  // `enabled` or `unavailable` gets a value, never both. `enabled` follows the catalog's settled
  // mode, not the value the caller asked for.
  if (auto mode = vok_design::project::settled_catalog_mode(*engine, project))
    out.enabled = *mode != vok_design::project::CatalogMode::unavailable;
  else
    out.unavailable = mode.error().message();
  Value event = Value::object();
  event["project"] = project;
  // Both keys are always in the event, with null for the one that has no value, so a listener need
  // not test for a missing key.
  event["enabled"] = out.enabled ? Value(*out.enabled) : Value(nullptr);
  event["unavailable"] = out.unavailable ? Value(*out.unavailable) : Value(nullptr);
  ctx.feed.emit(kDesignEvent, std::move(event));
  return vok_host::answers::of(kEnabled, out);
}

Result<Value> list_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                      const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const auto after = VOK_TRY(optional_text(params, "after", "Invalid page cursor"));
  const auto limit = VOK_TRY(optional_whole(params, "limit", "Invalid page size"));
  // An explicit 0 is refused and not read as "no limit"; only leaving the limit out gives the
  // largest page.
  if (limit && (*limit < 1 || *limit > project::kMostListed))
    return vok_design::fail("Invalid page size");
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  const std::uint64_t size = limit.value_or(project::kMostListed);
  // Starts as an empty array, so a project without designs answers with an empty list and not with
  // null.
  Listed out{Value::array()};
  for (auto& d : VOK_TRY(designs->list(after, size))) out.designs.push_back(std::move(d));
  return vok_host::answers::of(kListed, out);
}

// Creates an empty design under an identity that the caller chooses. The identity's form is
// checked before the namespace and the publication are touched.
Result<Value> create_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                        const Value& params) {
  const auto engine = VOK_TRY(full_check(state));
  const std::string id = VOK_TRY(text(params, "document_id", "Design identity is required"));
  if (!vok_design::encoding::valid_id(id)) return vok_design::fail("Invalid design identity");
  const auto name = VOK_TRY(optional_text(params, "name", "Invalid design name"));
  const std::string project = ctx.project.id.str();
  VOK_TRY(ensure_namespace(*engine, project));
  const auto designs = VOK_TRY(open_publication(state, engine, project));
  // Only an absent name becomes "Untitled"; a given one is passed on without a further check here.
  const Published made =
      VOK_TRY(designs->create(vok_design::model::empty_document(id, name.value_or("Untitled"))));
  Created out{VOK_TRY(document_value(made.snapshot.document))};
  // Sent once the design is created and its document converted for the answer.
  emit_changed(ctx, made);
  return vok_host::answers::of(kCreated, out);
}

}  // namespace

// The parameters are left unnamed because the status depends on the project alone; whatever is
// sent is ignored.
vok_host::Result<Value> status(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                               const Value&) {
  return answered(status_of(state, ctx));
}

vok_host::Result<Value> set_enabled(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                    const Value& params) {
  return answered(set_enabled_of(state, ctx, params));
}

vok_host::Result<Value> list(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                             const Value& params) {
  return answered(list_of(state, ctx, params));
}

vok_host::Result<Value> create(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                               const Value& params) {
  return answered(create_of(state, ctx, params));
}

}  // namespace vok_design_host::calls
