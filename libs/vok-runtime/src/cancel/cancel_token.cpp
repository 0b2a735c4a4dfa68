// The turn's cancel token: its cancelled flag and lock, the lifecycles tools register
// through it as their commit fence, and the end-of-turn pass over their hooks.
#include "vok_runtime/cancel/cancel_token.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "vok_core/ids.hpp"

namespace vok_runtime::cancel {

using vok_tools::TurnLifecycle;

struct CancelToken::State {
  struct Entry {
    std::shared_ptr<TurnLifecycle> lifecycle;
    bool started = false;
    bool cancelled_ran = false;
    bool finished_ran = false;
    bool ended() const { return cancelled_ran || finished_ran; }
  };

  std::string turn_id = vok_core::ids::random_uuid();
  vok_os::sync::CancelToken sync;
  std::atomic<bool> cancelled{false};
  // Guards everything below and is held while commits and hooks run; recursive, so a commit
  // or a hook that cancels the turn does not deadlock on it.
  std::recursive_mutex mutex;
  bool closed = false;  // `end` has run: registrations answer false
  bool ended = false;   // `end` ran with every hook answering ok
  std::map<std::string, Entry, std::less<>> lifecycles;  // by identity, in identity order
  // Cancels this state when the parent's token is cancelled. Last member: it is
  // unregistered (waiting for a running call) before anything it touches is destroyed.
  vok_os::sync::Waker parent_link;

  // Sets the flag under the lock, then wakes the waiters and children outside it (their
  // wakers may take other turns' locks).
  void cancel() {
    {
      std::lock_guard lock(mutex);
      cancelled.store(true, std::memory_order_release);
    }
    sync.cancel();
  }
};

namespace {

using HookResult = vok_core::Expected<void, std::string>;

// Runs one hook; a missing hook answers ok, a throwing one kLifecyclePanicked.
HookResult run_end_hook(const TurnLifecycle::Hook& hook) {
  if (!hook) return {};
  try {
    return hook();
  } catch (...) {
    return std::unexpected(std::string(kLifecyclePanicked));
  }
}

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto child = std::make_shared<State>();
  State* raw = child.get();
  child->parent_link = state_->sync.on_cancel([raw] { raw->cancel(); });
  return CancelToken(std::move(child));
}

void CancelToken::cancel() const {
  state_->cancel();
}

bool CancelToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

void CancelToken::cancelled() const {
  while (!is_cancelled()) (void)vok_os::sync::wait_any({state_->sync});  // re-test after a wake
}

const vok_os::sync::CancelToken& CancelToken::sync() const {
  return state_->sync;
}

std::string CancelToken::turn_id() {
  return state_->turn_id;
}

vok_core::Expected<bool, std::string> CancelToken::register_lifecycle(
    std::shared_ptr<TurnLifecycle> lifecycle) {
  if (!lifecycle || lifecycle->identity.empty() ||
      lifecycle->identity.size() > vok_tools::kMaxLifecycleIdentity)
    return std::unexpected(std::string(vok_tools::kInvalidLifecycleIdentity));
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.cancelled.load(std::memory_order_acquire) || s.closed) return false;
  auto [it, inserted] = s.lifecycles.try_emplace(lifecycle->identity);
  State::Entry& entry = it->second;
  if (inserted) entry.lifecycle = lifecycle;
  if (entry.lifecycle != lifecycle)
    return std::unexpected(std::string(vok_tools::kLifecycleIdentityBound));
  if (entry.ended()) return std::unexpected(std::string(vok_tools::kLifecycleEnded));
  if (!entry.started) {
    HookResult started;
    try {
      if (lifecycle->start) started = lifecycle->start();
    } catch (...) {
      // A tool that crashed while taking hold of the turn leaves it in an unknown state.
      s.cancelled.store(true, std::memory_order_release);
      lock.unlock();
      s.sync.cancel();
      return std::unexpected(std::string(vok_tools::kLifecycleStartCrashed));
    }
    if (!started) return std::unexpected(std::move(started).error());
    entry.started = true;
  }
  return true;
}

bool CancelToken::if_active(std::move_only_function<void()> callback) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.cancelled.load(std::memory_order_acquire) || s.closed) return false;
  callback();
  return true;
}

vok_core::Expected<void, std::string> CancelToken::end() const {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed) return {};
  s.closed = true;
  std::optional<std::string> failure;
  for (auto& [identity, entry] : s.lifecycles) {
    if (entry.ended()) continue;
    HookResult r;
    if (s.cancelled.load(std::memory_order_acquire)) {
      entry.cancelled_ran = true;
      r = run_end_hook(entry.lifecycle->cancelled);
    } else {
      entry.finished_ran = true;
      r = run_end_hook(entry.lifecycle->finished);
    }
    if (!r) {
      failure = std::move(r).error();
      s.cancelled.store(true, std::memory_order_release);
      break;
    }
  }
  // A cancellation (before or during the pass) reaches every lifecycle the pass left.
  if (s.cancelled.load(std::memory_order_acquire)) {
    for (auto& [identity, entry] : s.lifecycles) {
      if (entry.ended()) continue;
      entry.cancelled_ran = true;
      HookResult r = run_end_hook(entry.lifecycle->cancelled);
      if (!r && !failure) failure = std::move(r).error();
    }
  }
  if (!failure) s.ended = true;
  const bool cancelled = s.cancelled.load(std::memory_order_acquire);
  lock.unlock();
  if (cancelled) s.sync.cancel();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

bool CancelToken::has_ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

std::shared_ptr<vok_tools::CommitFence> CancelToken::fence() const {
  return std::make_shared<CancelToken>(*this);
}

}  // namespace vok_runtime::cancel
