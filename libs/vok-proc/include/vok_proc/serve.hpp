// Which TCP ports the processes of some process groups listen on, as the operating system
// reports it (`lsof`, found on the PATH).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_proc/error.hpp"

namespace vok_proc::serve {

// (port, process-group id) for every listening TCP socket of a process whose group is in
// `groups`. An empty set answers at once. Fails with ProcError::Listing when lsof is missing,
// cannot be started, fails, or does not answer within 2 seconds (it is then killed and reaped).
Result<std::set<std::pair<std::uint16_t, std::uint32_t>>> listeners(
    const std::set<std::uint32_t>& groups);

// The pairs an lsof "-Fpn" listing names for processes of `groups`; `group_of` looks up the
// group of a process id (none when it cannot).
std::set<std::pair<std::uint16_t, std::uint32_t>> parse_listing(
    std::string_view text, const std::set<std::uint32_t>& groups,
    std::optional<std::uint32_t> (*group_of)(std::int32_t pid));

}  // namespace vok_proc::serve
