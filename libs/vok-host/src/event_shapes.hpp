// The feed's events as the page reads them: each kind's record, its name there
// ("TurnFinishedEvent") and its members' wire types, made from the events' field tables
// (events/event_records.hpp) with the page's types of the members written as JSON of their own.
// The declarations program prints them and the page's wire types are made from them.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "vok_host/rows.hpp"

namespace vok_host::events {

// One kind's record: its members in table order, each with its wire type (a TypeScript type
// text, "| null" where an absent value is written as null), `optional` where it is left out
// when empty.
struct EventShape {
  std::string_view kind;
  std::string_view record;
  std::vector<rows::ShapeMember> members;
};

// Every kind of `kinds()`, in its order. A JSON member no page type names is a fault of the
// declaration (std::logic_error), which the events test finds.
std::span<const EventShape> event_shapes();

}  // namespace vok_host::events
