// The harness record of one turn: its defaults and environment settings, the builder steps
// with their acceptance rules, and the accessors of its tokens.
#include "vok_runtime/harness/harness.hpp"

#include <utility>

#include "vok_core/text/unicode.hpp"
#include "vok_os/env.hpp"

namespace vok_runtime::harness {

namespace {

bool blank(const std::optional<std::string>& text) {
  return !text || vok_core::text::trim_white_space(*text).empty();
}

// Keeps the invocations `keep` accepts, in their order.
template <class Keep>
std::vector<vok_core::Invocation> only(std::vector<vok_core::Invocation> calls, Keep keep) {
  std::erase_if(calls, [&](const vok_core::Invocation& c) { return !keep(c); });
  return calls;
}

}  // namespace

std::uint64_t preload_from(const vok_os::env::Vars& vars) {
  return vars.unsigned_var<std::uint64_t>("VOK_PRELOAD_ACTIONS").value_or(2);
}

bool ready_list_from(const vok_os::env::Vars& vars) {
  auto v = vars.get("VOK_READY_LIST");
  return !(v && *v == "0");
}

Harness::Harness(ModelRouter router) : router_(std::move(router)) {}

Harness Harness::chat(std::string key) && {
  chat_ = std::move(key);
  return std::move(*this);
}

Harness Harness::goal(std::optional<Goal> goal) && {
  goal_ = std::move(goal);
  return std::move(*this);
}

Harness Harness::conversation(std::optional<std::string> digest) && {
  if (blank(digest)) {
    conversation_.reset();
  } else {
    conversation_ = std::move(digest);
  }
  return std::move(*this);
}

Harness Harness::focus(std::optional<vok_core::Focus> focus) && {
  if (focus && focus->is_empty()) focus.reset();
  focus_ = std::move(focus);
  return std::move(*this);
}

Harness Harness::pictures(std::vector<vok_model::Picture> pictures) && {
  pictures_ = std::move(pictures);
  return std::move(*this);
}

Harness Harness::rules(std::optional<RuleSelection> selection) && {
  if (selection && selection->refs.empty() && selection->omitted == 0) selection.reset();
  rules_ = std::move(selection);
  return std::move(*this);
}

Harness Harness::skills(std::optional<std::string> catalog) && {
  if (blank(catalog)) {
    skills_.reset();
  } else {
    skills_ = std::move(catalog);
  }
  return std::move(*this);
}

Harness Harness::done_before(std::vector<vok_core::Invocation> calls) && {
  done_before_ = only(std::move(calls), [](const vok_core::Invocation& c) {
    return c.risk == vok_core::action::RiskTier::Mutate &&
           c.status == vok_core::InvocationStatus::Ok;
  });
  return std::move(*this);
}

Harness Harness::cut_short(std::vector<vok_core::Invocation> calls) && {
  cut_short_ = only(std::move(calls), [](const vok_core::Invocation& c) {
    return c.risk == vok_core::action::RiskTier::Mutate;
  });
  return std::move(*this);
}

Harness Harness::approvals(std::shared_ptr<ApprovalGate> gate) && {
  approvals_ = std::move(gate);
  return std::move(*this);
}

Harness Harness::guard(std::shared_ptr<CallGuard> guard) && {
  guard_ = std::move(guard);
  return std::move(*this);
}

Harness Harness::cancel(TurnToken token) && {
  cancel_ = std::move(token);
  return std::move(*this);
}

Harness Harness::stopping(TurnToken token) && {
  stopping_ = std::move(token);
  return std::move(*this);
}

Harness Harness::steering(Steering queue) && {
  steering_ = std::move(queue);
  return std::move(*this);
}

std::string Harness::with_focus(std::string text) const {
  if (focus_ && focus_->surface && focus_->surface->path) {
    text += ' ';
    text += *focus_->surface->path;
  }
  return text;
}

bool Harness::is_cancelled() const {
  return (cancel_ && cancel_->is_cancelled()) || (stopping_ && stopping_->is_cancelled());
}

events::HarnessEvent Harness::stopped_event() const {
  const bool own = cancel_ && cancel_->is_cancelled();
  const bool stop = stopping_ && stopping_->is_cancelled();
  if (!own && stop) return events::HarnessEvent{events::HarnessEvent::Interrupted{}};
  return events::HarnessEvent{events::HarnessEvent::Cancelled{}};
}

vok_os::sync::CancelToken Harness::stop_token() const {
  if (cancel_ && stopping_) {
    return vok_os::sync::CancelToken::any_of({cancel_->sync(), stopping_->sync()});
  }
  if (cancel_) return cancel_->sync();
  if (stopping_) return stopping_->sync();
  return vok_os::sync::CancelToken::never();
}

}  // namespace vok_runtime::harness
