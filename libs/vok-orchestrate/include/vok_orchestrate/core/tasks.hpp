// Tasks: the tasks of one core: copies of their records, their entries, queueing and
// changes saved in the save order, remembered decisions, stops, and what a task's thread,
// lane and mode are. Reached as `Inner::tasks()`; every operation takes the state mutex
// itself, for as long as it reads or changes the entries.
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

class Tasks {
 public:
  explicit Tasks(Inner& core) : core_(core) {}

  // Adds the task's runtime entry; an entry of that id already there is kept (false).
  bool add_task(record::TaskRecord task);
  std::optional<record::TaskRecord> task(std::string_view id) const;
  // Sorted by (created_ms, id) and (created_ms, name).
  std::vector<record::TaskRecord> all() const;
  // Records that the open task waits (pending, queued, waiting, suspended) and why, and
  // announces it; the same state and reason again changes nothing. A task that is final, or
  // missing, is left alone.
  void queued(std::string_view task, record::TaskState state, std::string reason);
  // Applies `change` to the live record, saves the copy and answers it; none for a missing
  // task.
  std::optional<record::TaskRecord> update_task(
      std::string_view task, const std::function<void(record::TaskRecord&)>& change);
  // Remembers a person's decision on an approval of the task (one per call key, stamped with
  // the current attempt, not carried); a request that asks each time is never remembered.
  void decided(std::string_view task, const vok_runtime::approval::ApprovalRequest& request,
               vok_runtime::approval::ApprovalDecision decision);
  // Writes a copy taken at `version` unless a newer one is stored; see the header comment.
  Status save_task(const record::TaskRecord& task, std::uint64_t version);
  // Forgets the task while `fits` holds for its live record: its entry leaves the table, its
  // stored record is deleted (a failed deletion is logged and the entry stays gone) and its
  // trace is trimmed; no copy of it saved later writes it back. Answers whether it went.
  bool forget(std::string_view task, const std::function<bool(const record::TaskRecord&)>& fits);
  // Records why the open task must stop (the first request wins; Cancel overrides the others)
  // and fires its cancel token.
  void stop(std::string_view task, Stop why);
  // Stops the task, then its descendants (parents before children).
  void cancel_tree(std::string_view task, Stop why);
  // The first stop of a live task for a passed limit: announces it and fails the tree.
  void limit(std::string_view task, std::string text);
  std::optional<Stop> stop_reason(std::string_view task) const;
  // Why a cancelled turn ended: the recorded request, else Shutdown while the engine stops,
  // else Cancel.
  Stop stopped(std::string_view task) const;
  // A handle on the task's token (the same token, shared); for a missing task a token that is
  // cancelled already, as nothing is left to wait for. Its waits take `sync()`.
  vok_runtime::cancel::CancelToken cancel_token(std::string_view task) const;
  // The thread a task runs in (see `record_thread`); none for a missing task.
  std::optional<std::string> task_thread(std::string_view task) const;
  // The conversation a task's turn belongs to: its thread, else its owner's own conversation.
  std::optional<std::string> chat_of_turn(std::string_view task) const;
  // The lane a task's turns take the agent's execution lock under: "thread/{thread}" for a
  // thread of the agent other than its own conversation (work that is not tracked elsewhere),
  // else "default" (an unknown task included).
  std::string task_lane(std::string_view task) const;
  // Whether the task `child` is live and names `parent` as its parent.
  bool is_child(std::string_view parent, std::string_view child) const;
  // The open tasks whose question awaits an answer, oldest question first.
  std::vector<record::TaskRecord> questions() const;
  // The objective of the person's first request to `agent` in its conversation `chat` (a task
  // without a thread is in the agent's own conversation `session`), the earliest by creation
  // then id of those whose objective is not blank; none when there is none.
  std::optional<std::string> first_request(std::string_view agent,
                                           const std::optional<std::string>& session,
                                           std::string_view chat) const;

 private:
  Inner& core_;
};

// The final record of a task stopped before its turn started: failed for a passed limit
// ("budget exceeded: {limit}"), kept for the next start (queued) when nothing but the
// program's stop asked for it, else cancelled.
Final stopped_before_start(const Inner& core, std::string_view task);
// The mode a task's turn runs in: a person's own chat turn, a turn continuing one in the same
// chat and later work reporting to the chat it came from run in its chat's mode; everything
// else, and every agent on an external program, asks each time ("manual").
vok_core::ExecutionMode task_mode(const Inner& core, const record::TaskRecord& task,
                                  const record::AgentRecord& owner,
                                  vok_core::ExecutionMode session_mode);

// The role is a view of the core: a const core hands it out as it hands out its tables.
inline Tasks Inner::tasks() const {
  return Tasks(const_cast<Inner&>(*this));
}

}  // namespace vok_orchestrate::core
