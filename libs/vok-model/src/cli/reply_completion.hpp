// A command-line model's reply envelope as a Completion with tool calls, the reply shape a
// codex turn is given, and what a codex refusal of the typed shape turns into.
#pragma once

#include <span>

#include <nlohmann/json.hpp>

#include "reply/reply_shape.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/completion.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_model/usage.hpp"

namespace vok_model::cli {

// The reply's text and, unless its action is "reply", its tool calls (ids
// "{provider}_{n}_{i}", n from the model's turns counter); Malformed "arguments for {}: {}"
// when a call's arguments do not fit the shape.
Result<Completion> completion(const CliModel& model, const nlohmann::ordered_json& reply,
                              Usage usage, const reply::ReplyShape& shape);
// The key a codex model's reply shape is remembered by: its model id, and "#{revision}"
// when bound to an account.
std::string shape_key(const CliModel& model);
// The typed shape for `tools`, or the legacy one once codex refused the typed one for
// this key.
reply::ReplyShape codex_shape(const CliModel& model, std::span<const ToolDef> tools);
// A codex turn's error: a refusal of the typed schema becomes Refused and makes the key
// use the legacy shape from now on; any other error is given back unchanged.
ProviderError refused(const CliModel& model, ProviderError error, const reply::ReplyShape& shape);

}  // namespace vok_model::cli
