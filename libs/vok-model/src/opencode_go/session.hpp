// The pieces of the OpenCode Go adapter beside the provider itself: the session value a
// conversation is known by, and the errors as a caller sees them.
#pragma once

#include <string>
#include <string_view>

#include "vok_model/provider_error.hpp"

namespace vok_model::opencode_go {

// Api{"opencode-go", message}.
ProviderError failure(std::string message);
// The error as a caller sees it: provider "opencode-go", key masked.
ProviderError redact(ProviderError error, std::string_view key);
// The session header value of a conversation id: BLAKE3 of "vok-conversation-v1", a zero
// byte and the id, in lower-case hex.
std::string session_value(std::string_view conversation_id);

}  // namespace vok_model::opencode_go
