// The sending side of a project copy, internal to the component: bringing the copy a place
// holds of a project here up to date (the first copy whole, later only what changed here
// alone; what both sides changed is kept back for the person), and delivering one packed
// stream to the place in parts. Every remote call goes through the followed runtime's link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vok_core/json/value_decl.hpp"
#include "vok_core/project.hpp"
#include "vok_host/copy/manifest.hpp"
#include "vok_host/copy/plan.hpp"
#include "vok_host/error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_host {

struct Context;

namespace copying {

// A first copy of more files or bytes than these is sent only after the person agreed.
inline constexpr std::size_t kMostFirstFiles = 20'000;
inline constexpr std::uint64_t kMostFirstBytes = 524'288'000;
// Stream bytes per "copy_put".
inline constexpr std::size_t kSendPartBytes = 1'048'576;

// Calls `method` of the runtime behind `place` through its link.
Result<vok_core::json::Value> on_place(const Context& x, std::string_view place,
                                       std::string_view method, vok_core::json::Value params);
// The "changes" of a place's "copy_state" answer; none changed when they do not read.
copy::Changes changes_in(const vok_core::json::Value& state);

// Sends `project`'s folder to `place` under the copy's "origin" lock. Answers {"busy": true},
// {"ask": {"bytes", "files"}} (a big first copy, unless `big`), {"sent": 0, "kept_back"}
// (nothing to send) or {"sent", "kept_back", "refused"} once the place applied the stream;
// the stored manifest changes only then.
Result<vok_core::json::Value> copy_send(const Context& x, std::string_view place,
                                        const vok_core::Project& project, bool big,
                                        const vok_os::sync::CancelToken& cancel);

// Delivers the stream in `file` (read whole, then removed) to `place` as parts of 1 MiB
// named by the stream's SHA-256, from offset 0 and then wherever the place says to go on;
// what the place applied.
Result<copy::Applied> send_stream(const Context& x, std::string_view place,
                                  const vok_core::Project& project,
                                  const std::filesystem::path& file, std::uint64_t epoch,
                                  const copy::Manifest& manifest, bool first);

}  // namespace copying

}  // namespace vok_host
