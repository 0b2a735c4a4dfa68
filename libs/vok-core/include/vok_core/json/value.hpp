// The JSON value of the whole system: an ordered JSON value, whose object members keep the
// order they were inserted in. Include this header wherever a Value is held by value, built
// or taken apart; a header that only names the type (a reference, a pointer, a declaration)
// includes value_fwd.hpp instead.
#pragma once

#include <nlohmann/json.hpp>

namespace vok_core::json {

using Value = nlohmann::ordered_json;

}  // namespace vok_core::json
