// Conversations: the host's registry of open conversations, internal to the component. The
// host (host.hpp) keeps the router and the served slots (served.hpp) and hands each method's
// handler a Context (context.hpp) over this registry, the feed and the engine. The parts that are
// not the registry's own keep their state in classes of their own, which the registry makes at open
// and handlers reach through the Context: the window's picture (picture.hpp) and the
// orchestrator it follows (following.hpp), the open approvals (approvals.hpp), the resource
// family (resource/family.hpp), the notices (notify/notices.hpp) and the views
// (window_views.hpp). The host's stop (stop.hpp) works over a Context.
//
// It keeps the window's conversations (`Conv`): the current one, those sent to the background
// while their turn runs and those opened by session id. A message becomes a chat turn
// (`turns().start_with`) that runs on a thread of its own, streams its text and events into the
// feed, asks approvals through its conversation's channel approver (the approval forwarder
// turns each into an "approval" feed event and keeps it open until it is answered, dropped or
// abandoned) and ends with exactly one "turn_finished".
//
// Lock order, for the whole host: the send lock (asynchronous), then one conversation's
// interaction lock (asynchronous; a running turn holds it for its whole run), then a
// conversation's moment lock (its turn's start and noted end, and the readers of one moment:
// conv.hpp), then short plain locks that are never held across a wait and never two at once:
// a conversation's running slot, focus and about record, the current conversation, the
// background list, the open chats, the snapshot, the pending approvals. The feed's lock is
// taken last, and never while the pending-approvals lock is held. Whoever removes a pending
// approval from the table closes it ("approval_closed"), so each approval is closed exactly once.
//
// Threads: calls run on their caller's thread and stop at their next wait when the caller's
// token fires. Each turn runs on a thread of its own (its supervisor catches what the turn
// throws and ends the turn in its place); each conversation has an approval forwarder thread
// and each open approval an answer thread. Forwarders hold the registry weakly; a running
// turn holds it strongly. Releasing the last handle stops the forwarders.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "context.hpp"
#include "following.hpp"
#include "host_threads.hpp"
#include "picture.hpp"
#include "turn_jobs.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/conv.hpp"
#include "vok_host/error.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_host {

namespace client {
class Api;
}  // namespace client
class GroupDesk;
namespace dictation {
class Desk;
}  // namespace dictation

using vok_interact::interaction::Attachments;
using vok_runtime::approval::ApprovalDecision;
using vok_turn::approval::ApprovalReceiver;

// One notice of the followed runtimes (links_forward.cpp): "attention" with "linked", each held
// chat's "resource_connection", the routes of places gone or refused forgotten, each route
// kept announced.
void links_notice(Feed& feed, const Links& links, const vok_runtime::engine::Engine& engine,
                  ResourceFamily& resources);

class Conversations final : public std::enable_shared_from_this<Conversations> {
 public:
  // Opens the host over the window's first conversation, whose approver sends into
  // `approvals` (made by ChannelApprover::channel before the conversation was opened).
  // Makes the window's first picture (its only wait), then starts the approval forwarder and
  // the other forwarders.
  static std::shared_ptr<Conversations> open(Interaction first, ApprovalReceiver approvals,
                                             HostSetup setup = {});
  ~Conversations();
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;

  // ---- conversations ----
  // The window's conversation.
  SharedConv cur() const;
  // Every open conversation once: the window's first, then those in the background, then the
  // open chats.
  std::vector<SharedConv> all() const;
  // Whether `conv` is the window's conversation and shown: never while the window shows a chat
  // held on another runtime.
  bool is_current(const SharedConv& conv) const;
  bool is_running() const;
  std::string session_id() const;
  SharedConv conv_of(std::string_view session) const;
  SharedConv conv_for(const Value& params) const;
  SharedConv take_background(std::string_view session);
  void release_background(const SharedConv& conv);
  // Makes `conv` the window's conversation; the one it replaces goes to the background while
  // its turn runs.
  void set_current(SharedConv conv);
  // Opens a stored chat (or a new one in `project` when `session` is empty) beside the
  // window's, with an approval channel and forwarder of its own.
  Result<SharedConv> open_sibling(std::optional<std::string_view> session,
                                  std::string_view project);
  // The chat under `session`, an id the caller chose, in `project`, beside the window's: a
  // new one on the current model, or the stored one of that id when there is one (so a
  // repeated creation finds the same chat); one of another project is an error.
  Result<SharedConv> open_new_sibling(std::string_view session, std::string_view project);
  // As open_new_sibling, a new chat on `router` that records `model` (the requested model
  // text); a stored chat of that id must record the same model.
  Result<SharedConv> open_new_sibling_model(std::string_view session, std::string_view project,
                                            std::string model,
                                            vok_runtime::router::ModelRouter router);
  // The conversation of a chat by session id, opening a stored chat when needed; kept in the
  // open chats when `remember`. A chat opened before and still held anywhere is that handle
  // again, never a second one.
  Result<SharedConv> chat_conv(std::string_view session, std::optional<std::string_view> model,
                               bool remember, const CancelToken& cancel);
  // Keeps `conv` among the open chats, in place of one of its session kept before.
  void keep_open(const SharedConv& conv);

