// vok_runtime::cancel::CancelToken: the cancellation and the lifecycle of one agent turn,
// shared with the tools the turn runs (as their CommitFence) and with its child turns.
//
// A token is a cheap handle: copies refer to the same turn. `cancel` sets the turn's
// cancelled flag, wakes every waiter and cancels each child token; it never goes back.
// Waits that cannot poll the flag use `sync()`, the kit token cancelled at the same moment.
//
// As a CommitFence the token keeps the lifecycles tools register, keyed by identity, and
// `if_active` runs a tool's commit under the turn's lock: `cancel` and `end` take that lock
// too, so once `cancel` has returned no commit is still running and none will start.
//
// The turn's end (`end`): every registered lifecycle gets one end hook, in identity order:
// `cancelled` when the token is cancelled at that moment, `finished` otherwise. A hook answering an
// error cancels the turn and ends the pass with that error; a hook that throws does the same with
// "Turn lifecycle panicked". After the pass, when the token is cancelled (before or during
// the pass), every lifecycle that has had no end hook yet gets `cancelled`, so each one
// hears exactly one end. From then on registrations answer false. Hooks and commits run
// under the turn's lock: they may cancel the turn, and registrations they make answer
// false once the turn's end has begun.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/result.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/commit_fence.hpp"

namespace vok_runtime::cancel {

// The error text of an end hook that threw.
inline constexpr std::string_view kLifecyclePanicked = "Turn lifecycle panicked";

class CancelToken final : public vok_tools::CommitFence {
 public:
  // A token of a new turn: a fresh version-4 UUID turn id, not cancelled, no children.
  CancelToken();

  // A token cancelled with this one (and on its own `cancel`), with a turn id of its own.
  // The link lives as long as the child or one of its copies.
  CancelToken child() const;

  void cancel() const;
  // The cancelled flag (an acquire read).
  bool is_cancelled() const;
  // Blocks until the token is cancelled.
  void cancelled() const;
  // The kit token cancelled when this one is, for the waits of vok_os::sync.
  const vok_os::sync::CancelToken& sync() const;

  std::string turn_id() override;
  vok_core::Expected<bool, std::string> register_lifecycle(
      std::shared_ptr<vok_tools::TurnLifecycle> lifecycle) override;
  bool if_active(std::move_only_function<void()> callback) override;

  // Ends the turn: the end hooks above; the error of the first hook that failed.
  vok_core::Expected<void, std::string> end() const;
  // Whether `end` completed with every hook answering ok.
  bool has_ended() const;

  // A shared CommitFence of this turn, for a RunCtx.
  std::shared_ptr<vok_tools::CommitFence> fence() const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) {
    return a.state_ == b.state_;
  }

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vok_runtime::cancel
