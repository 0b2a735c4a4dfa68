// The system's JSON value by name only, for a header that takes or gives it by reference or
// names it in declarations: the complete type is in value.hpp, which the sources that hold,
// build or take apart a Value include.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vok_core::json {

using Value = nlohmann::ordered_json;

}  // namespace vok_core::json
