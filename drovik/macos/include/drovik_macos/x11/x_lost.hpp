// A lost X server ends the connections to it, never the program. Xlib ends the process when
// a connection breaks (the server ended or was killed); a watched display instead marks its
// flag, Xlib answers every later request on it with a failure, and its owner reports the
// display as unavailable and opens a new connection when it is next asked.
#pragma once

#include <atomic>

struct _XDisplay;

namespace drovik_macos::x11 {

// Replaces Xlib's exit for this display by setting `*lost`; the flag must outlive the
// display. forget_lost comes after the display is closed (closing a lost display meets the
// broken connection once more).
void watch_lost(_XDisplay* display, std::atomic<bool>* lost);
void forget_lost(_XDisplay* display);

// Blocks SIGPIPE on the calling thread, so a write to a server that has gone fails with
// EPIPE (and Xlib's broken-connection handling) instead of ending the process.
void block_broken_pipe_signal();

}  // namespace drovik_macos::x11
