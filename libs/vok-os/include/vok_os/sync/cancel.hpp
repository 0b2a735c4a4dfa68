// Cancellation for blocking work. A CancelToken is a cheap shared handle: copies observe
// and trigger the same cancellation. Blocking waits take a token and return early when it
// fires; wakers registered with on_cancel() interrupt waits that cannot poll the token
// themselves (a curl_multi_wakeup, a pipe write, a condition variable notify).
//
// Built on std::stop_source / std::stop_callback, so a waker runs exactly once: on the
// cancelling thread when cancel() happens later, or at once on the registering thread when
// the token is already cancelled. Destroying the returned Waker unregisters it and waits
// for a waker that is running concurrently to finish.
//
// Cancellation only ever goes from "not cancelled" to "cancelled". Derived tokens (child,
// any_of) hold their parents' links, never the other way round, so a long-lived parent does
// not keep short-lived children alive.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace vok_os::sync {

// Absolute time limits of waits are points on the steady clock.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Waker {
 public:
  Waker() = default;
  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&&) noexcept = default;

 private:
  friend class CancelToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit Waker(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

class CancelToken {
 public:
  // A fresh token that nothing has cancelled.
  CancelToken();

  // A token that is never cancelled (for callers with nothing to cancel).
  static CancelToken never();

  // A new token cancelled as soon as any of `tokens` is (and also on its own cancel()).
  static CancelToken any_of(std::span<const CancelToken> tokens);
  static CancelToken any_of(std::initializer_list<CancelToken> tokens) {
    return any_of(std::span<const CancelToken>(tokens.begin(), tokens.size()));
  }

  void cancel() const;
  bool cancelled() const;

  // A new token cancelled when this one is (and also on its own cancel()).
  // The link lives as long as the child token or one of its copies.
  CancelToken child() const;

  // Runs `f` once when the token is cancelled; see the header comment.
  [[nodiscard]] Waker on_cancel(std::function<void()> f) const;

  // Sleeps for `d` unless cancelled first. Returns true when the token was cancelled.
  bool sleep_for(std::chrono::nanoseconds d) const;
  // Sleeps until `deadline` unless cancelled first. Returns true when cancelled.
  bool sleep_until(Deadline deadline) const;

  std::stop_token stop_token() const { return state_->source.get_token(); }

 private:
  struct State {
    std::stop_source source;
    // Links to parent tokens; they live as long as this state.
    std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> links;
  };
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Blocks until one of `tokens` is cancelled and returns the index of the first cancelled
// one; none when `deadline` passes first. Without tokens and without a deadline it blocks
// for ever.
std::optional<std::size_t> wait_any(std::span<const CancelToken> tokens,
                                    std::optional<Deadline> deadline = std::nullopt);
inline std::optional<std::size_t> wait_any(std::initializer_list<CancelToken> tokens,
                                           std::optional<Deadline> deadline = std::nullopt) {
  return wait_any(std::span<const CancelToken>(tokens.begin(), tokens.size()), deadline);
}

}  // namespace vok_os::sync
