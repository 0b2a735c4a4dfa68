// The shell these tests' terminals start. A terminal starts the person's own shell, and an
// interactive bash reads the machine's start files: a version manager's hook there takes a lock
// at every start, and a shell a test closes in the middle of it leaves the lock behind, so every
// later shell waits a minute for it. The plain POSIX shell reads no start files. Set before
// main, while no thread can read the environment.
#include <cstdlib>

namespace {
[[maybe_unused]] const int plain_shell =
    ::setenv("SHELL", "/bin/sh", 1);  // NOLINT(concurrency-mt-unsafe): before any thread
}  // namespace
