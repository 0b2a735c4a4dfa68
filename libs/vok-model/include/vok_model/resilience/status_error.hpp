// Failed answers (status outside 200..299) become one ProviderError: Status with the
// vendor's explanation and requested wait, or OutOfCredit (402) and Retired (410, which
// also marks the model retired in the catalog).
//
// Every error text is masked: the caller's API key, when given, is replaced by
// "[redacted]" wherever the answer echoes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/provider_error.hpp"
#include "vok_net/http/client.hpp"

namespace vok_model::resilience {

// Reads one vendor's error format: the detail text, or none.
using DetailReader = std::optional<std::string> (*)(const nlohmann::ordered_json& body);

// Always the Status variant, except when the caller's token stops the body read: then the
// cancelled error, so a stop is neither shown as the service's failure nor retried.
ProviderError raw_status_error(std::string_view provider, vok_net::http::Response&& response,
                               std::optional<std::string_view> secret, DetailReader reader);

// raw_status_error, then 402 -> OutOfCredit and 410 -> Retired (after catalog::retire).
ProviderError status_error(std::string_view provider, std::string_view model,
                           vok_net::http::Response&& response,
                           std::optional<std::string_view> secret, DetailReader reader);

// The body text decoded by the charset of its Content-Type (UTF-8 when none or unknown;
// a byte-order mark wins), undecodable bytes replaced.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace vok_model::resilience
