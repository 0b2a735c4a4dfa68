// The identifier rules of sessions and agents: 1 to 64 bytes of ASCII letters, digits, "-" or
// "_". The session folder and the ref store check session ids with them, the cursor overlay's
// controls check agent ids.
#pragma once

#include <string_view>

#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core::session {

// Else INVALID_ARGS "Session id must be 1-64 chars using letters, numbers, '-' or '_'".
Result<void> validate_session_id(std::string_view id);
// Else INVALID_ARGS "Agent id must be 1-64 chars using letters, numbers, '-' or '_'".
Result<void> validate_agent_id(std::string_view id);

}  // namespace drovik_core::session
