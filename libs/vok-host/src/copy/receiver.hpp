// What the receiving side of a project copy shares with the sending and bringing sides,
// internal to the component: the stream files under the store's "uploads" folder, the value
// types of the copy messages, a stream's landing in a project folder (an upload received here
// or a bring of this computer's own project), whether work runs in a project here, and the
// methods that serve a copy back to its origin (serve.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_host/copy/pack.hpp"
#include "vok_host/copy/plan.hpp"
#include "vok_host/error.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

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

// A stream's landing, so that a stop leaves its folder the old version or the new one, in
// either direction. The stream file `file` of the stream `stream` is taken apart for `folder`
// into the store's "copy-staging/{stream}", nothing in `folder` changed, and removed; a failure
// leaves nothing staged.
Result<copy::Staged> stage_stream(const vok_runtime::engine::Engine& engine,
                                  const std::filesystem::path& folder,
                                  const std::filesystem::path& file, std::string_view stream,
                                  bool first, const copy::Keeper& keep);
// The staging folder of `stream` removed, for a staged stream that will not land.
void drop_staged(const vok_runtime::engine::Engine& engine, std::string_view stream);
// Records the landing of a staged stream ("copy_landing": {"key", "folder", "stream",
// "receipt", "first", "staged"} with an upload's {"epoch", "manifest", "agreed"}, or a bring's
// {"bring": true}) before its first move, makes the moves, and stores what they did in one
// transaction with the record's removal: the receipt "copy_receipt" `receipt` and, for an
// upload, the base manifest and the raised epoch. What the moves did.
Result<copy::Applied> land_staged(const vok_runtime::engine::Engine& engine,
                                  const vok_core::json::Value& landing);
// The landing of the copy `key` (a bring's when `bring`) that a stop cut short, finished; none
// standing is nothing to do.
Status finish_standing(const vok_runtime::engine::Engine& engine, std::string_view key, bool bring);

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
