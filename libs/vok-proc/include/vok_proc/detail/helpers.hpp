// The helpers the parts of the process service share (running.cpp): process groups, the
// cleaning and confinement of a process's folder, the start-up sweep and the texts read from
// `ps` and from output. Not part of the service's interface: its sources and tests use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_proc/error.hpp"

namespace vok_proc::detail {

// Whether signal 0 reaches the group; false below 2.
bool group_alive(std::uint32_t pgid);
// SIGKILL (kill) or SIGTERM to the group; nothing for 0 and 1.
void signal_group(std::uint32_t pgid, bool kill);
// Trimmed, leading "./" dropped, "/" dropped at both ends.
std::string clean_folder(std::string_view folder);
// The canonical folder inside the canonical project, or the refusal.
Result<std::filesystem::path> inside(const std::filesystem::path& project, std::string_view folder);
// Two paths compared component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The start-up sweep of a service folder.
void sweep(const std::filesystem::path& folder);
// "[[dd-]hh:]mm:ss" as seconds; none when malformed.
std::optional<std::uint64_t> elapsed_seconds(std::string_view etime);
// Seconds between a recorded start and the one ps's age gives at `now` (epoch seconds). ps
// reads its clock before the process: one started within the last tick has a negative age,
// printed wrapped round to a huge one; no process is older than the epoch, so an age beyond
// `now` counts as zero.
std::uint64_t start_gap(std::uint64_t recorded, std::uint64_t elapsed, std::uint64_t now);
// The split of bytes into the text to announce now and the incomplete tail kept for later.
std::pair<std::string, std::string> utf8_prefix(std::string_view bytes);

}  // namespace vok_proc::detail
