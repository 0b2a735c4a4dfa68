// The headless face of the program: `serve` opens the host as the window does, binds a TCP
// address or a Unix socket, prints the address clients open, serves the page and the remote
// API (the client server) and waits for a stop signal, at which running work gets a grace
// period to reach a safe point.
//
// Lines (each with a line end):
//   standard output  the address line: "http://<address as bound>/?token=<32 hex digits>"
//                    without a token file (a fresh one-time token at every start, for the
//                    person at the terminal; it is never logged), else the listener's own
//                    "http://<address as bound>/" or "unix:<path>"
//   standard error   "no access tokens in <path> yet: create one, or every client is refused"
//                    "stopping: letting work reach a safe point (up to <seconds>s)"
//                    "stopping: some work did not reach a safe point in time"
//                    "stopping now" (a second stop signal during the grace period)
//
// The address is "<host>:<port>" (a host name or an IP literal, as the system resolver reads
// it; the first of its addresses that binds is served), "[<IPv6>]:<port>" or "unix:<path>".
// Refusals before anything is served: a token file while the host has a computer service; an
// account pairing without a token file ("account pairing needs saved access tokens"); a Unix
// socket without a token file, and the socket rules of vok_server::serve::Listener; without a
// token file, a TCP address outside this computer's loopback (plain HTTP with one printed
// token must not reach other computers): an IP literal before the host opens, a host name
// by the address it bound to, before anything is served on it. A server that stops serving on its
// own ends `serve` with an error that says why (the program then exits non-zero).
//
// What an earlier process left (its tasks to restart, its open automation runs, its reports
// due) is taken up after the address line, while the server serves: clients hear of it on the
// event feed. A failure to take up the shown project's ends `serve` with that failure after
// the host's stop (within the grace period), as a failure to open does before anything is
// bound.
//
// The settings are serve_settings.hpp's; what happens between the address line and the end
// (the stop signals and the grace period) is stop_steps.hpp's. This header names them only, so
// that it stays light for the program's entry.
#pragma once

#include <string_view>

#include "vok_desktop/error_fwd.hpp"

namespace vok_desktop::ui {

class VokUi;
struct ServeSettings;  // serve_settings.hpp

// The default address of `--serve`.
inline constexpr std::string_view kServeDefault = "127.0.0.1:0";

// The address rule of serving, judged on the address `address` was bound to (`bound`, as a
// Host header names it: "127.0.0.1", "[::1]"; empty for a Unix socket): without a token file
// it must be a loopback address of this computer (127.x.x.x or ::1), whether `address` named
// it or a host name resolved to it; "unix:" addresses are the listener's to judge.
DesktopResult<void> check_serve_address(std::string_view address, std::string_view bound,
                                        bool token_file);

// Serves until a stop signal and its grace period; an error before serving began, or when
// the server ended on its own.
DesktopResult<void> serve(VokUi ui, ServeSettings settings);

}  // namespace vok_desktop::ui
