// The methods that act on the window's conversation between and beside turns: "command" (a
// slash command line, or plain text sent as a message), "execution_mode", the two inspection
// views "trace" and "context", one call of a turn ("call"), and the session's grants
// ("session_grants", "session_grant_remove": what /grants lists "for this session", each of which
// the person may withdraw before the session ends).
//
// "command" holds the conversation's interaction from the idle check until the window's
// picture follows what the command changed, and releases it before it starts a turn or opens
// a chat. "execution_mode" has no idle check: the mode may change while a turn runs.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "conversations.hpp"
#include "feature_rows.hpp"
#include "held/held.hpp"
#include "params.hpp"
#include "picture.hpp"
#include "vok_core/action.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_turn/report/report.hpp"
#include "window_views.hpp"

namespace vok_host {

namespace {

// Inspection views carry text from the model and from tools: whatever is not UTF-8 is
// replaced rather than refused, so a view always answers.
template <class T>
Result<Value> view_json(const T& view) {
  auto json = vok_core::json::to_value(view, vok_core::json::InvalidUtf8::replace);
  if (!json) return fail(json.error().message());
  return std::move(*json);
}

}  // namespace

struct CommandParams {
  std::string line;
};

// "revision" is the mode's revision the caller saw: a change over a newer one is refused.
struct ExecutionModeParams {
  Value mode;
  std::optional<std::uint64_t> revision;
};

// "index": the turn whose trace is shown; the running or last one without it.
struct TraceParams {
  std::optional<std::uint64_t> index;
};

// "index" as for the trace; "n": the number of the call in that turn, 0 without it.
struct CallParams {
  std::optional<std::uint64_t> index;
  std::optional<std::uint64_t> n;
};

namespace {

constexpr auto kCommandParams =
    params::record<CommandParams>(params::field("line", &CommandParams::line));

constexpr auto kExecutionModeParams =
    params::record<ExecutionModeParams>(params::field("mode", &ExecutionModeParams::mode),
                                        params::field("revision", &ExecutionModeParams::revision));

constexpr auto kTraceParams =
    params::record<TraceParams>(params::field("index", &TraceParams::index));

constexpr auto kCallParams = params::record<CallParams>(params::field("index", &CallParams::index),
                                                        params::field("n", &CallParams::n));

}  // namespace

namespace {

// A command's reply as its answer. The view's record (the agents' graph of /agents) is most
// of it and already a value: a sound one is moved into its place in the answer, after
// everything before it, rather than copied there once more; one with invalid text is
// repaired with the rest, as the writer repairs it.
Result<Value> reply_json(vok_interact::command::Reply reply) {
  std::optional<vok_turn::report::Data> data;
  if (reply.report.data && vok_core::json::well_formed(reply.report.data->value))
    data = std::exchange(reply.report.data, std::nullopt);
  auto json = vok_core::json::to_value(reply, vok_core::json::InvalidUtf8::replace);
  if (!json) return fail(json.error().message());
  if (data) {
    Value value = std::exchange(*data->value, Value());
    auto shown = vok_core::json::to_value(*data, vok_core::json::InvalidUtf8::replace);
    if (!shown) return fail(shown.error().message());
    (*shown)["value"] = std::move(value);
    (*json)["report"]["data"] = std::move(*shown);  // the report's last member
  }
  return std::move(*json);
}

Result<Value> command_method(const Context& x, const CommandParams& params,
                             const CancelToken& cancel) {
  Conversations& host = x.conversations;
  const std::string& line = params.line;
  vok_interact::command::Reply reply;
  {
    auto ix = VOK_TRY(host.turns().idle(cancel));
    reply = (*ix).execute(line);
    x.picture().refresh_with(*ix);
  }
  if (reply.effect) {
    if (const auto* submit =
            std::get_if<vok_interact::command::Effect::Submit>(&reply.effect->kind)) {
      VOK_TRY(host.turns().start(submit->text, true));
    } else if (const auto* open =
                   std::get_if<vok_interact::command::Effect::Open>(&reply.effect->kind)) {
      // A chat held on another computer is shown as opening it from the chat list shows it,
      // and that sends its summary; one that is gone leaves the window's own.
      if (const auto chat = held::held_chat(x, open->text)) {
        (void)held::held_open(x, *chat, cancel);
        return reply_json(std::move(reply));
      }
    }
  }
  // The window's view follows what the command changed, unless the window shows a chat held
  // on another computer, whose summary is that computer's.
  if (!held::shown_held(x))
    x.feed->send(
        events::event_of(events::SummaryChanged{.summary = x.views().summary(host.cur())}));
  return reply_json(std::move(reply));
}

Result<Value> execution_mode_method(const Context& x, const ExecutionModeParams& params,
                                    const CancelToken& cancel) {
  Conversations& host = x.conversations;
  auto mode = vok_core::json::from_value<vok_core::ExecutionMode>(params.mode);
  if (!mode) return fail(mode.error().message());
  const std::uint64_t revision = params.revision.value_or(0);
  SharedConv conv = host.cur();
  {
    auto ix = conv->lock(cancel);
    if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
    auto set = (**ix).conversation().set_execution_mode(revision, *mode);
    if (!set) return std::unexpected(host_error(set.error()));
    conv->note(**ix);
  }
  Value summary = x.views().summary_of(conv);
  x.feed->send(events::event_of(events::SummaryChanged{.summary = summary}));
  return summary;
}

Result<Value> trace_method(const Context& x, const TraceParams& params, const CancelToken& cancel) {
  std::optional<std::uint32_t> index;
  if (const auto& n = params.index) {
    // No session holds that many turns: a number past the turn counter names none.
    if (*n > std::numeric_limits<std::uint32_t>::max()) return Value();
    index = static_cast<std::uint32_t>(*n);
  }
  auto found = x.views().trace_of(x.conversations.cur(), index, cancel);
  if (!found) return Value();
  return view_json(*found);
}

// One call of the window's turn: {"call", "invocation", "entries"}.
Result<Value> call_method(const Context& x, const CallParams& params, const CancelToken& cancel) {
  const std::uint64_t n = params.n.value_or(0);
  std::optional<std::uint32_t> index;
  if (const auto& turn = params.index) {
    // As for the trace: a number past the turn counter names no turn, so no call.
    if (*turn > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("no call #{}", n));
    index = static_cast<std::uint32_t>(*turn);
  }
  const SharedConv conv = x.conversations.cur();
  return x.views().call_of(conv, index, n, conv->about().project, cancel);
}

Result<Value> context_method(const Context& x, const Value&, const CancelToken& cancel) {
  auto view = VOK_TRY(x.picture().context(cancel));
  return view_json(view);
}

// "name": the grant class to withdraw.
struct SessionGrantParams {
  std::string name;
};

constexpr auto kSessionGrantParams =
    params::record<SessionGrantParams>(params::field("name", &SessionGrantParams::name));

// The session grants of the window's conversation, after removing `remove` when given.
Result<Value> session_grants(const Context& x, const std::optional<std::string>& remove,
                             const CancelToken& cancel) {
  SharedConv conv = x.conversations.cur();
  auto ix = conv->lock(cancel);
  if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
  const auto& gate = (**ix).gate();
  if (remove && !gate->revoke(*remove))
    return fail(fmt::format("No session grant named `{}`.", *remove));
  Value out = Value::array();
  for (const auto& g : gate->grants()) out.push_back(g);
  return out;
}

Result<Value> session_grants_listed(const Context& x, const Value&, const CancelToken& cancel) {
  return session_grants(x, std::nullopt, cancel);
}

Result<Value> session_grant_remove(const Context& x, const SessionGrantParams& params,
                                   const CancelToken& cancel) {
  return session_grants(x, params.name, cancel);
}

}  // namespace

std::span<const rows::Row> view_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("command")
          .owner()
          .held(rows::Relay::command)
          .by(params::reads<kCommandParams, &command_method>)
          .returns_page("Reply"),
      rows::row("execution_mode")
          .device()
          .refused_when_held()
          .by(params::reads<kExecutionModeParams, &execution_mode_method>)
          .returns_page("Summary"),
      // The turn's trace; null when the chat has no such turn.
      rows::row("trace")
          .device()
          .held(rows::Relay::trace)
          .by(params::reads<kTraceParams, &trace_method>)
          .returns_page("Trace | null"),
      // One call of the turn's trace with its stored invocation and its entries.
      rows::row("call")
          .device()
          .held(rows::Relay::call)
          .by(params::reads<kCallParams, &call_method>)
          .returns_page("CallDetail"),
      // The context view the next request would carry.
      rows::row("context")
          .device()
          .held(rows::Relay::context)
          .by(params::none(&context_method))
          .returns_page("ContextView"),
      // The chat's grants by name (after the removal).
      rows::row("session_grants")
          .owner()
          .refused_when_held()
          .by(params::none(&session_grants_listed))
          .returns_page("string[]"),
      rows::row("session_grant_remove")
          .owner()
          .refused_when_held()
          .by(params::reads<kSessionGrantParams, &session_grant_remove>)
          .returns_page("string[]"),
  });
  return kRows;
}

}  // namespace vok_host
