// The context preview: what the model would be sent if a conversation's next turn started now,
// without a model call, a stored record or a begun turn. The turn is wired as `ask_session`
// wires it (src/vok/preview.cpp).
#pragma once

#include <span>
#include <string_view>

#include "vok_sdk/error.hpp"

namespace vok_runtime::events {
struct ContextReport;
}  // namespace vok_runtime::events
namespace vok_runtime::session {
class Session;
}  // namespace vok_runtime::session

namespace vok_sdk {

class Vok;
struct TurnTools;

// What the previewed turn would be given: its extra tools (turn.hpp), the task message it
// would start with ("" for none), and whether the harness may present results.
struct PreviewTurn {
  std::span<const TurnTools> tools{};
  std::string_view message{};
  bool can_present = false;
};

Result<vok_runtime::events::ContextReport> context_preview(
    const Vok& vok, const vok_runtime::session::Session& conversation, PreviewTurn turn = {});

}  // namespace vok_sdk
