// What the run guard (runs/run_guard.hpp) keeps of an automation run's tool calls:
//   `Effect` (store kind "automation_effect", record id = `authority::identity` of the run and
//            the invocation): one guarded call, reserved against its quotas before it runs
//            and followed to a settled phase;
//   `MetaCalls` (store kind "automation_meta_calls", record id = the run id): how many of the
//            turn loop's own reads ("list_actions", "get_evidence", "search_evidence",
//            "load_action") the run's guards admitted; no record means none.
// Both live in the orchestrator's project scope and are never deleted.
//
// `EffectPhase`, in this order (prepared and running are the open ones): "prepared" (reserved,
// not started), "running", "confirmed" (finished, result accepted), "uncertain" (its outside
// effect is unknown), "abandoned" (released before it started: it counts for nothing but the
// ceiling of kMaxRunEffects records a run).
//
// Quotas: every reserved effect holds two `QuotaReservation`s, in this order: its allowed
// action's quota (`authority::action_quota_key`, the window of the action's `Quota`), then the
// store-wide account quota kAllCallsQuota (one window a clock hour, kAllCallsLimit units,
// shared by every run of the store, reserved calls and admitted internal reads alike). A
// window starts at window_ms × ⌊now ÷ window_ms⌋; a reservation stays valid while the time
// falls in the same window and the store's counter of (key, start) is above zero. The action
// key names neither the run nor the automation: runs whose grants allow the same action with
// the same window length share one window, each limited by its own quota's count.
//
// Identities and digests (BLAKE3, 64 lower-case hex digits):
//   identity  "ae-" + hash of the text "{run}/{invocation}" (67 characters);
//   digest    hash of the compact JSON [action, input, risk]: the input's members in their
//             stored order, so inputs differing only in member order differ;
//   quota key "automation:" + hash of the compact JSON ["v1", action, window_ms].
//
// JSON: every field always written, in declared order; read by key (every field required,
// unknown keys skipped, a key twice refused, a phase outside the five an unknown variant) or
// as the array of the values in declared order ("struct Effect", "struct QuotaReservation",
// "struct MetaCalls" in the length errors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

inline constexpr std::string_view kEffectKind = "automation_effect";
inline constexpr std::string_view kMetaCallsKind = "automation_meta_calls";
inline constexpr std::string_view kAllCallsQuota = "automation:all-calls";
inline constexpr std::uint64_t kAllCallsWindowMs = 3600000;
inline constexpr std::uint32_t kAllCallsLimit = 1000;
// Effect records of one run, of any phase, after which it reserves nothing more.
inline constexpr std::size_t kMaxRunEffects = 1000;

enum class EffectPhase : std::uint8_t { prepared, running, confirmed, uncertain, abandoned };
VOK_JSON_CODEC(EffectPhase);

struct QuotaReservation {
  std::string key{};
  std::uint64_t start = 0;
  std::uint64_t window_ms = 0;
  friend bool operator==(const QuotaReservation&, const QuotaReservation&) = default;
};
VOK_JSON_CODEC(QuotaReservation);

struct Effect {
  std::string run{};
  std::string invocation{};
  std::string project{};  // the execution scope the engine gave with the call
  std::string action{};
  std::string digest{};  // `authority::digest` of the call when reserved
  vok_core::RiskTier risk = vok_core::RiskTier::Read;
  EffectPhase phase = EffectPhase::prepared;
  std::uint64_t at_ms = 0;  // when reserved; never changed
  std::vector<QuotaReservation> quotas{};
  friend bool operator==(const Effect&, const Effect&) = default;
};
VOK_JSON_CODEC(Effect);

struct MetaCalls {
  std::uint64_t calls = 0;
  friend bool operator==(const MetaCalls&, const MetaCalls&) = default;
};
VOK_JSON_CODEC(MetaCalls);

namespace authority {

// "ae-" + hash("{run}/{invocation}").
std::string identity(std::string_view run, std::string_view invocation);
// The call digest of `invocation` (its action, input and risk); a JSON error for an input
// that cannot be written.
Result<std::string> digest(const vok_core::Invocation& invocation);
Result<std::string> digest(std::string_view action, const vok_core::json::Value& input,
                           vok_core::RiskTier risk);
// "automation:" + hash(["v1", action, window_ms]).
std::string action_quota_key(std::string_view action, std::uint64_t window_ms);
// window_ms × ⌊now_ms ÷ window_ms⌋ (`window_ms` above zero).
std::uint64_t window_start(std::uint64_t now_ms, std::uint64_t window_ms);

// The run's admitted internal reads: 0 without a record; a record that does not read is the
// JSON error.
Result<std::uint64_t> meta_calls(vok_store::records::RecordTransaction& tx, std::string_view run);
// Writes the run's counter.
Status put_meta_calls(vok_store::records::RecordTransaction& tx, std::string_view run,
                      std::uint64_t calls);
// Every effect record of the run, in id order.
Result<std::vector<Effect>> run_effects(vok_store::records::RecordTransaction& tx,
                                        std::string_view run);
// The effect stored under `id`; none when there is none.
Result<std::optional<Effect>> read_effect(vok_store::records::RecordTransaction& tx,
                                          std::string_view id);
// Puts `effect` whole under its identity.
Status put_effect(vok_store::records::RecordTransaction& tx, const Effect& effect);

// The refusal of every check of the guard: `NotAllowed` with `message`, shown as the text alone.
OrchError deny(std::string message);

}  // namespace authority

}  // namespace vok_orchestrate::automation
