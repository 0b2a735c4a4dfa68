// Reading and writing an open file descriptor, retried on EINTR: the loops that the
// runtime's file work (pre-change copies, restores, folder snapshots) shares.
#pragma once

#include <cstddef>
#include <string_view>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_runtime::detail {

// One read(2) of up to `size` bytes; 0 at the end of the file.
vok_os::IoResult<std::size_t> read_some(const vok_os::fs::File& file, char* buf, std::size_t size);
// Reads until `size` bytes or the end of the file; the count read.
vok_os::IoResult<std::size_t> read_up_to(const vok_os::fs::File& file, char* buf, std::size_t size);
// Writes all of `bytes`.
vok_os::IoResult<void> write_whole(const vok_os::fs::File& file, std::string_view bytes);

}  // namespace vok_runtime::detail
