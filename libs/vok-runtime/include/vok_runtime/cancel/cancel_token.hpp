// vok_runtime::cancel::CancelToken: the cancellation and the lifecycle of one agent turn,
// shared with the tools the turn runs (as their CommitFence) and with its child turns.
//
// A token is a cheap handle: copies refer to the same turn. `cancel` sets the turn's
// cancelled flag, wakes every waiter and cancels each listed child token (and theirs); it
// never goes back, and a child's cancel never reaches its parent. Waits that cannot poll the
// flag use `sync()`, the vok_os::sync token cancelled at the same moment.
//
// As a CommitFence the token keeps the lifecycles tools register, keyed by identity, and
// `if_active` runs a tool's commit under the turn's commit lock: `cancel` takes that lock
// (and no other) to set its flag, so once `cancel` has returned no commit is still running
// and none will start. Hooks run under the turn's lifecycle lock, which `cancel` never
// takes: a cancel never waits for a hook, and a hook that runs while the token is cancelled
// finishes while the drain reads the flag afresh for the next entry. A `start` that throws
// cancels the token and its children, as every cancel does.
//
// The turn's drain (`end`, or `wait_for_commit` on the blocking pool): one pass over the
// lifecycles in identity order, each reading the flag afresh: `cancelled` for an entry not
// yet aborted when the token is cancelled, `finished` for one not yet committed otherwise.
// When the token is cancelled after that pass, every entry not yet aborted gets `cancelled`,
// those the pass had finished included. Then the token has ended (registrations answer
// false) and, when cancelled, each child is cancelled and drained. A drain of an ended, live
// token runs nothing; cancelling it later and draining again aborts every entry. The first
// hook that answers an error (or throws: Lifecycle "Turn lifecycle panicked") cancels the
// token and its children and ends the drain at once with that error (Adapter, the hook's): the
// entry keeps its flag unset, later entries are untouched and the token has not ended, so the next
// drain aborts them all. The token is cancelled before the lifecycle lock goes (here and for a
// `start` that throws), so a drain or registration waiting for the lock never takes the turn
// for live; its wake-ups and its children's cancel follow once the lock is let go.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/error.hpp"
#include "vok_tools/commit_fence.hpp"

namespace vok_runtime::cancel {

class CancelToken;
namespace testing {
// Runs `observer` each time a thread lets `token`'s lifecycle lock go, on that thread. Set it
// before the token is shared; tests use it to line a second drain or registration up behind a
// first one.
void on_lifecycle_release(const CancelToken& token, std::function<void()> observer);
}  // namespace testing

// The error text of an end hook that threw.
inline constexpr std::string_view kLifecyclePanicked = "Turn lifecycle panicked";

class CancelToken final : public vok_tools::CommitFence {
 public:
  // A token of a new turn: a fresh version-4 UUID turn id, not cancelled, no children.
  CancelToken();

  // A new token listed as this one's child: cancelled with it (and on its own `cancel`),
  // with a turn id of its own. None when this token is already cancelled. The parent keeps
  // the child listed, ended or not, until `release_drained_children`.
  std::optional<CancelToken> child() const;
  // Forgets the listed children that have ended.
  void release_drained_children() const;

  void cancel() const;
  // The cancelled flag (an acquire read).
  bool is_cancelled() const;
  // Blocks until the token is cancelled.
  void cancelled() const;
  // The vok_os::sync token cancelled when this one is, for its waits.
  const vok_os::sync::CancelToken& sync() const;

  std::string turn_id() override;
  vok_tools::Result<bool> register_lifecycle(
      std::shared_ptr<vok_tools::TurnLifecycle> lifecycle) override;
  bool if_active(std::move_only_function<void()> callback) override;

  // The drain above, on the calling thread; the error of the first hook that failed, as
  // Adapter.
  Status end() const;
  // The drain on the blocking pool (hooks may block on files or processes), waited for: its
  // hook's error text, or the failure of the pool's task, as Io of kind `other`.
  Status wait_for_commit() const;
  // `cancel`, then `wait_for_commit`.
  Status cancel_and_wait() const;
  // Whether a drain went through every entry.
  bool has_ended() const;

  // A shared CommitFence of this turn, for a RunCtx.
  std::shared_ptr<vok_tools::CommitFence> fence() const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) {
    return a.state_ == b.state_;
  }

 private:
  struct State;
  friend void testing::on_lifecycle_release(const CancelToken&, std::function<void()>);
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Blocks until `token` is cancelled (true), or until `deadline` passes (false); with no
// token only the deadline can end the wait.
bool wait(const std::optional<CancelToken>& token,
          std::optional<vok_os::sync::Deadline> deadline = std::nullopt);
// The same for whichever of two tokens is cancelled first.
bool wait_either(const std::optional<CancelToken>& first, const std::optional<CancelToken>& second,
                 std::optional<vok_os::sync::Deadline> deadline = std::nullopt);

}  // namespace vok_runtime::cancel
