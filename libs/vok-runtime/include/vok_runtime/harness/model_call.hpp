// One model call of a turn: the request as the caller assembled it, and how its outcome is
// answered. `call_model` (model_call.cpp) sends it to the provider that serves its role,
// streams the reply's text to the turn's sink, retries transient failures with waits that end
// when the turn is stopped, and counts the call in the turn's metrics.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/completion.hpp"
#include "vok_model/message.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/events/metrics.hpp"

namespace vok_runtime::harness {

class Harness;

// A request's messages and tools, shared with the call rather than copied into it: an attempt
// dropped on a stop may still be running after `call_model` returned, so it keeps them alive
// itself. None counts as empty.
using SharedMessages = std::shared_ptr<const std::vector<vok_model::Message>>;
using SharedTools = std::shared_ptr<const std::vector<vok_model::ToolDef>>;

template <class T>
std::shared_ptr<const std::vector<T>> share(std::vector<T> items) {
  return std::make_shared<const std::vector<T>>(std::move(items));
}

struct ModelCallInput {
  events::CallRole role = events::CallRole::Reason;
  std::string_view system;
  SharedMessages messages;
  SharedTools tools;
  bool stream = false;  // pass reply text to the sink as it arrives
  // Receives the streamed text of a reply the provider found malformed; with none, such a
  // reply is retried like any transient failure.
  std::string* raw_reply = nullptr;
  // Checks, before every attempt, that the project memory the prompt was built from is still
  // the stored one (the memory-changed error when not). None: nothing to check.
  std::function<Status()> memory_check;
};

// The completion; none when the turn was stopped during the call or one of its waits.
using ModelOutcome = Result<std::optional<vok_model::Completion>>;

ModelOutcome call_model(const Harness& harness, const ModelCallInput& input,
                        events::Metrics& metrics, const events::EventSink& sink);

// How stages that call the model themselves (plan, forced answer, critic) reach it: the turn
// binds `call_model` to its harness, metrics and sink.
using ModelCaller = std::function<ModelOutcome(const ModelCallInput&)>;

}  // namespace vok_runtime::harness