  // The host's own threads that hold it while they work (host_threads.hpp): closed and waited
  // for by the program's stop.
  HostThreads& threads() { return threads_; }

  // Test seam: `hold` runs on the thread of every turn that starts from now on, right after
  // its running slot was emptied and before its end is told, so that a test can keep a turn
  // there. Set it before the turns it is meant for start.
  void hold_turn_ends(std::function<void()> hold);
  // Test seam: `hold` runs on the thread of every turn that starts from now on, once the turn
  // is stored and before its end is noted in its conversation's about record (the turn still
  // holds its interaction).
  void hold_turn_notes(std::function<void()> hold);

  // ---- turns: host.turns() ----
  // The chat turns of the open conversations: started on a thread of their own, cancelled,
  // and the window's conversation locked while it runs none (turn.cpp). Once the program's
  // stop began no turn starts (`refuse_new`), and the stop waits for every turn's thread
  // (`wait_ended`).
  class Turns {
   public:
    // What a start answers once the program's stop began. Nothing of the message is kept: a
    // caller that must carry it over to the next start keeps it itself (a device's change
    // stays accepted and is replayed then).
    static constexpr std::string_view kStopping =
        "the program is stopping; send this again once it has started";
    // With `begun`, the receiver that hears once the turn's start (the person's message) is
    // stored, or that the turn ended before it was. `kStopping` once the stop began.
    Status start_with(const SharedConv& conv, std::string text, bool ask, Attachments attachments,
                      vok_os::sync::OneShot<bool>::Receiver* begun = nullptr);
    Status start_on(const SharedConv& conv, std::string text, bool ask);
    // On the window's conversation.
    Status start(std::string text, bool ask);
    // Cancels the running turn of `conv`; false when none runs. Never waits for the turn.
    bool cancel(const SharedConv& conv);
    // The attachments of a message: its "images" read in the chat's folder.
    Result<Attachments> attachments(const std::vector<std::string>& images, const SharedConv& conv,
                                    const CancelToken& cancel);
    // The window's conversation locked while it runs no turn: "the agent is working; wait for
    // the turn to finish or stop it".
    Result<Conv::Lock> idle(const CancelToken& cancel);
    // From now on every start answers `kStopping` (the program's stop calls it first).
    void refuse_new();
    // Waits until the thread of every turn started before `refuse_new` has returned, its end
    // told: true then, false when `deadline` passes or `cancel` fires first.
    bool wait_ended(std::optional<vok_os::sync::Deadline> deadline, const CancelToken& cancel);

   private:
    friend class Conversations;
    explicit Turns(Conversations& registry) : registry_(registry) {}
    Conversations& registry_;
  };
  Turns turns() { return Turns(*this); }

  // ---- welcome, conversation switching and changes (welcome.cpp, conversations.cpp) ----
  // A change of a conversation's Interaction; whatever it yields on success is dropped.
  using Change = std::function<Status(Interaction&)>;
  // Shows `target` (a session id) or applies `change` under the send lock: in place when the
  // current conversation is idle, in a sibling that becomes current when it runs a turn (the
  // running one goes to the background). Answers the window's summary; a switch that ends on
  // another conversation sends "summary" then "working".
  Result<Value> switch_to(std::optional<std::string> target, const Change& change,
                          const CancelToken& cancel);
  // Applies `change` to the current conversation while no turn runs there, refreshes the
  // window's picture, sends "summary" and answers the summary.
  Result<Value> change(const Change& change, const CancelToken& cancel);

 private:
  friend struct Context;
  friend class Context::Agents;
  friend class client::Api;  // the client API works with the host's locks and open chats
  // ---- the parts of the host's own: the opening, the forwarders, turns' threads and the
  // handlers the rows call ----
  class AnswerSender;
  struct Turn;

