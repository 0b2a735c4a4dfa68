// The group conversations of the host: named groups of live agents of one or more projects
// that the person writes to on one channel ("groups", "group_create", "group_update",
// "group_delete", "group_messages", "group_send", groups.cpp); `GroupRecords`,
// the groups and their messages in the store and the members in their projects (groups.cpp);
// and `GroupDesk`, what they keep while the host lives: the members answering now, the
// deliveries of each group and the router model's call (group_delivery.cpp).
//
// Records: a group is the "group" record of vok_orchestrate::group (scope "#groups"), its
// messages are "group_msg" records of vok_interact::groups under the group's id. Every writer
// of a group record reads, changes and writes it in one store transaction
// (`GroupRecords::edit`), so a rename during a delivery and the delivery's own thread and
// cursor writes all stay.
//
// A delivery asks the members one after another, each through a task of its agent's project;
// one group's deliveries run in order, different groups' side by side. A delivery waits for
// each member's task to end, however long it takes (a task the person cancels ends it with a
// failure note, and the delivery goes on); "group_messages" says whom it waits for
// ("working"). Only the group's deletion, the program's stop and the host's end stop a
// delivery.
//
// The program's stop is not the person's: once it began (`GroupDesk::close`) no delivery or
// post is queued, a running delivery asks no further member and no router call starts, while
// one under way is cancelled (its answer could only lead to a delivery that is refused). Once
// the running work had its grace (`GroupDesk::end`), a delivery still waiting for its member
// stops waiting without cancelling the member's task, which the orchestrator's stop leaves to
// the next start, and without a failure note, as a killed process would; every thread of the
// desk has then ended and been joined, so none stores a message or calls a model while the
// program ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "vok_host/error.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/groups/groups.hpp"
#include "vok_orchestrate/group/records.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_host {

using vok_interact::groups::Candidate;
using vok_interact::groups::GroupMessage;
using vok_orchestrate::group::Group;
using vok_orchestrate::group::Member;

// The desk's records: groups and their messages in the store, the members as their projects
// have them (live or not, the group in their specs) and the feed's "vok:group". It keeps no
// state of its own, so the group methods and the deliveries share one.
class GroupRecords {
 public:
  using OrchestratorOf =
      std::function<Result<vok_orchestrate::SharedOrchestrator>(std::string_view project)>;

  struct Parts {
    vok_sdk::EngineHandle engine;
    std::shared_ptr<Feed> feed;
    OrchestratorOf orchestrator;  // a top-level project's orchestrator, or why there is none
  };
  explicit GroupRecords(Parts parts);

  const vok_store::Store& store() const;
  // Every group record that reads, in the store's order (oldest write first).
  Result<std::vector<Group>> list() const;
  // "there is no group `{id}`", or a store or reading error.
  Result<Group> get(std::string_view id) const;
  // Writes a new group; an id already stored is refused.
  Status create(const Group& group) const;
  // Reads the group, applies `change` and writes it back, in one transaction: a failing
  // change writes nothing. Answers the group as written.
  Result<Group> edit(std::string_view id, const std::function<Status(Group&)>& change) const;
  // The group's messages that read, ascending by id.
  Result<std::vector<GroupMessage>> messages(std::string_view id) const;
  // Stores a message and moves the group's updated_ms to its time.
  Result<GroupMessage> store_message(std::string_view id, std::optional<Member> from,
                                     std::string text, bool failed) const;
  // The live members (their agent exists and is not terminated), in member order.
  std::vector<Candidate> live_roster(const std::vector<Member>& members) const;
  // The members without repeats when every one is live and there are two or more; else
  // "a group needs two or more live agents".
  Result<std::vector<Member>> live_members(std::vector<Member> members) const;
  // The row that lists the group.
  Result<vok_core::json::Value> row(const Group& group) const;
  // Takes the members out of the group in their projects; a project not here is passed over.
  Status leave(std::string_view id, const std::vector<Member>& members) const;
  // Whether some member carries the group in its agent's spec: a group agents made, whose
  // members reach each other through their specs.
  bool in_specs(const Group& group) const;
  // Puts the group into the members' specs in their projects; a project not here is passed over.
  Status join(std::string_view id, const std::vector<Member>& members) const;
  // "vok:group" {"id"} on the feed.
  void announce(std::string_view id) const;

 private:
  Parts parts_;
};

class GroupDesk {
 public:
  using OrchestratorOf = GroupRecords::OrchestratorOf;

