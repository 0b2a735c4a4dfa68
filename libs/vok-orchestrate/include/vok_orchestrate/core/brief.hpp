// Brief: what the agent running a task is told at the start of every attempt. The agent never
// sees the conversation the task came from; the brief says which task this is and who asked,
// what to achieve, what the requester passed along, its inputs and the results of other
// tasks, its pictures, its board item, the messages sent to it, its limits and, after an
// interrupted attempt, what that attempt already did. Every bounded value goes through
// `clip`, so the brief's size follows the number of entries, not the size of any result.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/record/mail.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_orchestrate::core {

struct Brief {
  // The tasks whose results are inputs of this task.
  std::vector<std::reference_wrapper<const record::TaskRecord>> results;
  // The tasks this task delegated in its interrupted attempt.
  std::vector<std::reference_wrapper<const record::TaskRecord>> children;
  const record::TaskRecord& record;
  const std::vector<record::Mail>& messages;  // delivered to the task
  const std::vector<std::string>& done;       // one line per call the interrupted attempt made
  const board::WorkItem* item = nullptr;      // the task's board item, or null
  bool interrupted = false;                   // an earlier attempt was cut off by a stop

  // The brief's text, without white space at its end.
  std::string render() const;
};

}  // namespace vok_orchestrate::core
