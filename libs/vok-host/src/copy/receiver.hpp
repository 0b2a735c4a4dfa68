// What the receiving side of a project copy shares with the sending and bringing sides,
// internal to the component: the stream files under the store's "uploads" folder, the path
// lists of the copy messages, and whether work runs in a project here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_host/error.hpp"

namespace vok_host {

struct Context;

namespace copying {

// root/"uploads"/"copy-{id}.tar" (the folder made when missing); "a stream id is 8 to 64
// letters, digits or `-`".
Result<std::filesystem::path> stream_file(const std::filesystem::path& root, std::string_view id);
// The string elements of a JSON array, in order; none for anything else.
std::vector<std::string> strings(const vok_core::json::Value& value);

}  // namespace copying

namespace copy {

// Whether work of the project runs on this runtime now: a chat's turn of the project that is
// not held on another computer, or a running task of the project's orchestrator.
bool works_in(const Context& x, std::string_view project);

}  // namespace copy

}  // namespace vok_host
