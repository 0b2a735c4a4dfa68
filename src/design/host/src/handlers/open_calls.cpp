// Opening a design for the editor: "reduzuv.design_open".
#include "handlers/call_list.hpp"
#include "ports/publication_port.hpp"
#include "vok_core/json/to_value.hpp"

namespace vok_design_host::calls {

namespace {

// A failed engine check ends the call, while a failed full check or namespace only makes
// `available` false, so the design can still be opened.
Result<Value> open_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                      const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string id = VOK_TRY(text(params, "document_id", "Design identity is required"));
  const std::string project = ctx.project.id.str();
  // Whether agents may work here too: the tool available and its namespace its own.
  const bool available =
      full_check(state).has_value() && ensure_namespace(*engine, project).has_value();
  const auto designs = VOK_TRY(open_publication(state, engine, project));
  // `available` is handed on instead of being tested here; whether the design is editable, and any
  // reason why not, comes back in `opened`.
  OpenedDesign opened = VOK_TRY(designs->open(id, available));
  // Braced values are evaluated left to right, so a document that cannot be converted returns
  // before the targets and the reason are moved out of `opened`.
  Opened out{VOK_TRY(document_value(opened.snapshot.document)), opened.editable,
             std::move(opened.snapshot.undo_target), std::move(opened.snapshot.redo_target),
             std::move(opened.read_only_reason)};
  return answer_moving(kOpened, std::move(out), &Opened::document, "document");
}

}  // namespace

vok_host::Result<Value> open(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                             const Value& params) {
  return answered(open_of(state, ctx, params));
}

}  // namespace vok_design_host::calls
