// How the command-line agents' trouble reads: their free-text failures (standard error, a
// result object, an event line, the codex app server) become model-call errors — a
// subscription limit with the time it resets, an overloaded service, or a plain provider
// error — with the sign-in command added when the text is about signing in; and every
// program output quoted in a message is clipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/text/clip.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/cli/codex_app.hpp"
#include "vok_model/cli/live_process.hpp"
#include "vok_model/provider.hpp"

namespace vok_model::cli {

// Trimmed, and at most 300 characters followed by "…".
inline constexpr vok_core::text::Clip clip{.limit = 300,
                                           .space = vok_core::text::Clip::Space::trim};
// The text with ". Sign in with `{command}`" added when it is about signing in.
std::string signed_out_hint(Cli cli, std::string_view text);
// A failure text as an error: a subscription limit ("… | {reset seconds}" carries the
// reset time; `rejected` takes `reset_at` instead), an overload (its words, or the status
// codes 429 and 529 standing alone), else a plain provider error. `now` is the current
// Unix time in seconds (read when not given).
ProviderError classify_with(Cli cli, std::string_view text, bool rejected,
                            std::optional<std::uint64_t> reset_at,
                            std::optional<std::int64_t> now = std::nullopt);
// A long-lived child that stopped or failed: "{provider} {detail} ({last stderr line})".
// `settle`: how long to wait for the standard error of a child that ended to close, so
// that its last words are read whole.
ProviderError stopped(Cli cli, const LiveProcess& process, std::string_view detail,
                      std::chrono::milliseconds settle = std::chrono::milliseconds(0));
// A codex app-server failure, worded for a turn.
ProviderError app_error(const codex_app::AppError& error, std::optional<std::string> stderr_text);

}  // namespace vok_model::cli