  struct Limits {
    std::chrono::milliseconds router{15'000};  // the router model's answer
  };
  // The most answers one delivery collects, and the newest messages "group_messages" shows.
  static constexpr std::size_t kMaxAnswers = 6;
  static constexpr std::size_t kShownMessages = 200;

  struct Parts {
    vok_sdk::EngineHandle engine;
    std::shared_ptr<Feed> feed;
    OrchestratorOf orchestrator;     // a top-level project's orchestrator, or why there is none
    vok_os::sync::CancelToken stop;  // the host's: ends every delivery
  };
  explicit GroupDesk(Parts parts);
  // Stops every delivery and router call and waits for their threads.
  ~GroupDesk();
  GroupDesk(const GroupDesk&) = delete;
  GroupDesk& operator=(const GroupDesk&) = delete;

  void set_limits(Limits limits);

  // The groups and their messages in the store, and the members' side of a group.
  const GroupRecords& records() const;

  // The members answering the group now.
  std::vector<Member> working(std::string_view id) const;
  // The router model's reply for the roster and the messages, asked through the orchestrator
  // of the first candidate's project: the fast tier of the lane "group-router" its model lanes
  // give (under the account's limiter), closed again whatever happened once it was asked for.
  // None when there is no such orchestrator or no model, or the model fails, answers nothing or
  // takes longer than `Limits::router`, and once the desk is closed (a call under way then is
  // cancelled). The model is called on a thread of the desk, which `end` joins.
  std::optional<std::string> ask_router(const std::vector<Candidate>& roster,
                                        const std::vector<GroupMessage>& messages);
  // Queues a delivery of the group's newest messages to `to`, behind the group's earlier ones;
  // false, with nothing queued, once the desk is closed.
  bool deliver(std::string_view id, std::vector<Member> to);
  // The group is gone: its deliveries stop and its entry goes.
  void forget(std::string_view id);
  // A message an agent posted into `session`: mirrored onto the channel of each group whose
  // member holds that session as its group thread, in the group's order: queued behind the
  // group's running delivery and stored by the group's thread, so the caller never waits.
  void posted(std::string_view session, std::string_view text, bool ok);

  // ---- the program's stop ----
  // From now on nothing is queued, a running delivery asks no further member and no router
  // call starts; the router calls under way are cancelled. Idempotent.
  void close();
  bool closed() const;
  // Closes the desk, ends the deliveries' waits for their members (their tasks are left as
  // they are) and waits until every thread of the desk has ended: true then, each joined;
  // false when `deadline` passes or `cancel` fires first (the threads that ended are joined).
  bool end(std::optional<vok_os::sync::Deadline> deadline, const vok_os::sync::CancelToken& cancel);

 private:
  struct Lane;
  // A mirrored post waiting in a group's order.
  struct Post {
    Member from;
    std::string text;
    bool failed = false;
  };
  using Queued = std::variant<std::vector<Member>, Post>;
  // Queues a delivery or a post behind the group's earlier ones, and starts the group's thread
  // when none runs. Under `mutex_`.
  void queue(std::string_view id, Queued item);
  // `Stopped`: the program's stop ended the wait for the member, whose task is left running.
  enum class Asked { Answered, NothingNew, Failed, Stopped };
  struct Outcome {
    Asked asked = Asked::NothingNew;
    std::string text;
  };
  std::shared_ptr<Lane> lane(std::string_view id);
  void set_working(std::string_view id, const Member& member, bool on);
  void run(const std::string& id, const std::shared_ptr<Lane>& lane);
  void run_one(const std::string& id, std::vector<Member> to,
               const vok_os::sync::CancelToken& cancel);
  Outcome ask(const std::vector<Candidate>& roster, const Group& group, const Member& member,
              const vok_os::sync::CancelToken& cancel);
  // Joins the threads that have ended. Under `mutex_`.
  void reap();

  Parts parts_;
  GroupRecords records_;
  vok_os::sync::CancelToken routing_;  // cancelled by `close`: ends the router calls
  vok_os::sync::CancelToken ending_;   // cancelled by `end`: ends the deliveries' waits
  mutable std::mutex mutex_;
  std::condition_variable_any idle_;  // a lane's delivery or a thread of the desk ended
  bool closed_ = false;
  Limits limits_;
  std::map<std::string, std::shared_ptr<Lane>, std::less<>> lanes_;
  std::map<std::string, std::vector<Member>, std::less<>> working_;
  struct Runner {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under `mutex_` as the thread's last step
  };
  std::vector<Runner> runners_;  // the lanes' threads
  std::vector<Runner> routers_;  // the router calls' threads
};

}  // namespace vok_host
