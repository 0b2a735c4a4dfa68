// What a command run over ssh reads: nothing, these bytes, or a local file streamed. The
// sessions (ssh.hpp) and the local runner beneath them both take it.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace vok_reach::ssh {

struct NoInput {};
using Input = std::variant<NoInput, std::string, std::filesystem::path>;

}  // namespace vok_reach::ssh
