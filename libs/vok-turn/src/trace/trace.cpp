// Interpreting a turn record into a trace, and the JSON forms of traces and call views (see
// trace.hpp and call_view.hpp).
//
// `interpret` keeps two working values across its one pass: the current step (the latest
// step index) and the asked flag (an approval_requested came after the latest tool_call).
// Events find their call view as follows, always the newest match first:
//   tool_call           opens view n = calls so far + 1, status running
//   tool_result         the view with the event's id, whatever its status: ok or failed,
//                       with the result's summary, error, duration, invocation and tokens
//   duplicate           the running view of the event's action: reused, with the stand-in
//   needs_approval      the running view of the action: refused
//   approval_resolved   the running view of the action: its approval (remembered when not
//                       asked); denied when the decision is deny
//   context             for every view of an earlier step that is ok, failed or reused: one
//                       more request saw it whole when its step is at least the report's
//                       compressed rounds, else it left the window at the current step
//                       (once)
// A record that is no longer live ends with its running views not_run.
#include "vok_turn/trace/trace.hpp"

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_turn/trace/trace_records.hpp"

namespace vok_turn::trace {

namespace {

namespace json = vok_core::json;
using vok_runtime::events::HarnessEvent;

constexpr auto kCallStatus = json::vocabulary<CallStatus>({
    {"running", CallStatus::Running},
    {"ok", CallStatus::Ok},
    {"failed", CallStatus::Failed},
    {"denied", CallStatus::Denied},
    {"refused", CallStatus::Refused},
    {"reused", CallStatus::Reused},
    {"not_run", CallStatus::NotRun},
});

// The newest view, searching from the last, that `match` accepts.
template <class Match>
CallView* newest(std::vector<CallView>& calls, Match match) {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (match(*it)) return &*it;
  return nullptr;
}

CallView* running(std::vector<CallView>& calls, std::string_view action) {
  return newest(calls, [&](const CallView& v) {
    return v.status == CallStatus::Running && v.action == action;
  });
}

bool holds_result(CallStatus status) {
  return status == CallStatus::Ok || status == CallStatus::Failed || status == CallStatus::Reused;
}

// Applies one event's rule and answers the view it is linked to, if any.
class Interpreter {
 public:
  explicit Interpreter(Trace& trace) : t_(trace) {}

  std::uint64_t step() const { return step_; }

  CallView* apply(std::uint64_t at_ms, const HarnessEvent& event) {
    return std::visit([&](const auto& e) { return on(at_ms, e); }, event.kind);
  }

 private:
  CallView* on(std::uint64_t, const HarnessEvent::Step& e) {
    step_ = e.index;
    t_.steps = std::max(t_.steps, e.index);
    return nullptr;
  }
  CallView* on(std::uint64_t, const HarnessEvent::Context& e) {
    for (CallView& v : t_.calls) {
      if (v.step >= step_ || !holds_result(v.status)) continue;
      if (v.step >= e.report.compressed_rounds) {
        ++v.seen_by_requests;
      } else if (!v.left_window_at) {
        v.left_window_at = step_;
      }
    }
    t_.requests.push_back(e.report);
    return nullptr;
  }
  CallView* on(std::uint64_t, const HarnessEvent::ModelCall& e) {
    ++t_.model_calls;
    t_.prompt_tokens += e.usage.prompt_tokens;
    t_.completion_tokens += e.usage.completion_tokens;
    t_.cached_tokens += e.usage.cached_tokens;
    t_.measured = t_.measured && e.usage.measured;
    return nullptr;
  }
  CallView* on(std::uint64_t at_ms, const HarnessEvent::ToolCall& e) {
    t_.calls.push_back(CallView{.n = t_.calls.size() + 1,
                                .id = e.id,
                                .action = e.action,
                                .input = e.input,
                                .step = step_,
                                .at_ms = at_ms,
                                .status = CallStatus::Running,
                                .summary = {},
                                .error = {},
                                .duration_ms = {},
                                .invocation = {},
                                .approval = {},
                                .context_tokens = {},
                                .seen_by_requests = 0,
                                .left_window_at = {}});
    asked_ = false;
    return &t_.calls.back();
  }
  CallView* on(std::uint64_t, const HarnessEvent::ToolResult& e) {
    CallView* v = newest(t_.calls, [&](const CallView& c) { return c.id == e.id; });
    if (!v) return nullptr;
    v->status = e.ok ? CallStatus::Ok : CallStatus::Failed;
    v->summary = e.summary;
    v->error = e.error;
    v->duration_ms = e.duration_ms;
    v->invocation = e.invocation;
    v->context_tokens = e.context_tokens;
    return v;
  }
  CallView* on(std::uint64_t, const HarnessEvent::Duplicate& e) {
    CallView* v = running(t_.calls, e.action);
    if (!v) return nullptr;
    v->status = CallStatus::Reused;
    v->summary = e.reused;
    return v;
  }
  CallView* on(std::uint64_t, const HarnessEvent::NeedsApproval& e) {
    CallView* v = running(t_.calls, e.action);
    if (v) v->status = CallStatus::Refused;
    return v;
  }
  CallView* on(std::uint64_t, const HarnessEvent::ApprovalRequested&) {
    asked_ = true;
    return nullptr;
  }
  CallView* on(std::uint64_t, const HarnessEvent::ApprovalResolved& e) {
    CallView* v = running(t_.calls, e.action);
    if (!v) return nullptr;
    v->approval =
        ApprovalView{.grant_class = e.grant_class, .decision = e.decision, .remembered = !asked_};
    if (e.decision == ApprovalDecision::Deny) v->status = CallStatus::Denied;
    return v;
  }
  template <class Other>
  CallView* on(std::uint64_t, const Other&) {
    return nullptr;
  }

