// The /waiting command (waiting_command.cpp): what waits for the person across projects and
// linked runtimes, opening one item by its number, answering a question and clearing what is
// finished or failed.
#pragma once

#include <string>
#include <string_view>

#include "vok_interact/command/command.hpp"
#include "vok_interact/error.hpp"

namespace vok_interact::interaction {
class Interaction;
}  // namespace vok_interact::interaction

namespace vok_interact::builtins::waiting {

inline constexpr std::string_view kUsage = "[<n> [once|session|always|deny] | clear]";
inline constexpr std::string_view kSummary =
    "What waits for you in any project: questions, work that failed, results";

// No words: the list (it numbers the items for the next calls); "clear": clears every
// finished and failed item; "<n>": opens item n of the last list; "<n> <decision>": answers
// question n. A wrong or stale number is a warning, never a failure.
Result<command::Reply> run(interaction::Interaction& ix, std::string args);

}  // namespace vok_interact::builtins::waiting
