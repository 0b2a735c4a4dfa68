// The system-call filter of the build programs (a CAD program, a Blender render, a Godot
// pass): inside their sandbox they may not start another process, make a hard link, or change
// a file's mode or owner.
//
// A seccomp program (built with libseccomp) that answers EPERM to fork, vfork, clone without
// CLONE_THREAD (threads stay allowed), link, linkat, the chmod and chown calls, and
// io_uring_setup (whose queue could make the same links and mode changes without a system
// call); clone3, whose flags a filter cannot read, answers ENOSYS, so the C library falls back
// to clone for a thread and is refused there for a process. A system call of another
// architecture ends the process. Running another program in the process's own place stays
// possible (a filter cannot tell which program a path names, and bubblewrap itself starts the
// build program that way, the filter already in force); that program inherits the filter and
// every other rule of the sandbox.
//
// bubblewrap loads the program from a descriptor ("--seccomp N") just before it starts the
// sandboxed program, after its own namespaces and mounts are made.
#pragma once

#include "vok_cad/error.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_cad::process {

// The descriptor number a contained run's filter has in the child (sandbox.hpp, run_on.hpp).
inline constexpr int kCallFilterFd = 3;

// The compiled filter in a memory file of its own, read from its start; "Cannot build the
// CAD call filter: …" when libseccomp refuses.
Result<vok_os::fs::File> contained_call_filter();

}  // namespace vok_cad::process
