// Paths and arguments reach the system as C strings, which end at the first NUL byte: a
// string holding one would name another file (or pass another argument) than the caller
// gave, so every vok_os call refuses such a string before the system sees it.
#pragma once

#include <filesystem>
#include <string_view>

#include "vok_os/io_error.hpp"

namespace vok_os::fs::detail {

// `path` as the C string the system takes, or kind invalid_input with "path contained an
// unexpected NUL byte".
IoResult<const char*> c_path(const std::filesystem::path& path);

// Nothing, or kind invalid_input with "<what> contained an unexpected NUL byte".
IoResult<void> refuse_nul(std::string_view text, std::string_view what);

}  // namespace vok_os::fs::detail
