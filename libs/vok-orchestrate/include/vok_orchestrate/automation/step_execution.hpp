// How far one step of an automation run has got (`StepExecution`): the revision step it
// executes, the execution project and conversation made for the step at admission, its phase
// (`StepPhase`), the task carrying its work when it went to a named agent (`receipt`), its
// approval question, and its output or error. A run holds one per step of its frozen revision,
// in step order; they are stored only as part of their run.
//
// Phases: "pending", "running", "waiting_approval", "completed", "failed", "cancelled" (the
// last three final). "interrupted" is a run's phase, never a step's.
//
// JSON: the eight keys always, in declared order, absent options as null; read with id,
// scope, conversation and phase required and the four options null or missing, unknown keys
// skipped; the array form holds exactly the eight values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/output.hpp"
#include "vok_orchestrate/automation/run_question.hpp"

namespace vok_orchestrate::automation {

enum class StepPhase : std::uint8_t {
  pending,
  running,
  waiting_approval,
  completed,
  failed,
  cancelled
};
VOK_JSON_CODEC(StepPhase);

struct StepExecution {
  std::string id{};            // the revision step's id
  std::string scope{};         // the step's execution project
  std::string conversation{};  // the step's execution conversation
  StepPhase phase = StepPhase::pending;
  std::optional<std::string> receipt{};  // the "orch_task" carrying the step's work
  std::optional<Output> output{};
  std::optional<RunQuestion> question{};
  std::optional<std::string> error{};

  friend bool operator==(const StepExecution&, const StepExecution&) = default;
};
VOK_JSON_CODEC(StepExecution);

}  // namespace vok_orchestrate::automation
