// A tool offered to the model: its action name, description and JSON schema of the input.
// Stored inside session lane records as {"name","description","parameters"}.
#pragma once

#include <string>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"

namespace vok_model {

struct ToolDef {
  std::string name;
  std::string description;
  vok_core::json::BoxedValue parameters;
};
VOK_JSON_CODEC(ToolDef);

}  // namespace vok_model
