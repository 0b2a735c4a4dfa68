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
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

namespace vok_os::sync {

// Absolute time limits of waits are points on the steady clock.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

namespace detail {

// What a waker runs, behind one virtual call: this header stays free of <functional>.
struct WakeAction {
  virtual ~WakeAction() = default;
  virtual void run() = 0;
};

}  // namespace detail

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(Waker&&) noexcept;
  Waker& operator=(Waker&&) noexcept;

 private:
  friend class CancelToken;
  struct Link;  // the registered stop callback, defined with the token's state
  explicit Waker(std::unique_ptr<Link> link);
  std::unique_ptr<Link> link_;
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

  // Runs `f` (any callable taking nothing) once when the token is cancelled; see the header
  // comment.
  template <class F>
  [[nodiscard]] Waker on_cancel(F f) const {
    struct Run final : detail::WakeAction {
      explicit Run(F f) : f(std::move(f)) {}
      void run() override { f(); }
      F f;
    };
    return on_cancel_run(std::make_unique<Run>(std::move(f)));
  }

  // Sleeps for `d` unless cancelled first. Returns true when the token was cancelled.
  bool sleep_for(std::chrono::nanoseconds d) const;
  // Sleeps until `deadline` unless cancelled first. Returns true when cancelled.
  bool sleep_until(Deadline deadline) const;

  std::stop_token stop_token() const;

 private:
  Waker on_cancel_run(std::unique_ptr<detail::WakeAction> action) const;

  struct State;  // the stop source and the links to parent tokens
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
