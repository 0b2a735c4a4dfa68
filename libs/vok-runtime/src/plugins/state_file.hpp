// Reading and writing the registry's state files in the store folder: read whole (under a
// generous size bound), written pretty with a final line feed, owner-only, through a
// sibling "<name>.tmp" that then replaces the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vok_core/json/pretty.hpp"
#include "vok_os/io_error.hpp"
#include "vok_runtime/error.hpp"

namespace vok_runtime::plugins::detail {

// The whole text of `root`/`name`; the system's error when it cannot be read.
vok_os::IoResult<std::string> read_state_file(const std::filesystem::path& root,
                                              std::string_view name);

// Writes `text` to `root`/`name` through `root`/`name`.tmp, mode 0600.
Status write_state_text(const std::filesystem::path& root, std::string_view name,
                        std::string_view text);

// Writes the pretty JSON text of `v` and one line feed.
template <class T>
Status write_state_file(const std::filesystem::path& root, std::string_view name, const T& v) {
  auto text = vok_core::json::to_pretty_text(v);
  if (!text) return std::unexpected(AgentError(std::move(text).error()));
  text->push_back('\n');
  return write_state_text(root, name, *text);
}

}  // namespace vok_runtime::plugins::detail
