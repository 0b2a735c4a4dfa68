// A ModelCaller for stage tests: answers each call with the next scripted outcome and keeps
// a copy of every request it was given.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vok_runtime/harness/model_call.hpp"

namespace vok_test {

struct SeenCall {
  vok_runtime::events::CallRole role;
  std::string system;
  std::vector<vok_model::Message> messages;
  std::size_t tools = 0;
  bool stream = false;
  bool memory_check = false;
};

class ScriptedCaller {
 public:
  // A reply with this text.
  ScriptedCaller& reply(std::string text) {
    vok_model::Completion c;
    c.text = std::move(text);
    state_->script.emplace_back(std::optional<vok_model::Completion>(std::move(c)));
    return *this;
  }
  // The turn stopped during the call.
  ScriptedCaller& stopped() {
    state_->script.emplace_back(std::optional<vok_model::Completion>());
    return *this;
  }
  ScriptedCaller& fail(vok_runtime::AgentError error) {
    state_->script.emplace_back(std::unexpected(std::move(error)));
    return *this;
  }

  vok_runtime::harness::ModelCaller caller() const {
    return [state = state_](const vok_runtime::harness::ModelCallInput& in) {
      state->seen.push_back(
          SeenCall{.role = in.role,
                   .system = std::string(in.system),
                   .messages = in.messages ? *in.messages : std::vector<vok_model::Message>(),
                   .tools = in.tools ? in.tools->size() : 0,
                   .stream = in.stream,
                   .memory_check = static_cast<bool>(in.memory_check)});
      vok_runtime::harness::ModelOutcome next = std::move(state->script.front());
      state->script.pop_front();
      return next;
    };
  }

  const std::vector<SeenCall>& seen() const { return state_->seen; }

 private:
  struct State {
    std::deque<vok_runtime::harness::ModelOutcome> script;
    std::vector<SeenCall> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vok_test
