// TaskSpec: what one task is asked to do: its objective, the text and artifacts that go with
// it, the tasks it waits for, its limits and retry policy, its rule bindings, where it belongs
// (work-board item, admitted work, conversation thread) and how its answer travels back.
// Callers that build one from outside input check lengths and blank objectives; the record
// checks nothing else.
//
// Its compact JSON text is part of stored digests (work admission's idempotency digest), so
// the bytes are a format. Keys in this order:
//
//   objective, context, artifacts, after    always
//   budget, max_attempts                    always, null when absent
//   retry_delay_ms                          only when present
//   rules                                   always
//   item, report_to, work, thread           only when present (an empty text is written)
//   reply, group_turn, person               only when true
//   images                                  only when not empty
//
// `later` takes no part in JSON: a TaskSpec read from JSON has it false. `TaskSpec("a")` is
// written in 101 bytes:
//   {"objective":"a","context":"","artifacts":[],"after":[],"budget":null,
//    "max_attempts":null,"rules":[]}
// Reading takes an object (only `objective` required) or an array by position (16 elements
// at most; an empty array fails with "invalid length 0, expected struct TaskSpec with 16
// elements").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/rules/binding.hpp"
#include "vok_orchestrate/spec/budget.hpp"

namespace vok_orchestrate::spec {

struct TaskSpec {
  std::string objective;
  std::string context;
  // Artifact references (an id, an id prefix or a name each), resolved by the orchestrator.
  std::vector<std::string> artifacts;
  // Ids of the tasks that must end before this one starts.
  std::vector<std::string> after;
  std::optional<Budget> budget;
  // The task record takes it raised to at least 1; absent means 1.
  std::optional<std::uint32_t> max_attempts;
  // Base wait before a failed attempt runs again; absent: the orchestrator's own back-off.
  std::optional<std::uint64_t> retry_delay_ms;
  std::vector<vok_core::rules::RuleBinding> rules;
  std::optional<std::string> item;
  std::optional<std::string> report_to;
  std::optional<std::string> work;
  std::optional<std::string> thread;
  bool reply = false;
  // Set with `reply` by the hand-off that answers a chat turn later; never in JSON.
  bool later = false;
  bool group_turn = false;
  bool person = false;
  // Picture paths of a person's own message, admitted when the task is created.
  std::vector<std::string> images;

  TaskSpec() = default;
  explicit TaskSpec(std::string task_objective) : objective(std::move(task_objective)) {}

  TaskSpec with_context(std::string_view text) &&;
  TaskSpec with_artifacts(std::vector<std::string> list) &&;
  TaskSpec with_item(std::string_view text) &&;
  TaskSpec with_report_to(std::string_view text) &&;
  TaskSpec with_work(std::string_view text) &&;
  TaskSpec with_thread(std::string_view text) &&;

  friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};
VOK_JSON_CODEC(TaskSpec);

}  // namespace vok_orchestrate::spec
