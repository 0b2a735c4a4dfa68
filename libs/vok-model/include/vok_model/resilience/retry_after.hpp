// The wait a server asks for: "retry-after-ms" (milliseconds) before "retry-after"
// (seconds), both as decimal numbers; the HTTP-date form is not read.
#pragma once

#include <chrono>
#include <optional>

#include "vok_net/http/client.hpp"

namespace vok_model::resilience {

std::optional<std::chrono::nanoseconds> retry_after(const vok_net::http::Headers& headers);

}  // namespace vok_model::resilience
