// The frozen grant of one revision of an automation (`Activation`): the agents, step models and
// action descriptors its runs may use, where the grant stands (`ActivationPhase`: "prepared",
// "active", "revoked"), and its stored form (`PreparedActivation`, store kind
// "automation_activation", record id = the activation's `id`): the activation and each agent's
// `AgentSpec` as it was read when the choices were made (`observed`).
//
// Admission reads it to freeze a run. This is its stored form so far: the webhook connection a
// webhook automation freezes with its grant comes with the webhook endpoints.
//
// JSON: Activation {id, automation, revision, digest, selections, agents, descriptors, phase,
// created_ms}, every key always, in declared order, all required, unknown keys skipped;
// PreparedActivation {value, observed}. Maps are objects in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/action.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/selection.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

inline constexpr std::string_view kActivationKind = "automation_activation";

enum class ActivationPhase : std::uint8_t { prepared, active, revoked };
VOK_JSON_CODEC(ActivationPhase);

struct Activation {
  std::string id{};  // "ag-" and the 32 hex digits of a random UUID
  std::string automation{};
  std::uint64_t revision = 0;
  std::string digest{};
  Selections selections{};
  std::map<std::string, spec::AgentSpec> agents{};
  std::map<std::string, vok_core::ActionDescriptor> descriptors{};
  ActivationPhase phase = ActivationPhase::prepared;
  std::uint64_t created_ms = 0;

  // "v2:" and the BLAKE3 hex of the compact JSON array [revision digest, selections, agents,
  // descriptors, webhook snapshot (null: no activation has one yet)]: what binds the grant to
  // its revision and to everything it freezes. Its id, automation, revision number, phase and
  // time do not enter, so two preparations of one revision with the same choices agree.
  Result<std::string> computed_digest(std::string_view revision_digest) const;
};
VOK_JSON_CODEC(Activation);

struct PreparedActivation {
  Activation value{};
  std::map<std::string, spec::AgentSpec> observed{};
};
VOK_JSON_CODEC(PreparedActivation);

// The stored activation `id`; none when there is none.
Result<std::optional<PreparedActivation>> read_activation(vok_store::records::RecordTransaction& tx,
                                                          std::string_view id);
// Puts the activation whole under its id.
Status put_activation(vok_store::records::RecordTransaction& tx,
                      const PreparedActivation& activation);

}  // namespace vok_orchestrate::automation
