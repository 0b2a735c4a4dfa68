// A chat turn's registration while it waits for a task; see chat_wait.hpp.
#include "vok_orchestrate/core/chat_wait.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/waits.hpp"

#include <utility>

namespace vok_orchestrate::core {

// Registers the wait at once; the destructor ends it. A non-empty `core_` marks that this object
// still has a registration to end.
ChatWait::ChatWait(Handle core, std::string task, std::string chat)
    : core_(std::move(core)), task_(std::move(task)), chat_(std::move(chat)) {
  core_->chats().add_chat_wait(task_, chat_);
}

ChatWait::ChatWait(ChatWait&& other) noexcept
    : core_(std::move(other.core_)),
      task_(std::move(other.task_)),
      chat_(std::move(other.chat_)),
      took_(other.took_) {
  // Empties the source, so its destructor finds nothing to release and the registration is ended
  // once, by the new owner.
  other.core_.reset();
}

ChatWait::~ChatWait() {
  release();
}

// Reports the task as taken by this chat and then ends the registration early. `took_` has to be
// set before `release`, which passes it on to `end_chat_wait`.
void ChatWait::took(const record::TaskRecord& task) {
  if (!core_) return;
  took_ = true;
  core_->chats().took(task, chat_);
  release();
}

void ChatWait::release() {
  if (!core_) return;
  // `core_` is cleared before the call, so a later `release`, such as the one in the destructor,
  // does nothing. The local handle is used for the call itself.
  Handle core = std::exchange(core_, nullptr);
  core->chats().end_chat_wait(task_, chat_, took_);
}

ChatWait chat_wait(Handle core, std::string task, std::string chat) {
  return ChatWait(std::move(core), std::move(task), std::move(chat));
}

// With no chat this is a plain wait. With one, the registration is made before the waiting starts
// and lasts until this function returns or the task is taken.
Result<std::optional<record::TaskRecord>> wait_in(const Handle& core, std::string_view task,
                                                  std::optional<std::string> chat,
                                                  const vok_os::sync::CancelToken& cancel) {
  if (!chat) return core->waits().wait_record(task, cancel);
  ChatWait registered = chat_wait(core, std::string(task), *std::move(chat));
  auto got = core->waits().wait_record(task, cancel);
  if (got && *got) registered.took(**got);
  return got;  // any other way out releases the registration unused
}

}  // namespace vok_orchestrate::core
