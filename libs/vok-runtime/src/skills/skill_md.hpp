// Reading a skill's SKILL.md, shared by discovery and the skills tool: the file must be a
// regular file (opened without blocking, so a named pipe cannot stall a turn), at most
// kMaxSkillFile bytes, and valid UTF-8.
#pragma once

#include <filesystem>
#include <string>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_runtime::skills::detail {

// The text of `folder`/SKILL.md, or the system's error, "not a regular file", "SKILL.md is
// over 65536 bytes" or "stream did not contain valid UTF-8".
vok_os::IoResult<std::string> read_skill_md(const std::filesystem::path& folder);
// The same for the sub-folder `entry` of the open folder `dir`: entry/SKILL.md is opened
// relative to it, links followed as the path form follows them.
vok_os::IoResult<std::string> read_skill_md_at(const vok_os::fs::File& dir,
                                               const std::string& entry);

}  // namespace vok_runtime::skills::detail
