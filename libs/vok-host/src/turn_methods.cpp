// The methods that drive the window's turn: "send", "steer", "cancel" and "approve".
//
// "send" holds the send lock for its whole run, which ends once the turn's start is stored
// (the turn's thread takes the send lock only after its run). Asking cannot be switched off from
// outside: `ask` false is honoured only when the window's own page sent it, which its command
// bridge says with the private member "_own_page" (transports strip every "_" member a caller
// sent).
#include <fmt/format.h>
#include <array>

#include "conversations.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/events.hpp"
#include "vok_host/params.hpp"

namespace vok_host {

namespace {

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

Result<Value> Conversations::send(const Value& params, const CancelToken& cancel) {
  const std::string text = params::text(params, "text");
  if (blank(text)) return fail("nothing to send");
  const bool ask = params::flag(params, "ask", true);
  if (!ask && !params::flag(params, "_own_page", false))
    return fail("asking can be switched off only in this computer's window");
  auto held = send_lock_.lock(cancel);
  if (!held) return fail(std::string(vok_os::sync::to_string(held.error())));
  if (params.is_object() && params.contains("execution_mode")) {
    auto mode = vok_core::json::from_value<vok_core::ExecutionMode>(params["execution_mode"]);
    if (!mode) return fail(mode.error().message());
    const std::uint64_t revision = params::count(params, "execution_mode_revision").value_or(0);
    auto ix = cur()->lock(cancel);
    if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
    const auto summary = (**ix).summary();
    if (summary.execution_mode != *mode || summary.execution_mode_revision != revision)
      return fail("the execution mode changed; review it and send again");
  }
  SharedConv conv = cur();
  auto attached = VOK_TRY(attachments(params, conv, cancel));
  // "started" is answered once the person's message is stored, so a message that was
  // acknowledged is found after a crash (interrupted, and carried over); a turn that ends
  // before storing it has already told why in its "turn_finished".
  vok_os::sync::OneShot<bool>::Receiver begun;
  VOK_TRY(start_turn_with(conv, text, ask, std::move(attached), &begun));
  (void)begun.recv(cancel);
  return Value{{"started", true}};
}

// The conversation a "steer" or "cancel" names: the window's when no session is given, the
// open conversation of that session otherwise; none for a session that is not open.
SharedConv Conversations::addressed(const Value& params) const {
  const std::string session = params::text(params, "session");
  if (session.empty()) return cur();
  return conv_of(session);
}

Result<Value> Conversations::steer(const Value& params) {
  SharedConv conv = addressed(params);
  auto running = conv ? conv->running() : std::nullopt;
  if (!running) return fail("no turn is running");
  running->control.steering.push(params::text(params, "text"));
  return Value{{"queued", true}};
}

Result<Value> Conversations::cancel(const Value& params) {
  SharedConv conv = addressed(params);
  if (!conv) return fail("no turn is running");
  auto running = conv->running();
  if (!running) return Value::object();
  auto drained = running->control.cancel.cancel_and_wait();
  if (!drained) return fail(drained.error().message());
  return Value::object();
}

Result<Value> Conversations::approve(const Value& params) {
  auto decision = vok_core::json::from_value<ApprovalDecision>(params::member(params, "decision"));
  if (!decision) return fail(decision.error().message());
  const Value id = params::member(params, "id");
  if (id.is_string()) {
    auto answered = orchestrators_.answer(id.get<std::string>(), *decision);
    if (!answered) return std::unexpected(host_error(answered.error()));
    emit(events::event_of(events::ApprovalClosed{.id = id}));
    return Value::object();
  }
  // Approval ids start at 1: a call without one names none.
  auto number = params::count(params, "id");
  if (!number) return fail("which approval?");
  VOK_TRY(answer_approval(*number, *decision));
  return Value::object();
}

std::span<const rows::Row> Conversations::turn_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("send")
          .device()
          .chat_scoped()
          .gives(rows::kOwnPage)
          .by([](const Context& x, const Value& p, const CancelToken& c) {
            return x.conversations.send(p, c);
          }),
      rows::row("steer").device().chat_scoped().by(
          [](const Context& x, const Value& p, const CancelToken&) {
            return x.conversations.steer(p);
          }),
      rows::row("cancel").device().chat_scoped().by(
          [](const Context& x, const Value& p, const CancelToken&) {
            return x.conversations.cancel(p);
          }),
      rows::row("approve").device().chat_scoped().by(
          [](const Context& x, const Value& p, const CancelToken&) {
            return x.conversations.approve(p);
          }),
  });
  return kRows;
}

}  // namespace vok_host
