// Chats: an agent's conversations in one core: threads started and messaged, mail
// sent, chat waits, the chat's continuation, lanes of threads closed, report back, and the
// per-agent services. Reached as `Inner::chats()`.
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

class Chats {
 public:
  explicit Chats(Inner& core) : core_(core) {}

  // Registers a chat turn that waits for `task` in `conversation`: while registered, nothing
  // is posted there for it.
  void add_chat_wait(std::string task, std::string conversation);
  // Ends one registration; unless the turn `took` the result, a final task is reported.
  void end_chat_wait(const std::string& task, const std::string& conversation, bool took);
  // The waiting turn received the task's record: a result it took is never posted.
  void took(const record::TaskRecord& task, std::string_view conversation);
  // Continues the agent's chat in `thread` (none: its default conversation) once every
  // colleague a request of the person handed work to has ended: one new task of the agent,
  // with the colleagues' result mails in its inbox, at most three per request. Quiet when
  // there is nothing to continue; a failure to make or start the task is logged.
  void continue_chat(std::string_view agent, std::optional<std::string> thread);
  // Closes the model lane of the agent's thread, if open, and has every per-agent service
  // let go of what it holds for it.
  void close_thread_models(std::string_view agent, std::string_view thread);
  // Posts a finished task's outcome into the chat it reports to, once.
  void report_back(record::TaskRecord task);
  // The same for the live task `task` (a task that finished before a restart).
  void report_late(std::string_view task);
  // Delivers a message into a turn the recipient runs, or keeps it in its inbox (bounded);
  // stores it, adds its edge and announces it. Answers whether it went into a turn.
  Result<bool> send_with_context(Letter letter);
  // Every per-agent service lets go of what it holds for `owner`.
  void release_owner(std::string_view owner) const;
  // The per-agent services, in the facade's order (web, browsers, computers).
  const std::vector<std::shared_ptr<PerAgent>>& per_agent() const;
  // A new conversation of the agent, in its own project: the new thread's id. Refused for
  // an unknown or terminated agent and for one on an external program.
  Result<std::string> start_thread(std::string_view agent);
  // A message to the agent, into one of its threads or its main conversation: whether it
  // went into a running turn (else it waits in the agent's inbox). Refused while another
  // live runtime holds the agent's work, and for a thread that is not the agent's.
  Result<bool> message_thread(std::string from, std::string agent,
                              std::optional<std::string> thread, std::string text,
                              std::string context);

 private:
  Inner& core_;
};

inline const std::vector<std::shared_ptr<PerAgent>>& Chats::per_agent() const {
  return core_.per_agent_;
}

// The role is a view of the core: a const core hands it out as it hands out its tables.
inline Chats Inner::chats() const {
  return Chats(const_cast<Inner&>(*this));
}

}  // namespace vok_orchestrate::core
