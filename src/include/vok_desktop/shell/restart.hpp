// The self-update's restart: this process becomes `program` again, in its place (the same
// process id), with the arguments it was started with (read from /proc/self/cmdline, empty
// ones and ones with spaces kept as they were). Every descriptor above standard error is
// closed by the exec, whether or not it was opened close-on-exec, so the new program finds no
// listening socket, store file or pipe of the old one. Comes back only when the exec failed,
// with "{program} could not be started again: {why}"; the descriptors are still open then
// (marked close-on-exec, which only a later exec sees).
//
// The caller stops its own work first (the host's stop): what runs on other threads is gone
// the moment the exec succeeds.
#pragma once

#include <filesystem>
#include <string>

#include "vok_core/result.hpp"
#include "vok_desktop/error_fwd.hpp"

namespace vok_desktop::shell {

DesktopResult<void> restart_as(const std::filesystem::path& program);

}  // namespace vok_desktop::shell
