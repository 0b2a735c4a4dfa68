// Whether an exact process instance owns a TCP listener on a loopback port (the DevTools
// listener's owner check), read from /proc: the instance's open descriptors
// (/proc/<pid>/fd, at most 8,191) against the listening sockets of its network namespace
// (/proc/<pid>/net/tcp and tcp6).
//
// A descriptor passes when it is a socket in the listening state whose local address is
// 127.0.0.1 (an IPv6 socket counts when it is bound to the IPv4-mapped ::ffff:127.0.0.1, which
// is that IPv4 address) and whose local port is the one asked: 0.0.0.0, ::1, any other
// address or port do not.
//
//   false     no process runs under the pid, or another instance than the token's does; the
//             instance has no descriptor that passes
//   errors    INTERNAL "Process id exceeds the macOS pid range" above 2147483647; the token's
//             INVALID_ARGS "Malformed Linux process instance token" and the identity's
//             permission error (process/process_identity.hpp); INTERNAL "macOS could not
//             read the process descriptor list" when the descriptor folder cannot be read or
//             holds 8,192 descriptors or more; TIMEOUT "Checking the DevTools listener
//             owner" (hint "The target application may be busy or unresponsive") when the
//             deadline passes before a descriptor is looked at. Every error keeps the retry
//             disposition "unknown".
#pragma once

#include <cstdint>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_macos::tcp_listener {

drovik_core::Result<bool> owns_listener(const drovik_core::ProcessIdentity& target,
                                        std::uint16_t port, const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::tcp_listener
