// What the receiving side of a project copy shares with the sending and bringing sides,
// internal to the component: the stream files under the store's "uploads" folder, the value
// types of the copy messages, whether work runs in a project here, and the methods that serve
// a copy back to its origin (serve.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
// A member of a message: text (else empty), a flag (only JSON true), a count (a whole
// number that is not negative, else none).
std::string text_of(const vok_core::json::Value& params, std::string_view key);
bool flag_of(const vok_core::json::Value& params, std::string_view key);
std::optional<std::uint64_t> count_of(const vok_core::json::Value& params, std::string_view key);

// Serving a copy back, each under the copy's "destination" lock that the caller holds:
// "copy_pack" (the paths asked for packed into a stream named by its request's SHA-256, kept
// until settled), "copy_part" (1 MiB of a stream at an offset), "copy_settle" (the paths the
// caller took recorded into the base manifest, the epoch raised, a receipt kept).
Result<vok_core::json::Value> pack_method(const Context& x, const vok_core::json::Value& params);
Result<vok_core::json::Value> part_method(const Context& x, const vok_core::json::Value& params);
Result<vok_core::json::Value> settle_method(const Context& x, const vok_core::json::Value& params);

}  // namespace copying

namespace copy {

// Whether work of the project runs on this runtime now: a chat's turn of the project that is
// not held on another computer, or a running task of the project's orchestrator.
bool works_in(const Context& x, std::string_view project);

}  // namespace copy

}  // namespace vok_host
