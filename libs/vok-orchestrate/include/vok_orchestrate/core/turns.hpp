// Turns: a task turn's side of one core: questions answered, the turn's bookkeeping
// (events, outputs, late inputs), the reads of its recorded calls and its profile. Reached as
// `Inner::turns()`.
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

class Turns {
 public:
  explicit Turns(Inner& core) : core_(core) {}

  const std::shared_ptr<vok_runtime::approval::ApprovalGate>& approval_gate() const;
  // How a task's turn runs unless its task or agent says otherwise (the facade's settings).
  const TurnLimits& limits() const;
  // Answers the task's open question, named by its id: an answer meant for a question that
  // has been replaced since is refused ("that approval is no longer pending"). A turn that
  // waits for it gets it; with none, the gate remembers it, the record keeps it and is saved,
  // it is announced, and only then is the task's driver woken, so that nothing of its next
  // attempt comes before the answer. Never waits.
  Status answer_question(std::string_view task, std::string_view question,
                         vok_runtime::approval::ApprovalDecision decision);
  // Records one event of the agent's turn on the task: usage, tool calls, the agent's current
  // step and context, the budget (a passed limit stops the task after the event is announced).
  void on_agent_event(std::string_view task, std::string_view agent,
                      const vok_runtime::events::HarnessEvent& event);
  // What a turn's events left to log: their announcements in order and whether the task's
  // newest copy is to be saved with them. Events that come at once after another (a step's
  // start, a model call's usage, a tool's result) wait here for the next one that precedes a
  // wait (a model call, a tool run, a person), so a step is logged and saved in few commits.
  struct HeldEvents {
    std::string task;
    std::vector<event::EventKind> events;
    bool save = false;
  };
  // The same, holding the event (and the save it needs) back in `held` while it is one that
  // comes at once after another; anything else logs what is held and it in one commit.
  void on_agent_event(std::string_view task, std::string_view agent,
                      const vok_runtime::events::HarnessEvent& event, HeldEvents& held);
  // Logs and announces what is held, saving the task's newest copy in the same commit, in the
  // save order. A batch with no copy to save (none asked, or the task gone) does not take the
  // save order: its events never wait for another task's save.
  void log_held(HeldEvents& held);
  // Adds to the task's outputs the artifacts its recorded calls produced (pre-change copies
  // and those listed already left out), and announces each.
  void collect_outputs(std::string_view task, std::string_view agent, std::string_view project);
  // The turn is over: the task's steering queue is taken away and what it still held becomes
  // mail of the agent (from "?", in the given thread), within the inbox's bounds.
  void keep_late_inputs(std::string_view task, std::string_view agent,
                        const vok_runtime::steer::Steering& steering,
                        const std::optional<std::string>& thread);
  // The project's invocations since the task started that no other task of its agent
  // recorded as its own call, oldest first; empty for a task that is not there or never
  // started, and when the store cannot list them.
  std::vector<vok_core::Invocation> done_before(std::string_view task,
                                                std::string_view project) const;
  // Whether something came before `action` in the task's turn: another call of it that did
  // not fail, or any call but "role.set" and "groups.set". True for an unknown task.
  bool read_before(std::string_view task, std::string_view action) const;
  // The profile of the agent's turn, with its contacts and the mode text.
  vok_runtime::profile::AgentProfile agent_profile(
      const record::AgentRecord& agent,
      const std::vector<std::pair<std::string, std::string>>& contacts,
      const std::optional<std::string>& mode) const;

 private:
  Inner& core_;
};

inline const std::shared_ptr<vok_runtime::approval::ApprovalGate>& Turns::approval_gate() const {
  return core_.gate_;
}

inline const TurnLimits& Turns::limits() const {
  return core_.turns_;
}

// The role is a view of the core: a const core hands it out as it hands out its tables.
inline Turns Inner::turns() const {
  return Turns(const_cast<Inner&>(*this));
}

}  // namespace vok_orchestrate::core
