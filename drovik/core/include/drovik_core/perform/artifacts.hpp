// Pictures of a traced action: the target window just before ("pre") and just after
// ("post") an element action, stored under the session trace folder's `screens/` within a
// budget shared by every process writing into the session (200 pictures, 128 MiB), and the
// one "action.artifacts" event that names them or says why a phase has none. A capture
// never fails the action: every problem becomes a skip reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "drovik_core/adapter/ops.hpp"
#include "drovik_core/context.hpp"

namespace drovik_core::trace {

struct Captured {
  std::string path;  // relative to the trace folder, "screens/…"
};
struct Skipped {
  std::string reason;
};
using CaptureOutcome = std::variant<Captured, Skipped>;

CaptureOutcome capture_action_screenshot(const CommandContext& context, const Platform& platform,
                                         const RefEntry& entry, std::string_view phase,
                                         const Deadline& deadline);
AppResult<void> emit_action_artifacts(const CommandContext& context, std::string_view ref,
                                      const CaptureOutcome& pre, const CaptureOutcome& post);

struct ArtifactUsage {
  std::uint64_t screenshot_bytes = 0;
  std::uint32_t screenshot_count = 0;
  std::uint64_t refmap_bytes = 0;
};
// The reservation protocol: lock, ledger, limits, reservation, picture, rollback on failure.
std::optional<std::string> write_screenshot(const std::filesystem::path& trace_folder,
                                            const std::filesystem::path& picture,
                                            std::string_view bytes, const Deadline& deadline);
// The ledger, rebuilt from `screens/` and `refmaps/` when missing or damaged; or a reason.
std::variant<ArtifactUsage, std::string> load_usage(const std::filesystem::path& trace_folder);

}  // namespace drovik_core::trace
