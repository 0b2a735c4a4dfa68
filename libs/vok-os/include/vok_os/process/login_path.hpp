// The PATH of the user's login shell, imported once at start-up. A desktop program started
// from the graphical session inherits a bare PATH; the programs people use (git, node,
// claude, ...) are found only on the PATH their login shell builds.
//
// Must run first, before any other thread exists: it changes the process environment.
#pragma once

#include <chrono>

namespace vok_os::process {

// When TERM is unset, runs the login shell (shell::named when it is valid UTF-8, else
// /bin/zsh) as `-ilc "printf '%s' \"$PATH\""` in a process group of its own, and sets PATH
// to the last line it printed when that line holds a "/". Never fails: every problem leaves
// PATH as it was. A shell that has not answered within 3 seconds is not waited for any
// longer and not killed: it runs on, with the thread that reads and reaps it, and its late
// answer is dropped.
void login_path();

namespace detail {
// login_path with another time limit, for tests.
void login_path_within(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace vok_os::process
