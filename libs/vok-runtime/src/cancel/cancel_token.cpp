// The turn's cancel token: its cancelled flag and lock, its children, the lifecycles tools
// register through it as their commit fence, the drain over their hooks (on the calling
// thread or the blocking pool), and the waits for one or two tokens.
#include "vok_runtime/cancel/cancel_token.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_os/sync/blocking_pool.hpp"

namespace vok_runtime::cancel {

using vok_tools::TurnLifecycle;

struct CancelToken::State {
  // The lifecycle lock: a recursive mutex that can tell an observer each time a thread lets it
  // go (the component's tests line a second caller up behind the first with it). The observer is
  // set before the token is shared and never changed after.
  struct LifecycleMutex {
    std::recursive_mutex mutex;
    std::function<void()> released;
    void lock() { mutex.lock(); }
    bool try_lock() { return mutex.try_lock(); }
    void unlock() {
      mutex.unlock();
      if (released) released();
    }
  };

  struct Entry {
    std::shared_ptr<TurnLifecycle> lifecycle;
    bool started = false;
    bool aborted = false;    // its `cancelled` hook succeeded
    bool committed = false;  // its `finished` hook succeeded
    bool ended() const { return aborted || committed; }
  };

  std::string turn_id = vok_core::ids::random_uuid();
  vok_os::sync::CancelToken sync;
  std::atomic<bool> cancelled{false};
  // The lifecycle lock: guards `lifecycles` and the writes of `ended`, and is held while
  // hooks and commits run. `cancel` never takes it, so a cancel never waits for a hook.
  // Recursive, so a commit or a hook that cancels the turn or registers does not deadlock.
  LifecycleMutex mutex;
  // The commit lock: held by `if_active` around its check and its callback, and by `cancel`
  // while it sets the flag, so once `cancel` has returned no commit runs. Taken after `mutex`,
  // never before it; recursive, so a commit may cancel its turn.
  std::recursive_mutex commit_mutex;
  // A drain went through every entry: registrations answer false.
  std::atomic<bool> ended{false};
  std::map<std::string, Entry, std::less<>> lifecycles;  // by identity, in identity order
  // Guards `children`. May be taken while `mutex` is held, never the other way round.
  std::mutex children_mutex;
  std::vector<CancelToken> children;  // in creation order

  std::vector<CancelToken> listed_children() {
    std::lock_guard lock(children_mutex);
    return children;
  }

