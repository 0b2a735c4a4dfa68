// The web tool's distiller: the short text the model reads for a `web.search` or
// `web.fetch` result, with the addresses the result refers to. The turn loop asks its
// distillers in order and uses the first answer as the summary and identifiers of the
// result's evidence card.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/text/clip.hpp"

namespace vok_tools::web {

// At most `limit` characters (Unicode scalar values) of `text`, followed by "…" when
// something was cut.
inline constexpr vok_core::text::Clip clip{};

// Summary text and identifiers of a web tool result; none for another action or a result
// of another shape (the turn loop's general rules apply then).
std::optional<std::pair<std::string, std::vector<std::string>>> distill(
    std::string_view action, const nlohmann::ordered_json& result);

}  // namespace vok_tools::web
