// What the attention methods share with the client API (attention.cpp).
#pragma once

#include "context.hpp"

namespace vok_host {

// The "Waiting for you" list of this runtime and of the runtimes it follows, as the method
// "attention_all" answers it: {"items", "notes", "away"}.
Result<Value> attention_everywhere(const Context& x);

}  // namespace vok_host
