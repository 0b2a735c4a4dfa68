// The turn record of a worker run: session updates folded into it; see turn.hpp.
#include "vok_acp/client/turn.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_runtime/events/harness_event.hpp"

namespace vok_acp::client {

namespace {

namespace json = vok_core::json;
using HE = vok_runtime::events::HarnessEvent;

// Gives the fallback for a missing member and for one that is no string, so a malformed update
// still yields a usable event.
std::string text_at(const json::Value& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// A cost in millionths: the amount times 1,000,000, rounded half away from zero, negative
// made 0, beyond the counter's range its largest value.
std::uint64_t millionths(double amount) {
  const double scaled = std::round(amount * 1'000'000.0);
  // Written as a negation so that NaN, which compares false with everything, also gives 0. As an
  // example, 1.2345678 scales to 1234567.8 and gives 1234568.
  if (!(scaled > 0)) return 0;
  // As a double this literal is 2^64, the first value that doesn't fit. It must be caught here,
  // since casting a double out of range is undefined behaviour.
  if (scaled >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

}  // namespace

Turn::Turn(std::filesystem::path folder, std::string label, bool strict)
    : folder_(std::move(folder)), label_(std::move(label)), strict_(strict) {}

// Folds one session update into the turn by its kind. Malformed updates and other kinds are passed
// over without an error, so an agent may send more than is handled here.
void Turn::update(const json::Value& update, const vok_orchestrate::core::worker::WorkerJob& job) {
  if (!update.is_object()) return;
  const auto kind_it = update.find("sessionUpdate");
  if (kind_it == update.end() || !kind_it->is_string()) return;
  const std::string& kind = kind_it->get_ref<const std::string&>();
  // The job may have no listener; the turn's own state is kept up either way.
  const auto emit = [&](HE event) {
    if (job.on_event) job.on_event(event);
  };

  if (kind == "agent_message_chunk") {
    const auto content = update.find("content");
    if (content == update.end() || !content->is_object()) return;
    const auto text = content->find("text");
    if (text == content->end() || !text->is_string()) return;
    // Text goes into two buffers: the whole turn, and the part since the latest tool call.
    // answer() chooses between them.
    all_text_ += text->get_ref<const std::string&>();
    last_text_ += text->get_ref<const std::string&>();
  } else if (kind == "tool_call") {
    // Text before a tool call is taken as talk along the way, so only what follows the last call
    // remains here.
    last_text_.clear();
    std::string id = text_at(update, "toolCallId", "");
    std::string call_kind = text_at(update, "kind", "other");
    std::string title = text_at(update, "title", "");
    json::Value input = json::Value::object();
    input["title"] = title;
    // The event copies the id and kind; only afterwards are they moved into `calls_`, where the
    // later update looks them up.
    emit(HE{HE::ToolCall{id, "program." + call_kind, std::move(input)}});
    calls_[std::move(id)] = {std::move(call_kind), std::move(title)};
  } else if (kind == "tool_call_update") {
    const std::string id = text_at(update, "toolCallId", "");
    const std::string status = text_at(update, "status", "");
    // Progress reports send no event; only the two final states make a result.
    if (status != "completed" && status != "failed") return;
    const auto known = calls_.find(id);
    // The action's name needs the kind from the "tool_call" update, so a result for an unknown id
    // is dropped.
    if (known == calls_.end()) return;
    if (const auto title = update.find("title"); title != update.end() && title->is_string())
      known->second.second = title->get<std::string>();
    HE::ToolResult result;
    result.id = id;
    result.action = "program." + known->second.first;
    result.ok = status == "completed";
    result.summary = known->second.second;
    if (!result.ok) result.error = known->second.second;
    emit(HE{std::move(result)});
  } else if (kind == "usage_update") {
    const auto cost = update.find("cost");
    if (cost == update.end() || !cost->is_object()) return;
    const auto amount = cost->find("amount");
    if (amount == cost->end() || !amount->is_number()) return;
    // Replaces the earlier cost rather than adding to it, so the latest report counts.
    cost_ = millionths(amount->get<double>());
  }
}

// Prefers the text after the last tool call: "Looking.", a call, then "Done." gives "Done.". If
// the turn ends with a call or only white space follows it, the whole turn's text is given instead
// of an empty answer.
std::string Turn::answer() const {
  const std::string_view last = vok_core::text::trim_white_space(last_text_);
  if (!last.empty()) return std::string(last);
  return std::string(vok_core::text::trim_white_space(all_text_));
}

}  // namespace vok_acp::client
