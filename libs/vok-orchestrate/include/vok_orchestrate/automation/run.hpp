// The stored record of one execution of a saved automation revision (`Run`, store kind
// "automation_run", record id = `id`): everything the execution needs to be resumed, guarded
// and shown without reading the automation again: the frozen revision, the frozen choices of
// the grant it runs under (selections, agents, action descriptors), what started it and with
// which inputs, its phase, one execution per step, the questions it asked, its output or
// error, and the process that drives it.
//
// `id` is the origin's run id and `input_digest` its input digest (run_origin.hpp), so a
// trigger that comes again finds its run, and one that asks for something else is told apart.
//
// JSON: the 22 keys always, in declared order, null for no activation, error or owner, maps in
// ascending byte order of their keys. Read: 18 keys required (`cancel_requested` included),
// `activation`, `error` and `owner` null or missing, `questions` missing as {} (null fails),
// unknown keys skipped, a key twice refused; the array form holds exactly 22 values. The store
// selects runs by `automation`, `origin.schedule`, `origin.endpoint`, `phase`, `created_ms`
// and `updated_ms`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/automation/output.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/run_origin.hpp"
#include "vok_orchestrate/automation/run_phase.hpp"
#include "vok_orchestrate/automation/run_question.hpp"
#include "vok_orchestrate/automation/selection.hpp"
#include "vok_orchestrate/automation/step_execution.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::schedule {
struct ScheduleRecord;
enum class ScheduleState : std::uint8_t;
}  // namespace vok_orchestrate::schedule

namespace vok_orchestrate::automation {

inline constexpr std::string_view kRunKind = "automation_run";
// The most questions one run keeps.
inline constexpr std::size_t kMaxRunQuestions = 1000;

struct Run {
  std::string id{};
  std::string project{};
  std::string automation{};
  Revision revision{};
  std::optional<std::string> activation{};  // none for a manual start
  Selections selections{};
  std::map<std::string, spec::AgentSpec> agents{};
  std::map<std::string, vok_core::ActionDescriptor> descriptors{};
  RunOrigin origin{};
  Inputs inputs{};
  std::string input_digest{};
  RunPhase phase = RunPhase::pending;
  std::string work{};
  std::string conversation{};
  std::vector<StepExecution> steps{};
  std::map<std::string, RunQuestion> questions{};
  Output output{};
  std::optional<std::string> error{};
  bool cancel_requested = false;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  std::optional<RunOwner> owner{};
  // No ==: action descriptors have none; compare runs by their JSON.
};
VOK_JSON_CODEC(Run);

// The stored run `id`: refused with "the automation execution is unavailable" when there is
// none.
Result<Run> load_run(vok_store::records::RecordTransaction& tx, std::string_view id);
// Stamps `updated_ms` with `now_ms` and puts the whole run.
Status save_run(vok_store::records::RecordTransaction& tx, Run& run, std::uint64_t now_ms);
// Inserts a new run (a run of that id already stored fails with the store's error).
Status insert_run(vok_store::records::RecordTransaction& tx, const Run& run);

// What an automation schedule shows, given its latest run (null when it has none).
schedule::ScheduleState schedule_state(const schedule::ScheduleRecord& schedule, const Run* last);

}  // namespace vok_orchestrate::automation
