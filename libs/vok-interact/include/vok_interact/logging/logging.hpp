// The program's diagnostic log sink, installed once at start-up: `init` sends every event
// (vok_os::log) to a log file or to standard error, with the level filter of VOK_LOG ("warn"
// when unset or unreadable). `file_in` names the conventional file, "vok.log", in a folder
// (the store folder).
//
// The file and its folder are the person's alone: a new folder is made 0700 and a new file
// 0600 (whatever the umask allows less), and an existing file is narrowed to 0600, since log
// lines name projects, paths and errors. The file is bounded: a file larger than 5 MiB
// (5,242,880 bytes) is moved to "vok.log.1" (replacing an older one) when `init` runs, and
// again whenever a write takes it past that size while the program runs, so the two files
// together never hold much more than 10 MiB.
//
// Standard error carries colour codes unless NO_COLOR is set to a non-empty value; the file
// never does. The environment is read here, once, when the program sets up its log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vok_interact::logging {

// The size past which the log file is rotated.
inline constexpr std::uint64_t kRotateBytes = 5ULL * 1024 * 1024;

// `folder`/vok.log; touches nothing.
std::filesystem::path file_in(const std::filesystem::path& folder);

// Installs the process-wide sink: the file when a path is given, standard error otherwise.
// False when a sink was already installed by an earlier call, or when the folder cannot be
// made or the file cannot be opened (then no sink is installed and events are dropped, none
// written to standard error; a later call may still install one).
bool init(const std::optional<std::filesystem::path>& file);

// The rotated path of a log file: its extension "log" becomes "log.1" ("vok.log.1").
std::filesystem::path rotated(const std::filesystem::path& file);

}  // namespace vok_interact::logging
