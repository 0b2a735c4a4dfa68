// Which conversation the window shows and what it is: switching (`switch_to`), changes in
// place (`change`) and bringing a background conversation forward; and a handler's Context,
// each part of the host by reference into the registry that owns it.
//
// A conversation whose turn runs is never changed under it: a switch opens a sibling for the
// change and moves the running one to the background, where its turn goes on; a change is
// refused while the current conversation works.
#include <array>

#include <fmt/format.h>

#include "context.hpp"
#include "conversations.hpp"
#include "params.hpp"
#include "picture.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/project.hpp"
#include "vok_core/surface.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/events.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"
#include "window_views.hpp"

namespace vok_host {

namespace {

std::unexpected<HostError> wait_failed(vok_os::sync::WaitError e) {
  return fail(std::string(vok_os::sync::to_string(e)));
}

}  // namespace

Result<Value> Conversations::switch_to(std::optional<std::string> target, const Change& change,
                                       const CancelToken& cancel) {
  auto send = send_lock_.lock(cancel);
  if (!send) return wait_failed(send.error());
  SharedConv c = cur();
  if (target) {
    if (*target == c->session()) return views_->summary(cur());
    if (SharedConv back = take_background(*target)) return bring_forward(std::move(back), cancel);
  }
  const std::string old_project = c->about().project;

  SharedConv next;
  if (c->is_running()) {
    const vok_core::Project project = VOK_TRY(picture_.project());
    SharedConv sibling =
        VOK_TRY(open_sibling(target ? std::string_view(*target) : c->session(), project.id.str()));
    {
      auto ix = sibling->lock(cancel);
      if (!ix) return wait_failed(ix.error());
      // With a target the sibling already shows it; otherwise the change makes it.
      if (!target) VOK_TRY(change(**ix));
      sibling->note(**ix);
    }
    if (sibling->session() == c->session()) return views_->summary(cur());
    next = std::move(sibling);
  } else {
    {
      auto ix = c->lock(cancel);
      if (!ix) return wait_failed(ix.error());
      VOK_TRY(change(**ix));
      (**ix).conversation().follow_model();
      c->note(**ix);
    }
    // A focus reported for the old project must not reach the next turn of another one.
    if (c->about().project != old_project) c->set_focus(std::nullopt);
    next = c;
  }

  if (SharedConv back = take_background(next->session()))
    return bring_forward(std::move(back), cancel);
  if (next != c) {
    set_current(next);
    if (target) announce_project(old_project, next);
  }
  picture_.refresh(cancel);
  Value answer = views_->summary(cur());
  emit(events::event_of(events::SummaryChanged{.summary = answer}));
  emit_working();
  return answer;
}

Value Conversations::bring_forward(SharedConv conv, const CancelToken& cancel) {
  const std::string previous = cur()->about().project;
  // The replaced conversation goes to the background only while its turn runs.
  set_current(conv);
  announce_project(previous, conv);
  if (conv->is_running()) {
    About about = conv->about();
    following_.follow(about.orchestrator);
    auto stored = engine_->store()->projects().get(about.project);
    if (stored && *stored) picture_.show_project(std::move(**stored));
  } else {
    if (auto ix = conv->lock(cancel)) (**ix).conversation().follow_model();
    picture_.refresh(cancel);
  }
  Value answer = views_->summary(cur());
  emit(events::event_of(events::SummaryChanged{.summary = answer}));
  emit_working();
  return answer;
}

Result<Value> Conversations::change(const Change& change, const CancelToken& cancel) {
  {
    Conv::Lock ix = VOK_TRY(turns().idle(cancel));
    VOK_TRY(change(*ix));
    // Notes the change in the conversation's about record and rebuilds the window's picture.
    picture_.refresh_with(*ix);
  }
  Value answer = views_->summary(cur());
  emit(events::event_of(events::SummaryChanged{.summary = answer}));
  return answer;
}

Context::Context(Conversations& registry)
    : conversations(registry), feed(registry.feed_), engine(registry.engine_) {}

const HostSetup& Context::setup() const {
  return conversations.setup_;
}
Picture& Context::picture() const {
  return conversations.picture_;
}
Approvals& Context::approvals() const {
  return *conversations.approvals_;
}
vok_interact::interaction::OrchestratorSet& Context::Agents::orchestrators() const {
  return registry_.orchestrators_;
}
vok_os::sync::Mutex<std::monostate>& Context::send_lock() const {
  return conversations.send_lock_;
}
const vok_interact::interaction::SharedLabelers& Context::Agents::labelers() const {
  return registry_.labelers_;
}
vok_interact::interaction::Siblings& Context::Agents::siblings() const {
  return registry_.siblings_;
}
const vok_interact::links::Links& Context::followed_links() const {
  return conversations.followed_links();
}
Views& Context::views() const {
  return *conversations.views_;
}
webhooks::State& Context::webhooks() const {
  return *conversations.webhooks_;
}
copy::Locks& Context::copy_locks() const {
  return *conversations.copy_locks_;
}
held::Desk& Context::held() const {
  return *conversations.held_;
}
const vok_sdk::Vok& Context::Agents::facade() const {
  return registry_.siblings_.vok;
}
std::shared_ptr<const vok_interact::links::Links> Context::links() const {
  return conversations.followed_links_;
}
client::Api& Context::client() const {
  return *conversations.client_;
}
const UiInfo& Context::ui() const {
  return conversations.setup_.ui;
}
const vok_core::json::Value& Context::commands() const {
  return conversations.commands_;
}
ResourceFamily& Context::resources() const {
  return *conversations.resources_;
}
Notices& Context::notices() const {
  return *conversations.notices_;
}
GroupDesk& Context::groups() const {
  return *conversations.groups_;
}
dictation::Desk& Context::dictations() const {
  return *conversations.dictations_;
}

}  // namespace vok_host
