// The system calls that change or flush a project file, in one place so that tests can fail
// any one of them: before each call the fault hook (when set) is asked, and an errno it
// answers fails the call as the system would have, without making it. A test that fails the
// N-th call and every later one sees the folder as a crash at that point would leave it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_design::atomic::calls {

// `read` is asked before a project file's bytes are read (after its size was checked), so a
// test can also change the file at that moment.
enum class Call : std::uint8_t { write, flush_file, flush_folder, exchange, read };

// Answers 0 to let the call run, or the errno to fail it with.
using FaultHook = std::function<int(Call)>;
// Test seam: the hook asked before every call below; an empty one removes it.
void set_fault_hook(FaultHook hook);

// write(2) of every byte, in pieces of at most 1 MiB (each piece one call), resumed when
// interrupted.
vok_os::IoResult<void> write_all(const vok_os::fs::File& file, std::string_view bytes);
// fsync(2) of a file (`Call::flush_file`) or a folder (`Call::flush_folder`), retried when
// interrupted: the strongest flush to stable storage Linux offers.
vok_os::IoResult<void> flush(const vok_os::fs::File& file, Call call);
// renameat2(2) with RENAME_EXCHANGE of `a` and `b` in `dir`.
vok_os::IoResult<void> exchange(const vok_os::fs::File& dir, const std::string& a,
                                const std::string& b);

// Reads from the file's position until its end or until `most` bytes are read; never
// reserves more than 1 MiB beyond the bytes read (`Call::read`).
vok_os::IoResult<std::string> read_most(const vok_os::fs::File& file, std::uint64_t most);

}  // namespace vok_design::atomic::calls
