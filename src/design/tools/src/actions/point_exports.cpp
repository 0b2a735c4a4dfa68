// The point adapter's font and export actions (point_exports.hpp).
//
// An export identity is the idempotency key: runs under one identity take turns on the export
// lease (a non-waiting lock of the design core, so runs of other processes on the same store
// wait too), the first that publishes makes the artifact and its receipt, and every later run
// answers that receipt with "reused": true.
#include "actions/point_exports.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_drafts/publish/image_publish.hpp"
#include "vok_design_export/exports/export_action.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"
#include "vok_design_export/values/inspection.hpp"

namespace vok_design_tools::detail {

namespace {

namespace json = vok_core::json;
namespace ex = vok_design_export;
using vok_design::project::GuardedProject;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;
using vok_tools::Result;

}  // namespace

// Every run of one identity must build the same key, or the runs would not meet on the same lease:
// "e1" gives "design-export:e1".
std::string export_lease_key(std::string_view export_id) {
  return "design-export:" + std::string(export_id);
}

// Only a busy lease is asked for again; any other lease error ends the wait at once with its own
// message.
vok_design::Result<vok_design::atomic::ProjectLock> wait_for_export_lease(
    const CoreSource& source, vok_tools::CommitFence& fence, std::string_view key,
    const Pause& pause) {
  // Fixed once before the loop, so retries do not extend it. Time is read and spent only through
  // `pause`, which lets a caller supply its own clock.
  const auto deadline = pause.now() + std::chrono::seconds(10);
  for (;;) {
    // The step is empty because only the fence's answer is wanted. Asking before the attempt means
    // a turn already stopped does not take the lease.
    if (!fence.if_active([] {})) return vok_design::fail("Export was stopped");
    auto lease = source.turns().lease(key);
    if (lease) return std::move(*lease);
    if (!lease.error().is_busy()) return vok_design::fail(lease.error().message);
    // Tested after a failed attempt, so at least one attempt is made however late the clock is.
    // With 10 ms sleeps that comes to roughly 1000 attempts at most.
    if (pause.now() >= deadline) return vok_design::fail("Export is busy; retry");
    pause.sleep(std::chrono::milliseconds(10));
  }
}

// Publishes the font inside the commit fence, then answers with the asset and the weight range
// that the font catalog lists for the family.
Result<ActionOutput> prepare_font(const DesignSource& design, const Opened& run, const Value& input,
                                  const vok_tools::RunCtx& ctx) {
  if (!input.is_object() || !input.contains("family") || !input.at("family").is_string())
    return std::unexpected(AdapterError::bad_input("design.prepare_font", "Choose a bundled font"));
  const std::string family = input.at("family").get<std::string>();
  if (!ctx.commit_fence)
    return std::unexpected(tool_error("This turn cannot safely prepare an asset"));
  return output(VOK_TRY(blocking([&]() -> vok_design::Result<Value> {
    VOK_TRY(design.register_point_mutation(*run.source, *ctx.commit_fence));
    // Filled only by the fenced step. As in `create`, an inactive fence, a step that left no
    // result and a failed publish each give a different error.
    std::optional<vok_design::Result<vok_design::model::Asset>> installed;
    const bool active = ctx.commit_fence->if_active(
        [&] { installed.emplace(vok_design_drafts::publish_font(*run.source, family)); });
    if (!active) return vok_design::fail("Font preparation was cancelled");
    if (!installed) return vok_design::fail("Font preparation did not finish");
    const vok_design::model::Asset asset = VOK_TRY(std::move(*installed));
    const ex::CatalogFont* font = ex::find_family(family);
    if (!font) return vok_design::fail("Font metadata is unavailable");
    Value out = Value::object();
    out["family"] = family;
    // Built from the asset's digest, not from the family name, so an equal digest gives an equal
    // id.
    out["asset_id"] = "font-" + asset.digest;
    out["asset"] = VOK_TRY(json::to_value(asset));
    out["min_weight"] = font->min_weight;
    out["max_weight"] = font->max_weight;
    return out;
  })));
}

// Reads only, so it takes no run context and needs neither an invocation nor a fence. The theme is
// decoded before the snapshot is read, so a malformed one costs no read.
Result<ActionOutput> inspect_html_export(const Opened& run, const Value& input) {
  if (!input.is_object() || !input.contains("document_id") || !input.at("document_id").is_string())
    return std::unexpected(
        AdapterError::bad_input("design.inspect_html_export", "A design is required"));
  const std::string document_id = input.at("document_id").get<std::string>();
  if (!input.contains("theme"))
    return std::unexpected(
        AdapterError::bad_input("design.inspect_html_export", "A theme is required"));
  auto theme = json::from_value<ex::ExportTheme>(input.at("theme"));
  if (!theme)
    return std::unexpected(
        AdapterError::bad_input("design.inspect_html_export", theme.error().message()));
  return output(VOK_TRY(blocking([&]() -> vok_design::Result<Value> {
    auto snapshot =
        vok_design::project::read_v2_snapshot(*run.source, run.owner, document_id, true);
    if (!snapshot) return vok_design::fail(snapshot.error().message());
    const ex::HtmlExportInspection inspection =
        VOK_TRY(ex::inspect_html_export(snapshot->document, *theme));
    return Value{{"inspection", VOK_TRY(json::to_value(inspection))}};
  })));
}

// Runs in a fixed order: check the request, take the lease, look for an earlier receipt, and
// publish only if there is none.
Result<ActionOutput> export_html(const Opened& run, const Value& input,
                                 const vok_tools::RunCtx& ctx) {
  if (!ctx.invocation) return std::unexpected(tool_error("Invocation identity is unavailable"));
  if (!ctx.commit_fence) return std::unexpected(tool_error("This turn cannot safely export"));
  auto request = json::from_value<ex::HtmlExportRequest>(input);
  if (!request) return std::unexpected(tool_error(request.error().message()));
  // Checked before the identity becomes part of the lease key.
  if (!vok_design::encoding::valid_id(request->export_id))
    return std::unexpected(tool_error("Invalid export identity"));
  // Settled before the lease is asked for, so a design of another format is refused without
  // waiting up to 10 s.
  const bool point = VOK_TRY(blocking([&] { return run.source->records().uses_v2(); }));
  if (!point)
    return std::unexpected(tool_error("HTML export is unavailable for this design format"));
  vok_tools::CommitFence& fence = *ctx.commit_fence;
  // Passed to both resolve_retry and publish_html, so their commit steps go through this turn's
  // fence. It captures the fence by reference and must not outlive this call.
  const ex::CommitRunner runner = [&fence](std::move_only_function<void()> step) {
    return fence.if_active(std::move(step));
  };
  // Held until the run ends, whichever way it ends.
  const vok_design::atomic::ProjectLock lease = VOK_TRY(blocking([&] {
    return wait_for_export_lease(*run.source, fence, export_lease_key(request->export_id),
                                 real_pause());
  }));
  // Looked up only once the lease is held. Before it, two runs of one identity could both find no
  // receipt and both go on to publish.
  const auto earlier = VOK_TRY(blocking(
      [&] { return ex::resolve_retry(*run.source, *ctx.project, *request, runner, lease); }));
  if (earlier) {
    // The receipt is text, so it is parsed back into a value to take two more fields;
    // source_invocation names the run that made the artifact, not this one.
    auto receipt = json::parse(ex::receipt_output(*earlier));
    if (!receipt) return std::unexpected(tool_error(receipt.error().message()));
    (*receipt)["reused"] = true;
    (*receipt)["source_invocation"] = earlier->invocation;
    return output(std::move(*receipt));
  }
  // Reached only when no earlier receipt was found, so a reused export never asks for this. A
  // refusal returns before publish_html is called.
  VOK_TRY(ctx.request_atomic_publication());
  VOK_TRY(blocking([&] {
    return ex::publish_html(*run.source, *ctx.project, *request, *ctx.invocation, runner, lease);
  }));
  return output(Value::object());
}

}  // namespace vok_design_tools::detail
