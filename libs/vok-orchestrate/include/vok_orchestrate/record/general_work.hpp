// The records of General work: a turn of the default chat agent in a conversation bound to a
// work item, followed from its admission to its retained result.
//
// - `GeneralSlot` (store kind "orch_work_general_turn", id `slot_id(conversation, turn)`):
//   one reserved turn index of one conversation, naming the admitted receipt and the program
//   that currently claims the turn (`GeneralOwner`), if any. JSON {"receipt":…,"owner":…|null}.
// - `GeneralOwner`: the claim of one running program, {"token":…,"pid":…,"pid_start":…|null}.
//   Its liveness is always `vok_runtime::process::writer_alive(pid, pid_start)`; the token is
//   compared only where a caller must be the owner itself.
// - `GeneralWorkState`: the eight states of a General turn, written as their words. Derived on
//   every read, never stored except inside a result.
// - `GeneralWorkResult` (store kind "orch_work_general_result", id the receipt id): the retained
//   outcome of one finished turn, inserted once and never replaced. JSON keys receipt,
//   conversation, turn, state, answer, error, outputs, at_ms; `outputs` is required.
//
// Every key is always written (an absent value as null). Reading: keys in any order, unknown
// keys skipped, a repeated or missing required key refused; the array form holds the values in
// writing order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/record/tool_call.hpp"

namespace vok_orchestrate::general {

inline constexpr std::string_view kSlotKind = "orch_work_general_turn";
inline constexpr std::string_view kResultKind = "orch_work_general_result";

struct GeneralOwner {
  std::string token;  // the claiming orchestrator's instance token
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> pid_start;  // microseconds since the epoch, when readable

  // This process as claimant under `token`: its pid and its own start time.
  static GeneralOwner self(std::string token);
  // Whether the claiming process still runs (`writer_alive`).
  bool alive() const;

  friend bool operator==(const GeneralOwner&, const GeneralOwner&) = default;
};
VOK_JSON_CODEC(GeneralOwner);

struct GeneralSlot {
  std::string receipt;
  std::optional<GeneralOwner> owner;

  // Whether the slot names an owner whose process still runs.
  bool owned() const { return owner && owner->alive(); }

  friend bool operator==(const GeneralSlot&, const GeneralSlot&) = default;
};
VOK_JSON_CODEC(GeneralSlot);

// The id of the slot of turn `turn` of `conversation`: "{conversation}/{turn}".
std::string slot_id(std::string_view conversation, std::uint64_t turn);

enum class GeneralWorkState : std::uint8_t {
  Pending,
  Starting,
  Running,
  Completed,
  Failed,
  Cancelled,
  Interrupted,
  Deleted
};
VOK_JSON_CODEC(GeneralWorkState);

// "pending", "starting", … "deleted".
std::string_view as_str(GeneralWorkState state);
// Whether a turn in `state` is over: completed, failed, cancelled or interrupted.
bool is_final(GeneralWorkState state);

struct GeneralWorkResult {
  std::string receipt;
  std::string conversation;
  std::uint32_t turn = 0;
  GeneralWorkState state = GeneralWorkState::Completed;
  std::optional<std::string> answer;
  std::optional<std::string> error;
  std::vector<record::ArtifactRef> outputs;
  std::optional<std::uint64_t> at_ms;

  friend bool operator==(const GeneralWorkResult&, const GeneralWorkResult&) = default;
};
VOK_JSON_CODEC(GeneralWorkResult);

}  // namespace vok_orchestrate::general
