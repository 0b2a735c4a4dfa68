// A codex session turn over the model's held app server.
#pragma once

#include <optional>
#include <string_view>

#include "reply/reply_shape.hpp"
#include "vok_model/cli/codex_model.hpp"

namespace vok_model::cli {

// One Start or Resume turn of a codex model over its app server (held between turns in
// the model's idle processes). None: the server cannot be used (it did not start, or
// cannot be kept away from its own tools); the model is then marked so that its session
// turns run codex exec.
Result<std::optional<Exec>> codex_app_turn(const CodexModel& model, const SessionMode& mode,
                                           std::string_view instructions, const Input& input,
                                           const reply::ReplyShape& shape, const OnText* on_text,
                                           const vok_os::sync::CancelToken& token);

}  // namespace vok_model::cli
