// A result distiller: a function that tools supply to turn an action's JSON result into
// the short summary and identifiers the model reads for it. It answers none when it does
// not handle that action or that result; the turn loop asks its distillers in order and
// uses the first answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value.hpp"

namespace vok_runtime::distill {

// (summary, identifiers) of one result.
using Distilled = std::pair<std::string, std::vector<std::string>>;
using Distiller =
    std::function<std::optional<Distilled>(std::string_view action, const vok_core::json::Value&)>;

}  // namespace vok_runtime::distill
