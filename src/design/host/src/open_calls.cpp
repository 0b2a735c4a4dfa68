// Opening a design for the editor: "reduzuv.design_open".
#include "call_list.hpp"
#include "vok_core/json/to_value.hpp"

namespace vok_design_host::calls {

namespace {

// Opens a design from either of two stored forms and answers with the same record for both. A
// failed full check or namespace does not stop the opening; it only leaves the design not
// editable.
Result<Value> open_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                      const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string id = VOK_TRY(text(params, "document_id", "Design identity is required"));
  const std::string project = ctx.project.id.str();
  // Whether agents may work here too: the tool available and its namespace its own.
  bool available = full_check(state).has_value() && ensure_namespace(*engine, project).has_value();
  const CoreSource source = VOK_TRY(open_source(engine, project));
  const std::string& owner = source.owner();
  Opened out;
  // The scope's records decide the form. Only the other branch recovers the project before
  // reading; this one reads the snapshot directly.
  if (VOK_TRY(source.records().uses_v2())) {
    auto read = vok_design::project::read_v2_snapshot(source, owner, id, false);
    if (!read) return std::unexpected(read.error().error());
    // The stored switch is asked for only while editing is still possible, so a design that is
    // already read-only opens without that read.
    if (available) {
      auto enabled = vok_design::project::v2_enabled_snapshot(source, owner);
      if (!enabled) return std::unexpected(enabled.error().error());
      available = enabled->available;
    }
    out = Opened{VOK_TRY(vok_core::json::to_value(read->document)), available, read->undo_target,
                 read->redo_target, std::nullopt};
  } else {
    // The order matters: both recoveries run before the project is opened, so the snapshot is read
    // from the recovered state. A failure in either ends the call.
    VOK_TRY(state.recover(source));
    if (auto recovered = GuardedProject::recover_coordinated(source, owner); !recovered)
      return vok_design::fail(recovered.error());
    GuardedProject opened = VOK_TRY(GuardedProject::open(source, owner));
    auto read = opened.read_snapshot_for_open(id);
    if (!read) return std::unexpected(read.error().error());
    const auto& loaded = opened.loaded();
    // A terminal control or a terminal index overrides the switch: with `enabled` true and either
    // one terminal, the design is not editable.
    const bool enabled =
        loaded.control.enabled && !loaded.control.terminal && !loaded.index.terminal;
    // Editing needs the tool, a current history and the project's switch together. The reason is
    // given only for a history that is not current, so a design in a disabled project is read-only
    // with no reason attached.
    out = Opened{VOK_TRY(vok_core::json::to_value(read->snapshot.document)),
                 available && read->history_current && enabled, read->snapshot.undo_target,
                 read->snapshot.redo_target,
                 read->history_current
                     ? std::nullopt
                     : std::optional<std::string>("Identity history needs migration")};
  }
  // `out` is given up here, and the member pointer and the key must go on naming the same field.
  return answer_moving(kOpened, std::move(out), &Opened::document, "document");
}

}  // namespace

vok_host::Result<Value> open(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                             const Value& params) {
  return answered(open_of(state, ctx, params));
}

}  // namespace vok_design_host::calls
