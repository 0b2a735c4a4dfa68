// Readiness of a project process: it is ready when it serves something on this computer,
// either the local web address it printed or the port the agent named answers a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_proc/processes.hpp"

namespace vok_proc::ready {

// The text without terminal control sequences (CSI, OSC and two-character escapes), carriage
// returns and other control characters; tabs and line feeds stay.
std::string plain(std::string_view text);

// The first local web address in the text ("http(s)://" + one of localhost, 127.0.0.1,
// 0.0.0.0, [::1], [::] + ":" + a port 1…65535), rewritten to "localhost", and its port.
std::optional<std::pair<std::string, std::uint16_t>> local_address(std::string_view text);

// The page to open: `path` when it is a whole http(s) address, else joined to the origin of
// `url`.
std::string with_path(std::string_view url, std::string_view path);

// Whether a TCP connection to host:port succeeds within `within` (500 ms).
bool answers(const std::string& host, std::uint16_t port,
             std::chrono::milliseconds within = std::chrono::milliseconds(500));

// The watcher of one process: probes its address (or its port hint) at every wake-up of its
// notifier and every 250 ms until the process is ready or no longer running, then marks it
// ready and announces the change with the page to open. Returns when done (run it on a thread
// of its own).
void watch_ready(Processes::Events::Sender events, std::shared_ptr<Proc> proc);

}  // namespace vok_proc::ready
