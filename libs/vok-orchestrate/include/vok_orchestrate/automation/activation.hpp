// The frozen grant of one revision of an automation (`Activation`): the agents, step models and
// action descriptors its runs may use, for a webhook automation the connection verified when
// the grant was made (`WebhookSnapshot`), where the grant stands (`ActivationPhase`:
// "prepared", "active", "revoked"; revoked is final), and its stored form
// (`PreparedActivation`, store kind "automation_activation", record id = the activation's
// `id`): the activation and each agent's `AgentSpec` as it was read when the choices were made
// (`observed`).
//
// Preparation stores it "prepared"; activation puts exactly that record in force and
// revocation withdraws it (roles/automations_activation.hpp); admission and the run guard read
// it to freeze and to check a run.
//
// JSON: Activation {webhook, id, automation, revision, digest, selections, agents,
// descriptors, phase, created_ms}, every key always, in declared order, `webhook` null when
// absent; read with every key but `webhook` required (`webhook` missing or null: none),
// unknown keys skipped, a repeated key refused, or as the array of the ten values.
// WebhookSnapshot {endpoint, connection, account, url, max_per_hour}, all five required.
// PreparedActivation {value, observed}, both required, or the array of the two. Maps are
// objects in ascending byte order of their keys.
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

// The webhook connection a grant freezes: the endpoint, its draft connection's id, the account
// it belongs to, its address and hourly limit. What a probe changes (availability, the time
// of the check) is left out, so checking the connection again keeps the digest.
struct WebhookSnapshot {
  std::string endpoint{};
  std::string connection{};
  std::string account{};
  std::string url{};
  std::uint32_t max_per_hour = 0;

  friend bool operator==(const WebhookSnapshot&, const WebhookSnapshot&) = default;
};
VOK_JSON_CODEC(WebhookSnapshot);

struct Activation {
  std::optional<WebhookSnapshot> webhook{};  // a webhook automation's, once prepared
  std::string id{};                          // "ag-" and the 32 hex digits of a random UUID
  std::string automation{};
  std::uint64_t revision = 0;
  std::string digest{};
  Selections selections{};
  std::map<std::string, spec::AgentSpec> agents{};
  std::map<std::string, vok_core::ActionDescriptor> descriptors{};
  ActivationPhase phase = ActivationPhase::prepared;
  std::uint64_t created_ms = 0;

  // "v2:" and the BLAKE3 hex of the compact JSON array [revision digest, selections, agents,
  // descriptors, webhook snapshot or null]: what binds the grant to its revision and to
  // everything it freezes. Its id, automation, revision number, phase and time do not enter,
  // so two preparations of one revision with the same choices agree and a phase change keeps
  // it; maps enter in key order, whatever order they were built in.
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
