// Giving up a person's change whose answer the page never saw: "reduzuv.design_abandon_manual"
// and "reduzuv.design_abandon_history".
#include "handlers/call_list.hpp"
#include "ports/publication_port.hpp"
#include "vok_core/error_kinds.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/proposal.hpp"

namespace vok_design_host::calls {

namespace {

namespace project = vok_design::project;
namespace model = vok_design::model;

// The answer of what became of the change: committed with its receipt, or abandoned.
Result<Value> settled(Result<project::V2PersonResolution> resolved, const std::string& command_id,
                      const std::string& document_id) {
  // The attempt itself failed, so nothing is known of the change and the error passes on as it is.
  if (!resolved) return std::unexpected(resolved.error());
  // Each outcome has its own lambda; a new alternative in the resolution without one here would
  // not compile.
  return std::visit(vok_core::Overloaded{
                        [](project::person_resolutions::Committed& c) -> Result<Value> {
                          Value out = Value::object();
                          out["status"] = "committed";
                          out["receipt"] = VOK_TRY(vok_core::json::to_value(c.receipt));
                          return out;
                        },
                        [&](project::person_resolutions::Revoked) -> Result<Value> {
                          // The ids come from the command the page sent, as this outcome is used
                          // only for its type.
                          Value out = Value::object();
                          out["status"] = "abandoned";
                          out["command_id"] = command_id;
                          out["document_id"] = document_id;
                          return out;
                        },
                        [](project::person_resolutions::Unrecorded) -> Result<Value> {
                          // An error and not a status, so the page never takes an unproven
                          // cancellation for an abandoned change.
                          return vok_design::fail("Cancellation could not be verified");
                        },
                    },
                    *resolved);
}

// Uses engine_check and not full_check, so a recorded reason for being unavailable does not by
// itself stop someone from settling an earlier change.
Result<Value> abandon_manual_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  // The params are read as the full command, not just its id. Params that cannot be read end the
  // call before the publication is opened.
  const model::Command command = VOK_TRY(record<model::Command>(params));
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  return settled(designs->abandon(command), command.command_id, command.document_id);
}

// The same steps as abandon_manual_of, but the params are read as a HistoryCommand, which picks
// the other form of `abandon`. Both end in `settled`, so the page gets the same shapes of answer.
Result<Value> abandon_history_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                 const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const model::HistoryCommand command = VOK_TRY(record<model::HistoryCommand>(params));
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  return settled(designs->abandon(command), command.command_id, command.document_id);
}

}  // namespace

vok_host::Result<Value> abandon_manual(const ToolState& state,
                                       const vok_host::ProjectHandlerCtx& ctx,
                                       const Value& params) {
  // Turns the design error into the host's, keeping its message.
  return answered(abandon_manual_of(state, ctx, params));
}

vok_host::Result<Value> abandon_history(const ToolState& state,
                                        const vok_host::ProjectHandlerCtx& ctx,
                                        const Value& params) {
  return answered(abandon_history_of(state, ctx, params));
}

}  // namespace vok_design_host::calls
