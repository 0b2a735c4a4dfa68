// Where the steps of one automation stand on the editor's canvas (`Layout`, store kind
// "automation_layout", record id = the automation): a `Position` per step id and a `version`
// counting the saves. The layout lives beside the automation: it is in no draft or revision
// and enters no digest.
//
// A stored layout keeps at most eight positions, each naming a step of the automation's current
// revision, each coordinate finite and within ±100000 (`validate`, before every save). Steps
// come and go with revisions: loading gives the layout as stored, positions of steps a later
// revision dropped included, and only the next save, checked against the current revision, has
// to leave them out.
//
// JSON: {"version":n,"positions":{id:{"x":…,"y":…}}}, positions in ascending byte order of
// the ids. Layout: both keys required, others skipped, array of two. Position: both required,
// any number (an integer reads as the equal float), other keys refused, array of two.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_core/result.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

struct Revision;

inline constexpr std::string_view kLayoutKind = "automation_layout";

struct Position {
  double x = 0;
  double y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
VOK_JSON_CODEC(Position);

struct Layout {
  std::uint64_t version = 0;
  std::map<std::string, Position> positions{};  // step id → position

  friend bool operator==(const Layout&, const Layout&) = default;

  // Nothing, or "canvas positions must name existing steps and stay within the canvas".
  vok_core::Expected<void, std::string> validate(const Revision& revision) const;
};
VOK_JSON_CODEC(Layout);

// The automation's layout as stored (version 0 and no positions when none was saved), a
// position of a step a later revision dropped included; refused with "the automation is
// unavailable" for an unknown automation.
Result<Layout> load_layout(vok_store::records::RecordTransaction& tx, std::string_view automation);

// Saves `layout` as the version after `expected`, checked against the current revision, and
// gives the stored layout; refused with "the automation is unavailable", "the canvas changed;
// reload before moving its steps", the check's message or "the layout version limit was
// reached". The version that came with `layout` is ignored.
Result<Layout> save_layout(vok_store::records::RecordTransaction& tx, std::string_view automation,
                           std::uint64_t expected, Layout layout);

}  // namespace vok_orchestrate::automation
