// CancelToken: cancellation on std::stop_source, wakers, children, any_of and sleeps that
// end early on cancellation.
#include "vok_os/sync/cancel.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace vok_os::sync {

struct CancelToken::State {
  std::stop_source source;
  // Links to parent tokens; they live as long as this state.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> links;
};

struct Waker::Link {
  // Calls a waker's action; the stop callback owns it. A member of Link, not of an anonymous
  // namespace: Link's field must not have a type of internal linkage.
  struct RunAction {
    std::unique_ptr<detail::WakeAction> action;
    void operator()() const { action->run(); }
  };
  Link(std::stop_token token, RunAction run) : callback(std::move(token), std::move(run)) {}
  std::stop_callback<RunAction> callback;
};

Waker::Waker() = default;
Waker::~Waker() = default;
Waker::Waker(Waker&&) noexcept = default;
Waker& Waker::operator=(Waker&&) noexcept = default;
Waker::Waker(std::unique_ptr<Link> link) : link_(std::move(link)) {}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::never() {
  auto state = std::make_shared<State>();
  state->source = std::stop_source(std::nostopstate);
  return CancelToken(std::move(state));
}

CancelToken CancelToken::any_of(std::span<const CancelToken> tokens) {
  auto state = std::make_shared<State>();
  // The callbacks hold only a weak reference so a parent does not keep the child alive.
  std::weak_ptr<State> weak = state;
  state->links.reserve(tokens.size());
  for (const auto& parent : tokens) {
    state->links.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        parent.state_->source.get_token(), std::function<void()>([weak] {
          if (auto s = weak.lock()) s->source.request_stop();
        })));
  }
  return CancelToken(std::move(state));
}

void CancelToken::cancel() const {
  if (state_->source.stop_possible()) state_->source.request_stop();
}

bool CancelToken::cancelled() const {
  return state_->source.stop_requested();
}

CancelToken CancelToken::child() const {
  return any_of({*this});
}

Waker CancelToken::on_cancel_run(std::unique_ptr<detail::WakeAction> action) const {
  return Waker(std::make_unique<Waker::Link>(state_->source.get_token(),
                                             Waker::Link::RunAction{std::move(action)}));
}

std::stop_token CancelToken::stop_token() const {
  return state_->source.get_token();
}

bool CancelToken::sleep_for(std::chrono::nanoseconds d) const {
  return sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

bool CancelToken::sleep_until(Deadline deadline) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto token = state_->source.get_token();
  cv.wait_until(lock, token, deadline, [] { return false; });
  return token.stop_requested();
}

std::optional<std::size_t> wait_any(std::span<const CancelToken> tokens,
                                    std::optional<Deadline> deadline) {
  auto any = CancelToken::any_of(tokens);
  if (deadline) {
    if (!any.sleep_until(*deadline)) return std::nullopt;
  } else {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto token = any.stop_token();
    cv.wait(lock, token, [] { return false; });
  }
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i].cancelled()) return i;
  return std::nullopt;
}

}  // namespace vok_os::sync
