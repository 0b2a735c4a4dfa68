// One object's read as it came back from the bus (RawNode), and the evidence the engine
// takes from it: role token, name and description by the accessible-name rules, value,
// identifiers, states, bounds, actions, with the three states of every field, the
// transparent-wrapper test and the viewport its children inherit. Shared by the tree walk
// and the single-object reads of live state and strict resolution.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/locator/observation.hpp"
#include "drovik_core/locator/query.hpp"
#include "drovik_core/locator/stats.hpp"
#include "drovik_core/tree/evidence.hpp"
#include "drovik_macos/atspi/actions.hpp"
#include "drovik_macos/atspi/bus.hpp"

namespace drovik_macos::atspi {

struct RawNode {
  ObjectRef ref;
  // Outcome of each call made (none: not asked).
  std::optional<CallStatus> role_s, props_s, state_s, extents_s, ifaces_s, actions_s, value_s,
      children_s;
  std::uint32_t role = 0;
  AccessibleProps props;
  StateSet states;
  drovik_core::Rect extents;
  Interfaces interfaces;
  std::vector<std::string> action_names;
  std::optional<std::string> text_value;
  std::optional<double> number_value;
  std::vector<ObjectRef> children;
  // Children taken by index (a list longer than one call may carry).
  bool paged = false;
  std::size_t page_failures = 0;
  CallStatus page_status = CallStatus::ok;
  std::optional<std::int32_t> second_count;
  // The count could not be read: the list was asked without it, and is whole only when it
  // holds fewer children than the reader's limit.
  bool uncounted = false;
  // A pass of the list read saw the count change (the list was then read again).
  bool count_changed = false;
  // Failed list reads of the passes before the last (cannot_complete; failure or
  // invalid_argument).
  std::uint64_t retried_cannot_complete = 0;
  std::uint64_t retried_native_failures = 0;
  // Child labels.
  bool labels_wanted = false;
  bool labels_complete = true;
  // The bus refused a read of the child labels: "child_label.text" (a child's role or texts)
  // or "child_label.children" (a cell's or group's children); null otherwise.
  const char* label_refused = nullptr;
  bool label_hits = false;
  // Cell or group children that have more children than the five read below them.
  std::uint32_t grandchild_hits = 0;
  std::vector<std::string> label_texts;
  // The label reads (roles, texts, a cell's or group's children) that could not complete or
  // failed, as the object's own calls are counted.
  std::uint64_t label_cannot_complete = 0;
  std::uint64_t label_native_failures = 0;
  // Counters.
  std::uint64_t calls = 0;
  std::uint64_t child_reads = 0;
  std::uint64_t label_reads = 0;
  bool deadline_hit = false;

  bool gone() const;
  bool disabled() const;
  const char* disabled_phase() const;
  // The role token, refined by the "xml-roles" attribute ("unknown" without a role).
  std::string_view token() const;
  // The child list was read.
  bool children_listed() const;
  // The list read agrees with the child count read beside it (an uncounted list: it was read).
  bool children_stable() const;
};

struct NodeContext {
  std::optional<drovik_core::Rect> viewport;
  drovik_core::ObservationBudget budget;
  std::uint64_t* text_used = nullptr;  // the observation's text bytes, shared by its nodes
};

struct NodeEvidence {
  drovik_core::LocatorEvidence evidence;
  bool complete = true;  // every requested field was read
  bool wrapper = false;
};

NodeEvidence build_evidence(const RawNode& raw, const drovik_core::EvidenceRequirements& fields,
                            const NodeContext& context, drovik_core::LocatorStats& stats);

// Spends `texts` from an observation's text in their order, each within the field limit and
// what is left of the text budget (the room a text did not fit spent all the same, as its
// reads spend a name's); false once one did not fit. The texts are not counted as text hits:
// such a text makes the list it belongs to unknown.
bool spend_texts(const std::vector<std::string>& texts,
                 const drovik_core::ObservationBudget& budget, std::uint64_t& used);

// The viewport the node's children inherit: narrowed by the node's bounds when its role
// clips (no area left gives the zero rectangle; unknown bounds an unknown viewport). A node of
// a window role clips only as a window, `top_level` (its parent is the application, or it has
// none): below another object it is a web page's own dialog or alert, which lies in the page's
// window and clips nothing.
std::optional<drovik_core::Rect> clipped_viewport(const std::optional<drovik_core::Rect>& inherited,
                                                  const RawNode& raw, bool top_level);
std::optional<drovik_core::Rect> intersect(const drovik_core::Rect& a, const drovik_core::Rect& b);

// The error a read the bus refused ends the whole read with: the permission error of its
// phase for the object's own calls, the semantic-read error of the child labels' phase for
// theirs; none when nothing was refused.
std::optional<drovik_core::AdapterError> read_refusal(const RawNode& raw);

// Adds what one object's read cost and met to the statistics: its calls and child reads, the
// reads that could not complete or failed (its child labels' included), the deadline, the
// child labels' reads and limits, and a child count that changed while the list was read.
void count_reads(const RawNode& raw, drovik_core::LocatorStats& stats);

// The number of children the object reports: its child count; for a list read without its
// count, the list's length when it holds fewer than `child_limit` children and one more than
// the limit when it reaches it (it may have more); none read, zero.
std::uint64_t reported_children(const RawNode& raw, std::uint64_t child_limit);

// Reads one object as the walk reads a node (its children list included when it has any),
// synchronously: for live state, hit tests and resolution. A list longer than a call carries
// is read by index up to `child_limit` children (none: the most a node may have).
RawNode read_one(Bus& bus, const ObjectRef& object, const drovik_core::EvidenceRequirements& fields,
                 const drovik_core::Deadline& deadline, bool read_labels = true,
                 std::optional<std::uint64_t> child_limit = std::nullopt);

// The child-label part of one node's read: the first children's roles and texts.
struct LabelChild {
  ObjectRef ref;
  std::optional<CallStatus> role_s, props_s, children_s;
  std::uint32_t role = 0;
  AccessibleProps props;
  std::vector<ObjectRef> grandchildren;
  std::vector<std::unique_ptr<LabelChild>> inner;  // grandchildren of a cell or group
};

// Roles of the child-label walk: a cell or group is looked into, a static text gives its text.
bool is_label_container(std::uint32_t role);
bool is_static_text(std::uint32_t role);

// Once the label reads are done, the child labels of `raw` from its first children (at most
// five) and the first five children of each cell or group among them: the texts in order,
// whether the walk was complete, the limits it met and the reads that failed.
// `reported`: the children the node's list must hold for its labels to be whole (the children
// it reports, when they lie within the depth limit), 0 when it need not hold them all.
void collect_child_labels(RawNode& raw, const std::vector<std::unique_ptr<LabelChild>>& children,
                          std::uint64_t reported = 0);

}  // namespace drovik_macos::atspi
