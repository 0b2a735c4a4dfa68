// Computer use as the page sees it, when the facade has the computer among its per-agent
// services: who holds the computer ("hello" and the "computer" event), the computer's context
// ("computer_context"), taking it back ("computer_stop"), the message hazard ("hello", the
// "computer_hazard" event, "computer_review", "computer_acknowledge", "computer_check"), and
// the person-facing line of each activity. The switch is the capability "computer" of
// "capability_turn" (vok_interact::capabilities::turn).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_host/error.hpp"
#include "vok_host/rows.hpp"

namespace vok_sdk {
class Vok;
}  // namespace vok_sdk

namespace vok_computer {
class ComputerService;
struct ComputerContext;
struct HazardStatus;
}  // namespace vok_computer

namespace vok_host {

// The facade's computer service; none when it has no computer.
std::shared_ptr<vok_computer::ComputerService> computer_service(const vok_sdk::Vok& facade);
// The message hazard's status {"kind", "app"}, null (none, no computer), or {"error"} when
// the safety state is refused (its permissions, version or text).
rows::Value computer_hazard(const vok_sdk::Vok& facade);
// "computer_context"'s answer {"on", "app", "permission", "permission_help", "sample_failed"}
// ("app" and "permission_help" null when there is none) and a message hazard's status
// {"kind", "app"}, written through the tables the rows declare.
rows::Value computer_context_json(const vok_computer::ComputerContext& context);
rows::Value computer_hazard_json(const vok_computer::HazardStatus& status);
// {"owner", "who", "session"} of the holder, or null.
rows::Value computer_user(const vok_sdk::Vok& facade);
// Whether a capability id names the computer as the switch reads it: "computer" in any letter
// case once the white space around it is trimmed (" computer" names it, "com puter" does not).
bool names_the_computer(std::string_view id);

}  // namespace vok_host
