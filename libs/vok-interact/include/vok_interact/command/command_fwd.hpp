// The command types' names for headers that only pass commands on (command.hpp defines them).
#pragma once

#include <memory>

namespace vok_interact::command {

class Command;
struct CommandInfo;
struct Reply;
using SharedCommand = std::shared_ptr<const Command>;

}  // namespace vok_interact::command
