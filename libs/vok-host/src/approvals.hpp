// The host's table of open approvals, internal to the component. The approval forwarder of
// each conversation (Conversations::start_forwarder) opens an entry for every question a turn
// asks; the entry holds the question's notice and the sending end of its answer until it is
// answered, its turn ends or the turn stops waiting.
//
// Whoever removes an entry from the table closes it ("approval_closed"), so each approval is
// closed exactly once; an entry is removed by the first answer only, and a second answer of it
// finds it no longer pending. The table's lock is a short plain lock, never held across a wait
// (a task's stored answer is given outside it). The window's answer (`answer`) and the close
// of a question its turn stopped waiting for (`close`) send their "approval_closed" while they
// hold it; the other closes send theirs after it is released. The feed takes no lock of its
// callers, so the order of the two locks is always the table's first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notify/notice.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/error.hpp"
#include "vok_host/feed.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_runtime/approval/decision.hpp"

namespace vok_interact::interaction {
class OrchestratorSet;
}
namespace vok_store {
class Store;
}
namespace vok_turn::labels {
class Labels;
}

namespace vok_host {

class Approvals final {
 public:
  using Value = vok_core::json::Value;
  using Decision = vok_runtime::approval::ApprovalDecision;
  using Answer = vok_os::sync::OneShot<Decision>::Sender;

  // The road of an answer to an orchestrated task's call: the decision given to an approval
  // whose request names a task goes to the task's own open question for that call, which is
  // stored before it is acknowledged, so a stop right after the answer does not lose it. False
  // when the task has no such question or did not take the answer; the table then answers as
  // for any other approval.
  using TaskAnswer = std::function<bool(const Value& request, Decision)>;

  explicit Approvals(std::shared_ptr<Feed> feed);
  ~Approvals();
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;

  // Set once, before any answer is given.
  void answer_tasks_with(TaskAnswer answer);

  // The id of the next question asked; ids start at 1.
  std::uint64_t next_id();
  // Keeps question `id` open with its notice and the sending end of its answer. The token
  // fires once the answer is sent or dropped.
  vok_os::sync::CancelToken open(std::uint64_t id, Value notice, Answer answer);
  // Closes `id` unanswered when it is still open, its "approval_closed" sent in the same hold;
  // nothing when it is not.
  void close(std::uint64_t id);
  // Answers an open approval: removes it, sends the decision and "approval_closed", all in one
  // hold of the table's lock, so a reader of the table that finds it gone finds the event
  // sent; "that approval is no longer pending" when it is not open (nothing sent). One whose
  // request names a task is answered through the task's question first (`TaskAnswer`), and
  // its asker gets the same decision.
  Status answer(std::uint64_t id, Decision decision);
  // The same for an approval that must belong to the conversation `conversation` (its
  // notice's "session"; none: a notice that names none): "that approval belongs to another
  // conversation" when it does not, and it stays open. Its "approval_closed" is sent after the
  // lock, on success only; one whose asker no longer waits is removed and fails with "that
  // approval is no longer pending".
  Status answer_in(std::uint64_t id, Decision decision,
                   const std::optional<std::string>& conversation);
  // Whether the caller may give `decision` to open approval `id` (`may_give` with its
  // request); anything when it is not open.
  Status may_answer(std::uint64_t id, Decision decision, bool by_owner) const;
  // Closes the open questions of the chat `session`'s own turns (not those of its agents).
  void close_turn(std::string_view session);

  // Open approvals by id, each its notice (for lists and tests).
  std::vector<std::pair<std::uint64_t, Value>> pending() const;
  // The rows of every open approval, by id: "id", then "request", "line", "title",
  // "choices", "session", "chat", "project" from its notice (null when missing).
  Value rows() const;
  // The rows whose notice names `session`.
  Value questions_of(std::string_view session) const;
  // The open questions of chats as notices, worded by `labels` (see question_notice).
  std::vector<Notice> notices(const vok_turn::labels::Labels& labels) const;

  // An orchestrator question that "approve" answers sends its one "approval_closed" from that
  // call, before it returns; the attention forwarder, which closes every question the
  // orchestrators report "answered", leaves that one out. `answering` marks the question
  // before its answer is given, `left_open` takes the mark back when the answer failed, and
  // `closed_by_answer` (the forwarder's) tells whether the question was marked and forgets it.
  void answering(std::string_view question);
  void left_open(std::string_view question);
  bool closed_by_answer(std::string_view question);

 private:
  struct Entry;
  // Whether an answer of the approval about `request` goes through its task's question.
  bool names_task(const Value& request) const;
  // What `hand_over` did: whether it removed the entry, and whether the decision was taken
  // (by the asker, or by the task's question).
  struct Handed {
    bool removed = false;
    bool heard = false;
  };
  using NoticeCheck = std::function<Status(const Value& notice)>;
  // Removes open approval `id` when `check` (when given) lets its notice pass, and hands
  // `decision` over; its "approval_closed" goes out in the same hold when `close_held`. A
  // task's call is answered through the task's question first, outside the lock, the entry
  // marked as being answered meanwhile. "that approval is no longer pending" when it is not
  // open or already being answered.
  Result<Handed> hand_over(std::uint64_t id, Decision decision, const NoticeCheck& check,
                           bool close_held);

  std::shared_ptr<Feed> feed_;
  TaskAnswer task_answer_;
  mutable std::mutex mutex_;
  // Ordered by id, so every listing shows the approvals in the order they were asked.
  std::map<std::uint64_t, std::unique_ptr<Entry>> open_;
  // The orchestrator questions being answered by "approve" (see `answering`); bounded, as an
  // "answered" the forwarder never heard (it fell behind) leaves its mark.
  std::set<std::string, std::less<>> answering_;
  std::atomic<std::uint64_t> next_id_{1};
};

// The notice of an open question (a pending approval's record or a held chat's question) for
// notifications: none for a question an orchestrated agent asked ("request" names an "agent")
// or one that names no chat ("session" is no text). What the notice says is worded by `labels`
// from its request with the credentials scrubbed, scrubbed before it is clipped: the person's
// own card may show the call as asked, but a notice leaves the runtime for the phones.
std::optional<Notice> question_notice(const vok_core::json::Value& question,
                                      const vok_turn::labels::Labels& labels);

// Whether a caller may give `decision` to a question about the call `request` (an approval
// request as JSON; null for a question about no call), on every road a question is answered
// by: a chat's approval, a held chat's, an orchestrated task's and an automation run's. This
// computer's owner gives any answer and a paired device may turn any question down, but two
// kinds of call act as the person on this computer, so only its owner allows them:
// connecting an outside account or installing a tool ("only this computer's owner connects
// accounts and installs tools") and a change in ".git" or another protected folder, by the
// path's text or by the file it really writes (`target`), refused as a device's own change of
// such a file is (`protected_refusal`).
Status may_give(const vok_core::json::Value& request, Approvals::Decision decision, bool by_owner);
// That refusal's text for `path`; a paired device's own change of such a file through the
// resource operations is refused with it too.
std::string protected_refusal(std::string_view path);
// The same for the orchestrated task's or automation run's question `question` of `set`,
// with the call it asks about; a question that waits no longer is left to its answer.
Status may_give(const vok_interact::interaction::OrchestratorSet& set,
                const vok_store::Store& store, std::string_view question,
                Approvals::Decision decision, bool by_owner);

// The road of answers to orchestrated tasks' calls through the orchestrators of `set`, which
// must outlive the table's answers.
Approvals::TaskAnswer answer_through_tasks(const vok_interact::interaction::OrchestratorSet& set);

}  // namespace vok_host
