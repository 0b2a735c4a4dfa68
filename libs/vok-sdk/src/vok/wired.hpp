// What a turn and the context preview wire alike before the harness: the turn's engine view
// with rules, memory, past conversations, skills and turn tools, and the turn's profile.
#pragma once

#include <optional>
#include <string>

#include "vok_sdk/vok.hpp"

namespace vok_sdk {

struct Vok::Wired {
  EngineHandle engine;
  TurnProfile profile;
  std::optional<RuleSelection> rules;
  std::optional<std::string> skills;  // the skills catalog text
};

}  // namespace vok_sdk
