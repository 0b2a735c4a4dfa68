// Which of the supported OpenCode Go models the service offers now: GET
// "{origin}/inference/go/v1/models" with the User-Agent "vok/{version}" (vok_core::kVersion)
// and no key, 3 seconds for the whole exchange, redirects not followed, the body read up to
// 1 MiB. The origin is "https://opencode.ai", or VOK_OPENCODE_GO_ORIGIN when set (an
// "http://" origin only on this computer, for tests and local stand-ins).
//
// `LISTED` keeps the last successful answer for 300 seconds (an empty list too); failures
// are not kept. Its mutex is never held across the request, so two catalogs may both fetch;
// the last to finish fills the cache.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/catalog/list_error.hpp"

namespace vok_model::opencode_go {

// The models the adapter accepts, in the order the list keeps.
inline constexpr std::array<std::string_view, 3> kSupported = {"glm-5.3-flash", "kimi-k2.7-code",
                                                               "deepseek-v4.1-flash"};
inline constexpr std::string_view kDefaultOrigin = "https://opencode.ai";

// One request: the supported models the service lists, in the supported order, or why not
// (its text for the person).
catalog::ModelList fetch_models();
// Through the cache: a list fetched less than 300 seconds ago, else `fetch_models`.
catalog::ModelList listed_models();

}  // namespace vok_model::opencode_go
