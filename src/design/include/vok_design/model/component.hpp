// A component definition: a name, the root of its node tree in the document's node map, and
// a version counter the editor keeps. JSON {"name","root_id","version"}, every key required,
// undeclared keys refused, objects only.
#pragma once

#include <cstdint>
#include <string>

#include "vok_core/json/declare.hpp"

namespace vok_design::model {

struct ComponentDef {
  std::string name;
  std::string root_id;
  std::uint64_t version = 0;
  friend bool operator==(const ComponentDef&, const ComponentDef&) = default;
};
VOK_JSON_CODEC(ComponentDef);

}  // namespace vok_design::model
