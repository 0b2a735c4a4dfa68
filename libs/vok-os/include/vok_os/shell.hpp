// The person's shell: the one rule every part that starts it follows (terminals, the login
// PATH import, project processes and tool installs). SHELL counts only when it is an
// absolute path, so a relative value never starts a file from whatever folder this program
// happens to run in.
#pragma once

#include <filesystem>
#include <optional>

namespace vok_os::shell {

// SHELL when it is set to an absolute path; else none.
std::optional<std::filesystem::path> named();

// The shell that terminals start: `named` when it is a regular file (following links); else
// the first of /bin/zsh and /bin/bash that is a regular file; else /bin/sh, whether it
// exists or not.
std::filesystem::path interactive();

// The shell project processes and installs run in: `named`, else /bin/sh.
std::filesystem::path person();

}  // namespace vok_os::shell
