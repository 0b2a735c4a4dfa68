// The shell that terminals start.
#pragma once

#include <filesystem>

namespace vok_os::shell {

// SHELL when it names a regular file (following links); else the first of /bin/zsh and
// /bin/bash that is a regular file; else /bin/sh, whether it exists or not.
std::filesystem::path interactive();

}  // namespace vok_os::shell