  // Sets the flag under the commit lock. Allowed while the lifecycle lock is held: a hook that
  // fails marks its turn before it lets that lock go, so a drain or a registration waiting for
  // it finds the turn cancelled.
  void mark_cancelled() {
    std::lock_guard lock(commit_mutex);
    cancelled.store(true, std::memory_order_release);
  }
  // Wakes the waiters and cancels the children, outside every lock of this turn (their wakers
  // may take other turns' locks).
  void wake_and_cascade() {
    sync.cancel();
    for (const CancelToken& child : listed_children()) child.cancel();
  }
  void cancel() {
    mark_cancelled();
    wake_and_cascade();
  }
};

namespace {

using HookResult = vok_tools::Status;
using vok_tools::AdapterError;

AdapterError lifecycle_error(std::string_view text) {
  return AdapterError::Lifecycle{std::string(text)};
}

// Runs one hook; a missing hook answers ok, a throwing one kLifecyclePanicked.
HookResult run_end_hook(const TurnLifecycle::Hook& hook) {
  if (!hook) return {};
  try {
    return hook();
  } catch (...) {
    return std::unexpected(lifecycle_error(kLifecyclePanicked));
  }
}

// The pool that drains turns: hooks may block on files or processes, so they never run on
// a thread that waits for model or tool events.
vok_os::sync::BlockingPool& drain_pool() {
  static vok_os::sync::BlockingPool pool("turn-drain", 2, 1024);
  return pool;
}

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

std::optional<CancelToken> CancelToken::child() const {
  std::lock_guard lock(state_->children_mutex);
  if (is_cancelled()) return std::nullopt;
  CancelToken child;
  state_->children.push_back(child);
  return child;
}

void CancelToken::release_drained_children() const {
  std::lock_guard lock(state_->children_mutex);
  std::erase_if(state_->children, [](const CancelToken& child) { return child.has_ended(); });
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

vok_tools::Result<bool> CancelToken::register_lifecycle(std::shared_ptr<TurnLifecycle> lifecycle) {
  if (!lifecycle || lifecycle->identity.empty() ||
      lifecycle->identity.size() > vok_tools::kMaxLifecycleIdentity)
    return std::unexpected(lifecycle_error(vok_tools::kInvalidLifecycleIdentity));
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.cancelled.load(std::memory_order_acquire) || s.ended.load(std::memory_order_acquire))
    return false;
  auto [it, inserted] = s.lifecycles.try_emplace(lifecycle->identity);
  State::Entry& entry = it->second;
  if (inserted) entry.lifecycle = lifecycle;
  if (entry.lifecycle != lifecycle)
    return std::unexpected(lifecycle_error(vok_tools::kLifecycleIdentityBound));
  if (entry.ended()) return std::unexpected(lifecycle_error(vok_tools::kLifecycleEnded));
  if (!entry.started) {
    HookResult started;
    try {
      if (lifecycle->start) started = lifecycle->start();
    } catch (...) {
      // A tool that crashed while taking hold of the turn leaves it in an unknown state: the
      // turn and its children are cancelled, the turn before its lock goes.
      s.mark_cancelled();
      lock.unlock();
      s.wake_and_cascade();
      return std::unexpected(lifecycle_error(vok_tools::kLifecycleStartCrashed));
    }
    if (!started) return std::unexpected(std::move(started).error());
    entry.started = true;
  }
  return true;
}

bool CancelToken::if_active(std::move_only_function<void()> callback) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  std::lock_guard commit(s.commit_mutex);
  if (s.cancelled.load(std::memory_order_acquire) || s.ended.load(std::memory_order_acquire))
    return false;
  callback();
  return true;
}

Status CancelToken::end() const {
  State& s = *state_;
  const auto is_cancelled = [&s] { return s.cancelled.load(std::memory_order_acquire); };
  {
    std::unique_lock lock(s.mutex);
    // A failing hook cancels the turn and its children, and ends the drain at once. The turn
    // is cancelled before its lock goes, so a drain waiting behind this one aborts what is left
    // rather than committing it.
    const auto run = [&](const TurnLifecycle::Hook& hook, bool& done) -> HookResult {
      HookResult r = run_end_hook(hook);
      if (!r) {
        s.mark_cancelled();
        lock.unlock();
        s.wake_and_cascade();
        return r;
      }
      done = true;
      return {};
    };
    for (auto& [identity, entry] : s.lifecycles) {
      if (is_cancelled()) {
        if (!entry.aborted) VOK_TRY(run(entry.lifecycle->cancelled, entry.aborted));
      } else if (!entry.committed) {
        VOK_TRY(run(entry.lifecycle->finished, entry.committed));
      }
    }
    // A cancellation during the pass reaches every entry, those just finished included.
    if (is_cancelled()) {
      for (auto& [identity, entry] : s.lifecycles)
        if (!entry.aborted) VOK_TRY(run(entry.lifecycle->cancelled, entry.aborted));
    }
    s.ended.store(true, std::memory_order_release);
  }
  if (!is_cancelled()) return {};
  for (const CancelToken& child : s.listed_children()) {
    child.cancel();
    VOK_TRY(child.end());
  }
  return {};
}

Status CancelToken::wait_for_commit() const {
  const auto failed = [](std::string text) {
    return std::unexpected(
        AgentError(vok_os::IoError(vok_os::IoErrorKind::other, std::move(text))));
  };
  auto done = drain_pool().submit([token = *this] { return token.end(); },
                                  vok_os::sync::CancelToken::never());
  if (!done) return failed("the drain could not be queued: the pool is shutting down");
  auto drained = done->recv(vok_os::sync::CancelToken::never());
  if (!drained) return failed("the drain task ended without a result");
  // The hook's own text, as the drain's error: the Adapter error of `end` carries it.
  if (!*drained) {
    const AgentError& error = drained->error();
    const auto* adapter = error.get<AgentError::Adapter>();
    return failed(adapter ? adapter->error.message() : error.message());
  }
  return {};
}

Status CancelToken::cancel_and_wait() const {
  cancel();
  return wait_for_commit();
}

bool CancelToken::has_ended() const {
  return state_->ended.load(std::memory_order_acquire);
}

std::shared_ptr<vok_tools::CommitFence> CancelToken::fence() const {
  return std::make_shared<CancelToken>(*this);
}

bool wait(const std::optional<CancelToken>& token, std::optional<vok_os::sync::Deadline> deadline) {
  return wait_either(token, std::nullopt, deadline);
}

bool wait_either(const std::optional<CancelToken>& first, const std::optional<CancelToken>& second,
                 std::optional<vok_os::sync::Deadline> deadline) {
  std::vector<vok_os::sync::CancelToken> tokens;
  for (const auto* t : {&first, &second})
    if (*t) tokens.push_back((*t)->sync());
  // Without tokens only the deadline ends the wait (and without one it never ends).
  return vok_os::sync::wait_any(tokens, deadline).has_value();
}

namespace testing {

void on_lifecycle_release(const CancelToken& token, std::function<void()> observer) {
  token.state_->mutex.released = std::move(observer);
}

}  // namespace testing

}  // namespace vok_runtime::cancel
