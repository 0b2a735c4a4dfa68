// Completions from reply envelopes; the codex reply shapes and their refusal.
#include "cli/reply_completion.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "cli/json_member.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/cli/failures.hpp"
#include "vok_os/log.hpp"

namespace vok_model::cli {

namespace {

using Json = nlohmann::ordered_json;

// One instance is shared by codex_shape, which looks a key up, and refused, which inserts it, so
// both take the mutex. Neither erases a key: once inserted, it keeps its model on the legacy shape
// until the program ends.
struct LegacyShapes {
  std::mutex mutex;
  std::set<std::string, std::less<>> keys;
};

LegacyShapes& legacy_shapes() {
  static LegacyShapes* l = new LegacyShapes();  // lives to the end of the program
  return *l;
}

}  // namespace

Result<Completion> completion(const CliModel& model, const Json& reply, Usage usage,
                              const reply::ReplyShape& shape) {
  Completion out;
  if (const Json* text = detail::json_member(reply, "text"); text && text->is_string())
    out.text = text->get<std::string>();
  out.usage = usage;
  const Json* action = detail::json_member(reply, "action");
  // Returns before fetch_add, so a plain reply uses up no turn number. A reply without an action
  // goes on and is still searched for tool calls.
  if (action && action->is_string() && action->get<std::string>() == "reply") return out;
  // fetch_add returns the old value and raises the counter in one step, so two turns of the same
  // model cannot build the same call id.
  const std::uint64_t n = model.turns.fetch_add(1);
  const std::string_view provider = provider_name(model.record().kind());
  const Json* calls = detail::json_member(reply, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  static const Json kNull;
  std::size_t i = 0;
  for (const auto& call : *calls) {
    // Counts every entry, skipped ones too, so an id shows the place in the reply's array: when
    // entry 0 has no name, the call in entry 1 on turn 3 gets an id ending in "_3_1".
    const std::size_t position = i++;
    const Json* name_value = detail::json_member(call, "name");
    if (!name_value || !name_value->is_string()) continue;
    const std::string name(vok_core::text::trim_white_space(name_value->get<std::string>()));
    if (name.empty()) continue;
    const Json* raw = detail::json_member(call, "arguments");
    // Absent arguments go in as JSON null, which leaves it to the shape to accept or refuse them.
    auto arguments = shape.arguments(name, raw ? *raw : kNull);
    // An entry without a usable name is skipped, but one call with bad arguments fails the whole
    // completion, earlier calls included.
    if (!arguments)
      return std::unexpected(ProviderError::Malformed{
          std::string(provider), fmt::format("arguments for {}: {}", name, arguments.error())});
    out.tool_calls.push_back(
        ToolCall{fmt::format("{}_{}_{}", provider, n, position), name, std::move(*arguments)});
  }
  return out;
}

std::string shape_key(const CliModel& model) {
  // An account at revision 4 gives "{model id}#4". At revision 5 the key is new, so the typed
  // shape is tried again.
  if (!model.record().account) return model.record().model_id();
  return fmt::format("{}#{}", model.record().model_id(), model.record().account->revision);
}

reply::ReplyShape codex_shape(const CliModel& model, std::span<const ToolDef> tools) {
  const std::string key = shape_key(model);
  bool legacy = false;
  {
    auto& l = legacy_shapes();
    std::lock_guard lock(l.mutex);
    legacy = l.keys.contains(key);
  }
  return legacy ? reply::ReplyShape::legacy() : reply::ReplyShape::typed(tools);
}

ProviderError refused(const CliModel& model, ProviderError error, const reply::ReplyShape& shape) {
  const std::string text = error.message();
  const bool marked = text.find("invalid_json_schema") != std::string::npos ||
                      text.find("Invalid schema for response_format") != std::string::npos;
  // Judged by the shape this turn was sent with, not by the set, so an error from a legacy turn
  // comes back unchanged even when its text matches.
  if (!marked || !shape.is_typed) return error;
  const std::string key = shape_key(model);
  vok_os::log::warn("vok_model::cli",
                    "codex refused the typed reply schema; tool arguments travel as JSON strings "
                    "from now on",
                    {{"model", key}, {"error", text}});
  {
    auto& l = legacy_shapes();
    std::lock_guard lock(l.mutex);
    // This turn still fails; only later codex_shape calls see the key. Two turns refused at the
    // same time insert the same key, which a set takes without harm.
    l.keys.insert(key);
  }
  return ProviderError::Refused{std::string(provider_name(model.record().kind())),
                                fmt::format("the reply schema was refused ({})", clip(text))};
}

}  // namespace vok_model::cli
