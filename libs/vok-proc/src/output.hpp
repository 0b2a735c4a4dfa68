// The companion threads of one process (output.cpp), started by the start operation.
#pragma once

#include <thread>
#include <vector>

#include "vok_os/fs/file.hpp"
#include "vok_os/process/child.hpp"
#include "vok_proc/processes.hpp"

namespace vok_proc {

// Reads one output stream until its end, keeping and announcing the output.
void read_stream(vok_os::fs::File pipe, std::shared_ptr<Proc> proc,
                 Processes::Events::Sender events);
// Waits for the child's end and for its readers, then settles the state and announces it.
void wait_exit(vok_os::process::Child child, std::shared_ptr<Proc> proc, WeakProcesses service,
               Processes::Events::Sender events, std::vector<std::thread> readers);

}  // namespace vok_proc
