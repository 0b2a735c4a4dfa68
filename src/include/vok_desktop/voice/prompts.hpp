// The desktop's built-in prompts for both agent profiles it builds (the chat agent and the
// orchestrator's coordinator): its own system, reviewer and synthesize texts over the stock
// planner prompt.
#pragma once

#include <string_view>

#include "vok_runtime/profile/prompts.hpp"

namespace vok_desktop::voice {

// The desktop system prompt: 20 lines joined by single line feeds, none after the last.
extern const std::string_view kSystemPrompt;
extern const std::string_view kReviewerPrompt;
extern const std::string_view kSynthesizePrompt;

// The stock prompts with the system, reviewer and synthesize texts above.
vok_runtime::profile::Prompts prompts();

}  // namespace vok_desktop::voice
