// The methods that drive the window's turn: "send", "steer", "cancel" and "approve".
//
// "send" holds the send lock for its whole run, which ends once the turn's start is stored
// (the turn's thread takes the send lock only after its run). Asking cannot be switched off from
// outside: `ask` false is honoured only when the window's own page sent it, which its command
// bridge says with the private member "_own_page" (transports strip every "_" member a caller
// sent).
#include <fmt/format.h>

#include <array>

#include "approvals.hpp"
#include "context.hpp"
#include "conversations.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace {

// Nothing but white space, Unicode's (an ideographic or no-break space among it).
bool blank(std::string_view text) {
  return vok_core::text::trim_white_space(text).empty();
}

}  // namespace

// "execution_mode" (with its "execution_mode_revision") is the mode the sender saw: the
// message goes only while the chat is still in it. "images" are files of the chat's folder.
struct SendParams {
  std::string text;
  bool ask = true;
  bool own_page = false;
  std::optional<Value> execution_mode;
  std::optional<std::uint64_t> execution_mode_revision;
  std::vector<std::string> images;
};

struct SteerParams {
  std::string session;
  std::string text;
};

struct CancelParams {
  std::string session;
};

// "id": a number names an approval of this program's chats, a text one of an orchestrator.
struct ApproveParams {
  Value decision;
  Value id;
  bool owner = false;  // "_owner": the owner answers
};

