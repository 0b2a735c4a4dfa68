// A chat turn's registration while it waits for a task itself: for as long as it lives, the
// task's result is not posted into that chat. `took` says the turn received the final record
// (a result meant for that chat is marked reported, never posted); a registration dropped
// without it hands a task that ended meanwhile to the report back, and a task still open
// reports by itself when it ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::core {

class ChatWait {
 public:
  ChatWait(Handle core, std::string task, std::string chat);
  ChatWait(ChatWait&& other) noexcept;
  ChatWait& operator=(ChatWait&&) = delete;
  ChatWait(const ChatWait&) = delete;
  ChatWait& operator=(const ChatWait&) = delete;
  ~ChatWait();

  // The waiting turn received `task`'s final record; the registration ends.
  void took(const record::TaskRecord& task);

 private:
  void release();

  Handle core_;  // empty once released or moved from
  std::string task_;
  std::string chat_;
  bool took_ = false;
};

// Registers a wait of `chat` for `task`.
ChatWait chat_wait(Handle core, std::string task, std::string chat);

// Waits for the task's final record, as `Waits::wait_record` does (none: cancelled). With a
// chat, the wait is registered for its whole length: a result the wait received is marked
// reported, and a wait that ends without it hands a task that ended meanwhile to the report
// back.
Result<std::optional<record::TaskRecord>> wait_in(const Handle& core, std::string_view task,
                                                  std::optional<std::string> chat,
                                                  const vok_os::sync::CancelToken& cancel);

}  // namespace vok_orchestrate::core
