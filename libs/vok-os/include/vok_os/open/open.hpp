// Opens a file, folder or address with the desktop's default application and waits for the
// opener to finish. Callers run it on blocking threads.
#pragma once

#include <filesystem>
#include <string_view>

#include "vok_os/io_error.hpp"

namespace vok_os::open {

namespace sys {
// Runs the desktop opener with `target` as its only argument, standard streams on the null
// device. Exit status 0 is success; a failure to start is that error; any other status is
// kind other, "<opener> exited with <status>" (e.g. "... exited with exit status: 1").
IoResult<void> open(std::string_view target);
}  // namespace sys

namespace detail {
// The same with a given opener program, for tests.
IoResult<void> run_opener(const std::filesystem::path& opener, std::string_view target);
}  // namespace detail

}  // namespace vok_os::open
