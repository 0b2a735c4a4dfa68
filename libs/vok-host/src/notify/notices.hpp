// The notices, internal to the component: what waits for the person and how it is told.
// It keeps the notifier (Web Push to the devices that subscribed, notifier.hpp) and the
// attention forwarder, which turns every orchestrator's events into "sessions",
// "approval_closed", "attention" and copies of "orch" for the chats that watch a project's
// orchestration stream, and asks the notifier for a pass when the person may be needed.
//
// The registry of open conversations makes it at open; handlers reach it through their
// Context (`x.notices()`). The forwarder and the notifier's passes hold it weakly and end
// when the stop token fires or it goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notice.hpp"
#include "notifier.hpp"
#include "vok_host/error.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/resources.hpp"
#include "vok_host/setup.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_protocol/native_push.hpp"

namespace vok_host {

class Approvals;  // approvals.hpp

class Notices final : public std::enable_shared_from_this<Notices> {
 public:
  struct Parts {
    vok_sdk::EngineHandle engine;
    std::shared_ptr<Feed> feed;
    std::shared_ptr<Approvals> approvals;
    // The application's orchestrators, listed and followed (the set's opener is not used).
    vok_interact::interaction::OrchestratorSet orchestrators;
    vok_interact::interaction::SharedLabelers labelers;  // the wording of questions
    std::shared_ptr<ResourceSubscribers> subscribers;    // who watches orchestration streams
    // Every event, for the group conversations ("group" changes, "posted" messages).
    std::function<void(const vok_orchestrate::OrchEvent&)> groups;
    // The held chats' questions (copies), which are notices as the chats' own are; none
    // without it.
    std::function<std::vector<Value>()> held_questions;
  };
  // The notices over `parts`; the notifier keeps its key in the setup's secret store, sends
  // as its push settings say and checks the device tokens of its token file.
  static std::shared_ptr<Notices> create(Parts parts, const HostSetup& setup);
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // Starts the attention forwarder; it ends when `stop` fires, the application's channel
  // closes (at once without orchestrators) or the notices go.
  void start(const CancelToken& stop);
  notify::Notifier& notifier() { return *notifier_; }
  // Asks the notifier for a pass over the notices soon.
  void soon();
  // What waits for the person, for notifications: the attention items, then the questions of
  // chats that no agent raised, this computer's and then the held chats'.
  std::vector<Notice> list() const;
  // The orchestrators' waiting questions not shown yet among `have` (the open approvals), as
  // approval rows.
  Value kept_questions(const Value& have) const;
  // What a phone's native notification stands for now (push/native_port.cpp): "current" while
  // its notice is open, "chat" while only its chat is left, else "resolved".
  Result<vok_protocol::NativePushResolution> native_resolution(std::string_view owner,
                                                               std::string_view attention_id) const;
  // Marks the chat `session` seen (its results and failures leave the attention list) and tells
  // the page to look at the list again.
  void seen(std::string_view session);
  // {"id","name"} of the project whose orchestrator knows the task; null otherwise.
  Value task_project(const std::optional<std::string>& task) const;

 private:
  explicit Notices(Parts parts) : parts_(std::move(parts)) {}
  void forward(const vok_orchestrate::OrchEvent& event);
  // {"id", "name"} of a project as the questions and approvals of its tasks name it.
  Value project_object(const std::string& id) const;

  Parts parts_;
  std::unique_ptr<notify::Notifier> notifier_;
};

}  // namespace vok_host