  Trace& t_;
  std::uint64_t step_ = 0;
  bool asked_ = false;
};

// The number of JSON values in `text`, counted from its structure (every value but the
// first follows a "[", a "{" or a ","; object keys come before a ":" and are not values),
// so a document can be refused before it is parsed. Exact for well-formed text; malformed
// text fails in the parser anyway.
std::size_t count_values(std::string_view text) {
  std::size_t values = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      ++values;
    }
  }
  return values;
}

json::Status check_size(std::string_view text, std::string_view what) {
  if (text.size() > kMaxTraceBytes)
    return std::unexpected(json::Error::data(
        ::fmt::format("the {} is larger than {} MiB", what, kMaxTraceBytes >> 20)));
  if (count_values(text) > kMaxTraceValues)
    return std::unexpected(json::Error::data(
        ::fmt::format("the {} holds more than {} JSON values", what, kMaxTraceValues)));
  return {};
}

// Refuses a list of the document's root (by key in the object form, by position in the
// array form) that holds more than kMaxTraceItems elements.
json::Status check_lists(const json::Doc& doc, std::string_view what,
                         std::initializer_list<std::pair<std::string_view, std::uint32_t>> lists) {
  const json::Node& root = doc.node(json::Doc::root);
  std::uint32_t position = 0;
  for (std::uint32_t i = root.first; i != 0; i = doc.node(i).next, ++position) {
    const json::Node& member = doc.node(i);
    if (member.kind != json::Kind::array || member.count <= kMaxTraceItems) continue;
    for (const auto& [key, pos] : lists) {
      const bool named = root.kind == json::Kind::object ? member.key == key : position == pos;
      if (named)
        return std::unexpected(json::Error::data(
            ::fmt::format("the {} has more than {} {}", what, kMaxTraceItems, key)));
    }
  }
  return {};
}

template <class T>
json::Result<T> read_bounded(
    std::string_view text, std::string_view what,
    std::initializer_list<std::pair<std::string_view, std::uint32_t>> lists) {
  VOK_TRY(check_size(text, what));
  const json::Doc doc = VOK_TRY(json::Doc::parse(text, json::ValueErrors::defer));
  VOK_TRY(check_lists(doc, what, lists));
  T out{};
  VOK_TRY(json::read(json::In(doc, json::Doc::root, json::Mode::text), out));
  return out;
}

}  // namespace

VOK_JSON_CODEC_FROM(CallStatus, kCallStatus)
VOK_JSON_CODEC_FROM(CallView, records::kCallView)
VOK_JSON_CODEC_FROM(Trace, records::kTrace)

const CallView* Trace::call(std::uint64_t n) const {
  for (const CallView& v : calls)
    if (v.n == n) return &v;
  return nullptr;
}

Trace interpret(const TurnRecord& record) {
  Trace t{.input = record.input,
          .elapsed_ms = record.elapsed_ms,
          .cancelled = record.cancelled,
          .error = record.error,
          .live = record.live,
          .steps = 0,
          .model_calls = 0,
          .prompt_tokens = 0,
          .completion_tokens = 0,
          .cached_tokens = 0,
          .measured = true,
          .requests = {},
          .entries = {},
          .calls = {}};
  t.entries.reserve(record.events.size());
  Interpreter interpreter(t);
  for (const Timed& timed : record.events) {
    const CallView* linked = interpreter.apply(timed.at_ms, timed.event);
    const std::optional<std::uint64_t> call =
        linked ? std::optional<std::uint64_t>(linked->n) : std::nullopt;
    auto wording = entry(timed.event);
    if (!wording) continue;
    t.entries.push_back(TraceEntry{.at_ms = timed.at_ms,
                                   .step = interpreter.step(),
                                   .kind = wording->kind,
                                   .text = std::move(wording->text),
                                   .detail = std::move(wording->detail),
                                   .call = call,
                                   .tone = wording->tone});
  }
  if (!record.live) {
    for (CallView& v : t.calls)
      if (v.status == CallStatus::Running) v.status = CallStatus::NotRun;
  }
  return t;
}

json::Result<TurnRecord> read_turn_record(std::string_view text) {
  return read_bounded<TurnRecord>(text, "turn record", {{"events", 1}});
}

}  // namespace vok_turn::trace
