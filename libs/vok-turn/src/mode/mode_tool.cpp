// The mode tool (see mode_tool.hpp).
#include "vok_turn/mode/mode_tool.hpp"
#include "vok_core/json/value.hpp"
#include "vok_tools/action_cache.hpp"

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"

namespace vok_turn::mode {

namespace {

namespace json = vok_core::json;

// Lets a call ask for another chat mode without changing the mode of the running turn.
// `ModeTool::run` checks the requested mode and stores it in a `PendingMode` shared with whoever
// built the tool through `turn_tools`; `take` later hands it over. `distill` reduces the tool's
// output to its reply sentence. The action name links the descriptor, the error and the distiller,
// so all of them use this constant.
constexpr std::string_view kModeSet = "mode.set";
constexpr std::string_view kBadMode = "mode is plan, manual or auto";

}  // namespace

// A later call replaces a mode that has not been taken yet; requests do not queue up.
void PendingMode::set(ExecutionMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

// Reading and clearing happen under one lock, so a stored mode is handed out once even when two
// threads call this together.
std::optional<ExecutionMode> PendingMode::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(mode_, std::nullopt);
}

// Leaves the stored mode in place for a later `take`.
std::optional<ExecutionMode> PendingMode::peek() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

vok_tools::ActionDescriptor mode_set_descriptor() {
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  json::Value mode = json::Value::object();
  mode["type"] = "string";
  mode["enum"] = json::Value::array({"plan", "manual", "auto"});
  schema["properties"] = json::Value::object();
  schema["properties"]["mode"] = std::move(mode);
  schema["required"] = json::Value::array({"mode"});
  auto d = vok_tools::ActionDescriptor::create(
               std::string(kModeSet),
               "Set this chat's mode for its next message: plan (no changes), manual (ask before "
               "changes) or auto. Only when the person asks.",
               vok_core::RiskTier::Mutate)
               .with_input_schema(std::move(schema));
  d.ask_each_time = true;
  d.person_only = true;
  d.stays_in_plan = true;
  d.ends_with_short_reply = true;
  return d;
}

// The descriptions, made once (action_list).
static std::vector<vok_tools::ActionDescriptor> mode_descriptions() {
  return {mode_set_descriptor()};
}

// Copies the descriptors out of the shared list, so a caller may change its vector freely.
std::vector<vok_tools::ActionDescriptor> ModeTool::actions() {
  return *action_list();
}

vok_tools::ActionList ModeTool::action_list() {
  return vok_tools::made_once([] { return mode_descriptions(); });
}

vok_tools::AdapterHealth ModeTool::health(const vok_os::sync::CancelToken&) {
  return vok_tools::AdapterHealth{.detail = {}, .ok = true};
}

vok_tools::Result<vok_tools::ActionOutput> ModeTool::run(std::string_view, vok_tools::Value input,
                                                         const vok_tools::RunCtx&,
                                                         const vok_os::sync::CancelToken&) {
  // Stays null when the input is not an object or lacks the key, so those cases take the same path
  // through `from_value` as a wrong value.
  json::Value member = json::Value();
  if (input.is_object())
    if (auto it = input.find("mode"); it != input.end()) member = *it;
  auto wanted = json::from_value<ExecutionMode>(member);
  if (!wanted) return std::unexpected(vok_tools::AdapterError::bad_input(kModeSet, kBadMode));

  std::string reply;
  if (*wanted == current_) {
    reply = ::fmt::format("This chat is already in {} mode.", vok_core::action::text(*wanted));
  } else {
    // Only the pending mode is written; `current_` keeps its value, which is why the reply names
    // both. From manual to auto, it says the chat switches to auto and this turn keeps manual.
    pending_->set(*wanted);
    reply = ::fmt::format(
        "Approved. The chat switches to {} mode from the person's next message. This turn keeps "
        "{}. Tell the person.",
        vok_core::action::text(*wanted), vok_core::action::text(current_));
  }
  json::Value out = json::Value::object();
  out["result"] = std::move(reply);
  return vok_tools::ActionOutput(std::move(out));
}

// Gives none for other actions. For this one it gives a result even when "result" is missing or
// not a string, with empty text.
std::optional<vok_runtime::distill::Distilled> distill(std::string_view action,
                                                       const json::Value& output) {
  if (action != kModeSet) return std::nullopt;
  std::string text;
  if (output.is_object())
    if (auto it = output.find("result"); it != output.end() && it->is_string())
      text = it->get<std::string>();
  return vok_runtime::distill::Distilled{std::move(text), {}};
}

// The adapter holds a share of `pending`, so a caller that wants to read the choice afterwards
// must keep its own copy of the pointer.
vok_sdk::TurnTools turn_tools(ExecutionMode current, std::shared_ptr<PendingMode> pending) {
  return vok_sdk::TurnTools{.adapter = std::make_shared<ModeTool>(current, std::move(pending)),
                            .distiller = vok_runtime::distill::Distiller(&distill)};
}

}  // namespace vok_turn::mode
