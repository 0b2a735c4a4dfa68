// Reading what the command-line agents answer: claude's one result object (or a stream's
// result line), codex's JSON event lines, and the output of a status command. The reply
// itself is the forced reply envelope {"action","text","tool_calls"}; turning it into a
// Completion is the model's (reply_completion.hpp). Failures here are plain texts, worded
// into model-call errors by failures.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/result.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/usage.hpp"

namespace vok_model::cli {

struct Parsed {
  std::optional<std::string> session_id;  // claude's session_id, codex's thread_id
  vok_core::json::BoxedValue reply;       // the structured reply
  Usage usage;
};

using ParseResult = vok_core::Expected<Parsed, std::string>;

// claude -p --output-format json: one result object.
ParseResult parse_claude(std::string_view output);
// One claude result object (also the result line of a stream).
ParseResult parse_claude_result(const vok_core::json::Value& result);
// codex exec --json: one event per line.
ParseResult parse_codex(std::string_view output);

// What a status command said: signed in, and how (or "not signed in").
struct SignIn {
  bool signed_in = false;
  std::string detail;
  friend bool operator==(const SignIn&, const SignIn&) = default;
};
SignIn parse_status(Cli cli, bool succeeded, std::string_view output);

}  // namespace vok_model::cli