namespace {

constexpr auto kSendParams = params::record<SendParams>(
    params::field("text", &SendParams::text), params::field("ask", &SendParams::ask),
    params::field("_own_page", &SendParams::own_page),
    params::field("execution_mode", &SendParams::execution_mode),
    params::field("execution_mode_revision", &SendParams::execution_mode_revision),
    params::field("images", &SendParams::images));

constexpr auto kSteerParams = params::record<SteerParams>(
    params::field("session", &SteerParams::session), params::field("text", &SteerParams::text));

constexpr auto kCancelParams =
    params::record<CancelParams>(params::field("session", &CancelParams::session));

constexpr auto kApproveParams = params::record<ApproveParams>(
    params::field("decision", &ApproveParams::decision), params::field("id", &ApproveParams::id),
    params::field("_owner", &ApproveParams::owner));

// "send" answers once the person's message is stored; "steer" once the text is queued for
// the running turn.
struct Started {
  bool started = true;
};
constexpr auto kStarted =
    answers::record<Started>(vok_core::json::field("started", &Started::started));

struct Queued {
  bool queued = true;
};
constexpr auto kQueued = answers::record<Queued>(vok_core::json::field("queued", &Queued::queued));

Result<Value> send_method(const Context& x, const SendParams& params, const CancelToken& cancel) {
  Conversations& host = x.conversations;
  const std::string& text = params.text;
  if (blank(text)) return fail("nothing to send");
  const bool ask = params.ask;
  if (!ask && !params.own_page)
    return fail("asking can be switched off only in this computer's window");
  auto held = x.send_lock().lock(cancel);
  if (!held) return fail(std::string(vok_os::sync::to_string(held.error())));
  if (params.execution_mode) {
    auto mode = vok_core::json::from_value<vok_core::ExecutionMode>(*params.execution_mode);
    if (!mode) return fail(mode.error().message());
    const std::uint64_t revision = params.execution_mode_revision.value_or(0);
    auto ix = host.cur()->lock(cancel);
    if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
    const auto summary = (**ix).views().summary();
    if (summary.execution_mode != *mode || summary.execution_mode_revision != revision)
      return fail("the execution mode changed; review it and send again");
  }
  SharedConv conv = host.cur();
  auto attached = VOK_TRY(host.turns().attachments(params.images, conv, cancel));
  // "started" is answered once the person's message is stored, so a message that was
  // acknowledged is found after a crash (interrupted, and carried over); a turn that ends
  // before storing it has already told why in its "turn_finished".
  vok_os::sync::OneShot<bool>::Receiver begun;
  VOK_TRY(host.turns().start_with(conv, text, ask, std::move(attached), &begun));
  (void)begun.recv(cancel);
  return answers::of(kStarted, Started{});
}

// The conversation a "steer" or "cancel" names: the window's when no session is given, the
// open conversation of that session otherwise; none for a session that is not open, since a
// device's cancel of a chat closed meanwhile would otherwise stop another chat's turn.
SharedConv addressed_conv(const Conversations& host, std::string_view session) {
  if (session.empty()) return host.cur();
  return host.conv_of(session);
}

Result<Value> steer_method(const Context& x, const SteerParams& params, const CancelToken&) {
  SharedConv conv = addressed_conv(x.conversations, params.session);
  auto running = conv ? conv->running() : std::nullopt;
  if (!running) return fail("no turn is running");
  VOK_TRY(running->steer(params.text));
  return answers::of(kQueued, Queued{});
}

Result<Value> cancel_method(const Context& x, const CancelParams& params, const CancelToken&) {
  SharedConv conv = addressed_conv(x.conversations, params.session);
  if (!conv) return fail("no turn is running");
  auto running = conv->running();
  if (!running) return answers::done();
  auto drained = running->control.cancel.cancel_and_wait();
  if (!drained) return fail(drained.error().message());
  return answers::done();
}

Result<Value> approve_method(const Context& x, const ApproveParams& params, const CancelToken&) {
  auto decision = vok_core::json::from_value<ApprovalDecision>(params.decision);
  if (!decision) return fail(decision.error().message());
  const Value& id = params.id;
  if (id.is_string()) {
    // An orchestrated task's question or an automation run's, answered as the person: the
    // row admits the callers that may answer the owner's approvals, and no other.
    const std::string question = id.get<std::string>();
    const vok_interact::interaction::OrchestratorSet& set = x.agents().orchestrators();
    VOK_TRY(may_give(set, *x.engine->store(), question, *decision, params.owner));
    // Closed once, by this call, before the answer, so a caller that reads the feed next
    // finds the question gone. The orchestrator announces a task's answered question, which
    // the attention forwarder would close again: it leaves out a question marked here. A
    // run's question is not announced.
    bool run_question = false;
    if (set.automation) {
      auto found = set.automation(*x.engine->store(), question);
      if (!found) return std::unexpected(host_error(found.error()));
      run_question = found->has_value();
    }
    Approvals& approvals = x.approvals();
    if (!run_question) approvals.answering(question);
    auto answered = set.answer_with_engine(*x.engine->store(), question, *decision);
    if (!answered) {
      if (!run_question) approvals.left_open(question);
      return std::unexpected(host_error(answered.error()));
    }
    x.feed->send(events::event_of(events::ApprovalClosed{.id = id}));
    return answers::done();
  }
  // Approval ids start at 1: a call without one (or with one that is no whole number) names
  // 0, which no question has.
  const std::uint64_t number = params::count_of(id).value_or(0);
  Approvals& approvals = x.approvals();
  // Connecting an outside account, installing a tool or changing a protected folder acts as
  // the person on this computer: a paired device may turn such a question down, never allow it.
  VOK_TRY(approvals.may_answer(number, *decision, params.owner));
  VOK_TRY(approvals.answer(number, *decision));
  return answers::done();
}

}  // namespace

std::span<const rows::Row> turn_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("send")
          .device()
          .held(rows::Relay::send)
          .gives(rows::kOwnPage)
          .by(params::reads<kSendParams, &send_method>)
          .returns(answers::shape<kStarted>),
      rows::row("steer")
          .device()
          .held(rows::Relay::chat_named)
          .by(params::reads<kSteerParams, &steer_method>)
          .returns(answers::shape<kQueued>),
      rows::row("cancel")
          .device()
          .held(rows::Relay::chat_named)
          .by(params::reads<kCancelParams, &cancel_method>)
          .returns(answers::shape<answers::kDone>),
      rows::row("approve")
          .device()
          .held(rows::Relay::approve)
          .gives(rows::kOwner)
          .by(params::reads<kApproveParams, &approve_method>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

}  // namespace vok_host
