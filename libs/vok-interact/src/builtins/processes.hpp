// The /processes command (processes.cpp): the project processes agents started, one with its
// recent output, and stopping one.
#pragma once

#include <string>
#include <string_view>

#include "vok_interact/command/command.hpp"
#include "vok_interact/error.hpp"

namespace vok_interact::interaction {
class Interaction;
}  // namespace vok_interact::interaction

namespace vok_interact::builtins::processes {

inline constexpr std::string_view kUsage = "[stop <id> | <id>]";
inline constexpr std::string_view kSummary =
    "What agents started and still runs; stop one with /processes stop <id>";

// Lists the processes (no argument, or "list"), shows one ("<id>") or stops one
// ("stop <id>", then lists); fails with the usage for anything else.
Result<command::Reply> run(interaction::Interaction& ix, std::string args);

}  // namespace vok_interact::builtins::processes