  Conversations(Interaction first, HostSetup setup);
  void start_forwarder(ApprovalReceiver approvals, std::weak_ptr<Conv> conv);
  // The links forwarder (links_forward.cpp): the followed runtimes' notices as page events.
  void start_links_forwarder();
  // The computer's holder and activity as "computer" and "computer_action" events
  // (computer_use.cpp), when the facade has a computer.
  void start_computer_forwarders();
  // Opens a sibling through `open` with an approval channel of its own and starts its
  // forwarder; a failed open leaves neither a conversation nor a forwarder.
  using SiblingOpen = std::function<vok_interact::Result<Interaction>(
      std::shared_ptr<vok_runtime::approval::Approver>)>;
  Result<SharedConv> open_beside(const SiblingOpen& open);
  void forward_one(vok_turn::approval::PendingApproval pending, const std::weak_ptr<Conv>& conv);
  // An orchestrator's "group" or "posted" event for the group conversations (groups.cpp).
  void group_event(const vok_orchestrate::OrchEvent& event) const;
  void supervise(std::shared_ptr<Turn> turn);
  void run_turn(Turn& turn);
  // Retries the pending changes a turn handed over until they finish (true) or the program
  // stops (false), a pause apart that doubles from `finishing.pause` to `finishing.most_pause`.
  bool finish_pending(const TurnControl& control) const;
  void turn_crashed(Turn& turn, const std::string& failure);
  // Makes `conv` (taken from the background) the window's conversation; sends "summary" and
  // "working" and answers the summary.
  Value bring_forward(SharedConv conv, const CancelToken& cancel);
  std::uint64_t emit(Value event) { return feed_->send(std::move(event)); }
  // Sends "working", the working rows of every open conversation.
  void emit_working();
  // Tells the siblings' project-change listener when `conv` moved off `previous`.
  void announce_project(std::string_view previous, const SharedConv& conv) const;

  HostSetup setup_;
  std::shared_ptr<Feed> feed_ = Feed::create();
  std::shared_ptr<Approvals> approvals_;
  std::shared_ptr<Links> links_;  // the followed runtimes
  vok_sdk::EngineHandle engine_;
  vok_interact::interaction::Siblings siblings_;
  vok_interact::interaction::OrchestratorSet orchestrators_;
  std::shared_ptr<Notices> notices_;  // what waits for the person and how it is told
  std::unique_ptr<client::Api> client_;
  CancelToken stop_;  // cancelled when the host goes: ends the forwarders
  // The chat turns' threads, from their admission to their last step; closed by the stop.
  TurnJobs turn_jobs_;
  mutable std::mutex hold_mutex_;
  std::shared_ptr<const std::function<void()>> turn_end_hold_;  // the test seams' holds
  std::shared_ptr<const std::function<void()>> turn_note_hold_;
  // The follow-ups and questions to places that hold the registry; closed by the stop.
  HostThreads threads_;

  vok_os::sync::Mutex<> send_lock_;
  mutable std::mutex current_mutex_;
  SharedConv current_;
  mutable std::mutex background_mutex_;
  std::vector<SharedConv> background_;
  mutable std::mutex kept_mutex_;
  std::vector<std::pair<std::string, SharedConv>> kept_chats_;
  // Every chat `chat_conv` opened, while anything holds it (a turn that ends, a call that
  // answers): a chat has one handle at a time, so a message never begins a turn on a second
  // one while the first still holds the chat's running turn. Under `kept_mutex_`.
  std::vector<std::pair<std::string, std::weak_ptr<Conv>>> opened_chats_;
  // Held while `chat_conv` looks for a chat's handle and opens it, so two calls that name the
  // same chat at once open it once.
  vok_os::sync::Mutex<> chat_opening_;
  // The orchestrator the window follows, and the window's picture (the first one is made
  // by the opening).
  Following following_;
  Picture picture_;
  Value commands_;  // the first conversation's slash commands, fixed at open
  vok_interact::interaction::SharedLabelers labelers_;  // the wording of transcripts
  // The resources the operation kinds work on (resource/family.hpp).
  std::shared_ptr<ResourceFamily> resources_;
  std::unique_ptr<Views> views_;  // summaries, traces and the other views (window_views.hpp)
  // Webhook admission, the listener registry and the refusal clock (webhook_ingress.hpp).
  std::shared_ptr<webhooks::State> webhooks_;
  // The project copies' locks, one per role and copy key (copy/records.hpp).
  std::shared_ptr<copy::Locks> copy_locks_;
  // The chats held on other computers: their live entries, the one shown, the relays
  // (held/desk.hpp). Its end stops the relays.
  std::shared_ptr<held::Desk> held_;
  // ---- agents and attention (agents.cpp, attention.cpp) ----
  const vok_interact::links::Links& followed_links() const;
  // The runtimes this one follows, as the window's first conversation knows them; none yet.
  std::shared_ptr<const vok_interact::links::Links> followed_links_;

  // The group conversations (groups.hpp); their deliveries end before the parts they use go.
  std::unique_ptr<GroupDesk> groups_;
  // The dictation uploads (dictation.hpp), over the setup's transcription provider.
  std::unique_ptr<dictation::Desk> dictations_;

  std::jthread links_forwarder_;              // ends with stop_
  std::jthread computer_forwarder_;           // ends with stop_
  std::jthread computer_activity_forwarder_;  // ends with stop_
  std::jthread computer_hazard_forwarder_;    // ends with stop_
};

}  // namespace vok_host
