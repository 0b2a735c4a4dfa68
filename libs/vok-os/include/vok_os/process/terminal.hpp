// Pseudo-terminals: a program started on the terminal side of a new pair (forkpty), and what
// its controlling side offers: resizing, and the end of input a closing writer sends.
//
// The child leads a new session (so a new process group whose id is its process id, the form
// every child of the system has, which a Tree holds) with the terminal as its controlling
// terminal; like every Command's child it starts with default signal dispositions, an empty
// signal mask and no descriptors besides its three standard streams. The controlling side is
// close-on-exec here and in non-blocking mode: readers and writers wait on it with
// `vok_os::sync::wait_readable` and `wait_writable`, so a blocked terminal never holds a
// thread past its token.
#pragma once

#include <cstdint>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/process/child.hpp"

namespace vok_os::process {

// A terminal's size in character cells.
struct TerminalSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// A started child and the controlling side of its terminal.
struct TerminalChild {
  Child child;
  fs::File master;
};

// Sets the terminal's size (pixel sizes 0); the foreground program gets SIGWINCH.
IoResult<void> resize_terminal(const fs::File& master, TerminalSize size);

// What a writer that lets go sends: a line feed, then the terminal's end-of-file character when
// one is set (a shell reading a line ends on it). Writes what the terminal takes without
// waiting; a full terminal drops the rest.
void send_end_of_input(const fs::File& master);

// Kills (SIGKILL) every process of the session `session` but `session` itself: the session a
// terminal's program leads, whose jobs a job-control shell puts in process groups of their own
// (a `nohup`'d job ignores the hang-up and would outlive the terminal). Read from /proc; a
// process that moved to a session of its own (setsid) is not reached.
void kill_session(pid_t session);

}  // namespace vok_os::process
