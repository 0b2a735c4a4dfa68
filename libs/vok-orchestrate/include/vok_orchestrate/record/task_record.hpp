// TaskRecord: the stored state of one orchestrated task (store kind "orch_task", id = the
// task's id, scope = its project). The orchestrator keeps it in memory beside the task's
// runtime state and writes the whole record again after every change.
//
// JSON: one object of 54 keys in declaration order. Always written (unset optionals as
// null): id, project, owner, objective, context, origin, parent … pid, reported. Left out when
// unset, false or empty: handoff_key … thread, person, group_turn, images, pid_start …
// work, question, decisions (see the field comments).
//
// Reading: required keys, tested in this order: id, project, owner, objective, origin,
// state, created_ms. Absent keys take the values of `TaskRecord{}`; two differ from a new
// record's: `max_attempts` reads as 1 and `reported` as true (a record without the key was
// written before results were posted). Arrays by position ("struct TaskRecord with 54
// elements").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/rules/rule_set.hpp"
#include "vok_core/time/now.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/question.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/record/usage.hpp"
#include "vok_orchestrate/spec/budget.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"

namespace vok_orchestrate::record {

// The store kind of task records.
inline constexpr std::string_view kTaskKind = "orch_task";

struct TaskRecord {
  std::string id;                               // 1 required
  std::string project;                          // 2 required
  std::string owner;                            // 3 required: the agent that runs it
  std::optional<std::string> handoff_key;       // 4 when set: makes a creation happen once
  std::optional<std::string> submission;        // 5 when set: the admitting work submission
  std::optional<std::string> run;               // 6 when set: the automation run
  std::optional<std::string> execution_scope;   // 7 when set
  std::optional<std::string> execution_step;    // 8 when set
  std::optional<std::string> execution_owner;   // 9 when set: the holding instance's token
  std::optional<std::string> conversation;      // 10 when set
  std::optional<std::string> thread;            // 11 when set: the owner's thread
  std::string objective;                        // 12 required
  std::string context;                          // 13 always
  Origin origin;                                // 14 required
  bool person = false;                          // 15 when true
  bool group_turn = false;                      // 16 when true
  std::vector<TaskImage> images;                // 17 when not empty
  std::optional<std::string> parent;            // 18 always
  std::vector<std::string> children;            // 19 always; held against max_delegations
  std::vector<std::string> after;               // 20 always
  std::vector<ArtifactRef> inputs;              // 21 always
  TaskState state = TaskState::Queued;          // 22 required
  std::optional<std::string> waiting_on;        // 23 always
  std::uint32_t attempts = 0;                   // 24 always
  std::uint32_t max_attempts = 1;               // 25 always; absent reads 1
  spec::Budget budget;                          // 26 always
  Usage usage;                                  // 27 always
  std::optional<std::string> result;            // 28 always
  std::optional<std::string> error;             // 29 always
  std::vector<ArtifactRef> outputs;             // 30 always
  std::vector<ToolCallRecord> tool_calls;       // 31 always, the 50 most recent
  std::vector<vok_core::rules::RuleRef> rules;  // 32 always
  std::uint64_t rules_held_back = 0;            // 33 always ("usize")
  std::uint32_t brief_tokens = 0;               // 34 always
  std::string model;                            // 35 always
  std::uint64_t created_ms = 0;                 // 36 required
  std::optional<std::uint64_t> started_ms;      // 37 always
  std::optional<std::uint64_t> finished_ms;     // 38 always
  std::uint64_t run_ms = 0;                     // 39 always
  std::optional<std::uint32_t> pid;             // 40 always
  std::optional<std::uint64_t> pid_start;       // 41 when set
  std::optional<std::string> schedule;          // 42 when set
  std::optional<std::uint64_t> slot;            // 43 when set
  std::optional<std::uint64_t> retry_delay_ms;  // 44 when set
  std::optional<std::uint64_t> retry_at_ms;     // 45 when set
  std::optional<std::string> item;              // 46 when set
  std::optional<std::string> report_to;         // 47 when set
  bool reply = false;                           // 48 when true
  bool later = false;                           // 49 when true
  std::optional<std::string> continues;         // 50 when set
  std::optional<std::string> work;              // 51 when set
  bool reported = true;                         // 52 always; absent reads true
  std::optional<Question> question;             // 53 when set
  std::vector<Decision> decisions;              // 54 when not empty

  // The record of a newly admitted task: the task spec's objective, context, after, thread, item,
  // report_to, work, retry delay and flags; `budget` and `inputs` as given (the task spec's own
  // are not read); `queued` when `after` is empty, else `pending`; `max_attempts` the task spec's
  // when above 1, else 1; `reported` false; created now. The caller sets the links only it
  // knows and saves the record.
  static TaskRecord queued(std::string id, std::string project, std::string owner,
                           const spec::TaskSpec& spec, Origin origin, const spec::Budget& budget,
                           std::vector<ArtifactRef> inputs);

  // A turn of a chat with the person: started from outside, the person's message or a group
  // turn, tied to no run, schedule, conversation, submission or item, and no reply.
  bool is_chat_turn() const;
  // Such a turn of the person's own (not a group turn).
  bool own_chat_turn() const;

  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};
VOK_JSON_CODEC(TaskRecord);

// The wall clock in milliseconds since the Unix epoch; 0 before the epoch.
using vok_core::time::now_ms;

}  // namespace vok_orchestrate::record
