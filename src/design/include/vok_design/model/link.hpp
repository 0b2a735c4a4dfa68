// The two lists a document keeps beside its tree. An `InteractionLink` makes a node a
// prototype link to a screen; a `Detachment` records that one nested component occurrence in
// a screen instance's expansion was detached, and which ordinary tree now stands in its place.
// JSON {"source_id","destination_screen_id"} and {"owner_instance_id","instance_chain",
// "definition_node_id","root_id"}: every key required, undeclared keys refused, objects only.
#pragma once

#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace vok_design::model {

struct InteractionLink {
  std::string source_id;
  std::string destination_screen_id;
  friend bool operator==(const InteractionLink&, const InteractionLink&) = default;
};
VOK_JSON_CODEC(InteractionLink);

struct Detachment {
  std::string owner_instance_id;
  std::vector<std::string> instance_chain;
  std::string definition_node_id;
  std::string root_id;
  friend bool operator==(const Detachment&, const Detachment&) = default;
};
VOK_JSON_CODEC(Detachment);

}  // namespace vok_design::model
