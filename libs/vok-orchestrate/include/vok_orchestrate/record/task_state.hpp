// TaskState: where one orchestrated task stands. Eight values in a fixed order, which the
// system tests by position: those before `done` are unfinished, those before `suspended` are
// active work of their agent.
//
//   pending    created; a task of its `after` list has not finished yet
//   queued     ready to start; also where a retried task returns
//   running    being worked on
//   waiting    held until something arrives (its record's `waiting_on` says what)
//   suspended  held; unfinished, but not active work of its agent
//   done, failed, cancelled    finished
//
// JSON: the word as a string ("waiting"). Reading also takes an object whose single member is
// a word holding null ({"done":null}); any other word fails listing the eight in order.
#pragma once

#include <cstdint>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::record {

enum class TaskState : std::uint8_t {
  Pending,
  Queued,
  Running,
  Waiting,
  Suspended,
  Done,
  Failed,
  Cancelled
};

// The state's word ("pending" … "cancelled"); constant text.
std::string_view as_str(TaskState state);
// The capitalised name ("Pending" … "Cancelled").
std::string_view debug_name(TaskState state);

// pending, queued, running, waiting, suspended.
constexpr bool is_unfinished(TaskState s) {
  return s < TaskState::Done;
}
// done, failed, cancelled.
constexpr bool is_finished(TaskState s) {
  return s >= TaskState::Done;
}
// pending, queued, running, waiting: work that keeps its agent busy.
constexpr bool is_active(TaskState s) {
  return s < TaskState::Suspended;
}

VOK_JSON_CODEC(TaskState);

}  // namespace vok_orchestrate::record
