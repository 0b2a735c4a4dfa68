// The evidence of one object's read: names by the accessible-name rules, the secret of a
// password field, identifiers, child labels, text budgets, the wrapper test and the
// viewport.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "atspi/decode.hpp"
#include "atspi/node_evidence.hpp"
#include "drovik_macos/atspi/roles.hpp"

namespace node_evidence_test {

using namespace drovik_macos::atspi;
using drovik_core::EvidenceRequirements;
using drovik_core::FieldState;
using drovik_core::Rect;

// The baseline the cases edit: the reads set here succeeded, except that actions are unsupported,
// which is an answer and not a failed read. A case changes only the fields it is about, so a
// difference in the evidence comes from that edit.
RawNode node(Role role, std::string name = {}) {
  RawNode r;
  r.role_s = CallStatus::ok;
  r.role = static_cast<std::uint32_t>(role);
  r.props_s = CallStatus::ok;
  r.props.name = std::move(name);
  r.state_s = CallStatus::ok;
  r.states = StateSet::of({State::enabled, State::visible, State::showing});
  r.extents_s = CallStatus::ok;
  r.extents = Rect{10, 10, 50, 20};
  r.actions_s = CallStatus::unsupported;
  r.ifaces_s = CallStatus::ok;
  r.children_s = CallStatus::ok;
  return r;
}

// Each call starts with an unspent text counter and drops its stats; cases that look at either
// call build_evidence themselves. The 1000 by 1000 viewport holds the baseline's extents whole.
NodeEvidence build(const RawNode& r, EvidenceRequirements f = EvidenceRequirements::all(),
                   drovik_core::ObservationBudget budget = {}) {
  std::uint64_t used = 0;
  drovik_core::LocatorStats stats;
  return build_evidence(r, f, NodeContext{Rect{0, 0, 1000, 1000}, budget, &used}, stats);
}

// A value's number is written without an exponent, a whole one without a fraction.
TEST(NumberText, PlainDigitsWithoutAnExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3, "3"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, want] : cases)
    EXPECT_EQ(drovik_macos::atspi::decode::number_text(value), want) << want;
  // The largest double is about 1.8e308, so its plain form has 309 digits and no fraction; a fixed
  // buffer sized for ordinary numbers would not hold it.
  EXPECT_EQ(drovik_macos::atspi::decode::number_text(std::numeric_limits<double>::max()).size(),
            309u);
  // The smallest positive double is about 4.9e-324. With an exponent its text would begin "4.", so
  // the leading "0." shows the plain form at this end of the range too.
  EXPECT_EQ(drovik_macos::atspi::decode::number_text(std::numeric_limits<double>::denorm_min())
                .substr(0, 2),
            "0.");
}

TEST(NodeEvidence, ANamedButton) {
  auto e = build(node(Role::push_button, "Save"));
  EXPECT_TRUE(e.complete);
  EXPECT_EQ(e.evidence.role.value(), "button");
  EXPECT_EQ(e.evidence.name.value(), "Save");
  // Absent means that the read succeeded and there was nothing; a failed read gives not_read
  // instead. The cases below rely on that difference.
  EXPECT_TRUE(e.evidence.description.is_absent());
  EXPECT_EQ(e.evidence.bounds.value(), (Rect{10, 10, 50, 20}));
  // The baseline's enabled, visible and showing states add no entry of their own.
  EXPECT_EQ(e.evidence.states.value(), std::vector<std::string>{});
  EXPECT_FALSE(e.wrapper);
}

// The raw read holds the text and reports success, so what keeps it out of the evidence is the
// role. The value is absent, not unknown, and the secure state tells a reader why.
TEST(NodeEvidence, APasswordFieldNeverReportsItsText) {
  auto r = node(Role::password_text);
  r.value_s = CallStatus::ok;
  r.text_value = "hunter2";
  auto e = build(r);
  EXPECT_TRUE(e.evidence.value.is_absent());
  EXPECT_EQ(e.evidence.states.value(), (std::vector<std::string>{"secure", "readonly"}));
}

// The object has no name of its own here, so the placeholder-text attribute supplies it.
TEST(NodeEvidence, ThePlaceholderNamesAnEmptyField) {
  auto r = node(Role::entry);
  r.props.attributes = {{"placeholder-text", "Search"}};
  r.states = StateSet::of({State::enabled, State::visible, State::showing, State::editable});
  r.value_s = CallStatus::ok;
  r.text_value = "";
  auto e = build(r);
  EXPECT_EQ(e.evidence.name.value(), "Search");
  // An empty field's value is the empty text, not absent.
  ASSERT_TRUE(e.evidence.value.has_value());
  EXPECT_EQ(e.evidence.value.value(), "");
}

TEST(NodeEvidence, OnlyATextFieldOrAreaHoldsTheEmptyText) {
  struct Case {
    Role role;
    bool empty_text;
  };
  // The four reads differ only in their role, and none has the editable state, so it is the role
  // that decides whether empty text counts as a value.
  for (const auto& c : {Case{Role::entry, true}, Case{Role::text, true}, Case{Role::label, false},
                        Case{Role::password_text, false}}) {
    auto r = node(c.role);
    r.value_s = CallStatus::ok;
    r.text_value = "";
    auto e = build(r);
    if (c.empty_text) {
      ASSERT_TRUE(e.evidence.value.has_value()) << static_cast<int>(c.role);
      EXPECT_EQ(e.evidence.value.value(), "");
    } else {
      EXPECT_TRUE(e.evidence.value.is_absent()) << static_cast<int>(c.role);
    }
  }
}

TEST(NodeEvidence, TheDomIdentifierIsPreferred) {
  auto r = node(Role::push_button, "Go");
  r.props.accessible_id = "go-button";
  r.props.attributes = {{"id", "go"}};
  auto e = build(r);
  const auto& ids = e.evidence.identifiers;
  ASSERT_EQ(ids.values.size(), 2u);
  // The id attribute gives the DOM identifier, which wins over accessible_id; the latter is still
  // kept as the second value.
  EXPECT_EQ(ids.preferred_identifier()->text, "go");
  EXPECT_EQ(ids.preferred_identifier()->kind, drovik_core::IdentifierKind::dom);
  EXPECT_TRUE(ids.exhaustive);
  // An identifier of blanks alone counts as none, so a locator cannot come to depend on it.
  r.props.accessible_id = "   ";
  r.props.attributes.clear();
  EXPECT_TRUE(build(r).evidence.identifiers.values.empty());
}

TEST(NodeEvidence, ChildLabelsNameANamelessRow) {
  auto r = node(Role::list_item);
  r.labels_wanted = true;
  // Each text has its white space collapsed and a repeated one is dropped: "Name", "Alice Smith"
  // and the second "Name" join to "Name Alice Smith".
  r.label_texts = {"Name", "  Alice   Smith ", "Name"};
  auto e = build(r);
  EXPECT_EQ(e.evidence.name.value(), "Name Alice Smith");
}

// A cell among the first children: its own title, then its first five children, complete
// only when those five are all it has.
TEST(ChildLabels, ACellIsCompleteOnlyWhenItsFiveReadChildrenAreAllItHas) {
  // A label whose reads all succeeded, so that only the cell's child count can make the result
  // incomplete.
  const auto text = [](std::string name) {
    auto t = std::make_unique<LabelChild>();
    t->role_s = t->props_s = CallStatus::ok;
    t->role = static_cast<std::uint32_t>(Role::label);
    t->props.name = std::move(name);
    return t;
  };
  struct Case {
    int reported;
    bool complete;
    std::uint32_t hits;
  };
  for (const auto& c : {Case{5, true, 0}, Case{7, false, 1}}) {
    auto cell = std::make_unique<LabelChild>();
    cell->role_s = cell->props_s = cell->children_s = CallStatus::ok;
    cell->role = static_cast<std::uint32_t>(Role::table_cell);
    cell->props.name = "A";
    cell->props.child_count = c.reported;
    // The list of references is as long as the reported count, so the two agree. With 7 the read
    // is incomplete because only five children are looked into, not because the list and its count
    // differ.
    cell->grandchildren.resize(static_cast<std::size_t>(c.reported));
    for (const char* t : {"B", "C", "D", "E", "F"}) cell->inner.push_back(text(t));
    std::vector<std::unique_ptr<LabelChild>> children;
    children.push_back(std::move(cell));
    auto r = node(Role::list_item);
    r.labels_wanted = true;
    r.children.resize(1);
    r.props.child_count = 1;
    // Fills label_texts, labels_complete and grandchild_hits of the row from the children already
    // read. A cell with children left out is one hit, however many they are: 7 reported and 5 read
    // give 1, not 2.
    collect_child_labels(r, children);
    EXPECT_EQ(r.labels_complete, c.complete) << c.reported;
    EXPECT_EQ(r.grandchild_hits, c.hits) << c.reported;
    // The texts are the same for both counts, so labels_complete is the only sign that a label may
    // be missing.
    EXPECT_EQ(r.label_texts, (std::vector<std::string>{"A", "B", "C", "D", "E", "F"}));
  }
}

// The labels are whole only over a whole child list: one read whole and agreeing with its
// count, and, for children within the depth limit, holding every child the node reports; a
// nameless row over any other list has no name.
TEST(ChildLabels, TheLabelsAreWholeOnlyOverAWholeChildList) {
  struct Case {
    const char* what;
    std::function<void(RawNode&)> edit;
    std::uint64_t reported;  // what the read must hold (0: children beyond the depth limit)
    bool complete;
  };
  // A list read in one go is held against child_count; a paged one has its count taken again, and
  // the two counts must agree. With 5000 both times and one child at hand the counts agree, so
  // only the number the read must hold, 5000 or 0, separates the two cut lists.
  const std::vector<Case> cases = {
      {"a list that agrees with its count", [](RawNode&) {}, 1, true},
      {"a count that never settled", [](RawNode& r) { r.props.child_count = 2; }, 2, false},
      {"pages whose count changed after them",
       [](RawNode& r) {
         r.paged = true;
         r.second_count = 2;
       },
       1, false},
      {"a list cut below its count",
       [](RawNode& r) {
         r.paged = true;
         r.props.child_count = 5000;
         r.second_count = 5000;
       },
       5000, false},
      {"a list cut below its count beyond the depth limit",
       [](RawNode& r) {
         r.paged = true;
         r.props.child_count = 5000;
         r.second_count = 5000;
       },
       0, true},
      {"no list", [](RawNode& r) { r.children_s = CallStatus::cannot_complete; }, 1, false},
  };
  for (const auto& c : cases) {
    auto label = std::make_unique<LabelChild>();
    label->role_s = label->props_s = CallStatus::ok;
    label->role = static_cast<std::uint32_t>(Role::label);
    label->props.name = "Row";
    std::vector<std::unique_ptr<LabelChild>> children;
    children.push_back(std::move(label));
    auto r = node(Role::list_item);
    r.labels_wanted = true;
    r.children.resize(1);
    r.props.child_count = 1;
    // The edit comes after the baseline's one child and count of 1, which it may overwrite, and
    // before the labels are collected, which is when completeness is decided.
    c.edit(r);
    collect_child_labels(r, children, c.reported);
    EXPECT_EQ(r.labels_complete, c.complete) << c.what;
    const auto e = build(r);
    EXPECT_EQ(e.evidence.name.has_value(), c.complete) << c.what;
  }
}

// A label read that could not complete or failed counts in the read health, as the object's
// own calls do; one of an element gone meanwhile does not.
TEST(ChildLabels, FailedLabelReadsCountInTheReadHealth) {
  // The status of the role read and of the property read are set apart, because each failed call
  // is counted for itself, even two of one child.
  const auto child = [](Role role, CallStatus role_s, CallStatus props_s) {
    auto c = std::make_unique<LabelChild>();
    c->role_s = role_s;
    c->props_s = props_s;
    c->role = static_cast<std::uint32_t>(role);
    c->props.name = "t";
    return c;
  };
  std::vector<std::unique_ptr<LabelChild>> children;
  children.push_back(child(Role::label, CallStatus::cannot_complete, CallStatus::ok));
  children.push_back(child(Role::label, CallStatus::ok, CallStatus::failure));
  children.push_back(child(Role::label, CallStatus::invalid_element, CallStatus::invalid_element));
  auto cell = child(Role::table_cell, CallStatus::ok, CallStatus::ok);
  cell->props.child_count = 2;
  cell->children_s = CallStatus::ok;
  cell->inner.push_back(child(Role::label, CallStatus::cannot_complete, CallStatus::failure));
  cell->inner.push_back(child(Role::label, CallStatus::ok, CallStatus::ok));
  children.push_back(std::move(cell));
  auto group = child(Role::panel, CallStatus::ok, CallStatus::ok);
  group->props.child_count = 1;
  group->children_s = CallStatus::failure;
  children.push_back(std::move(group));

  auto r = node(Role::list_item);
  r.labels_wanted = true;
  r.children.resize(children.size());
  // The count is taken after the last child was added, so the list agrees with it and the
  // incomplete result at the end comes from the failed reads alone.
  r.props.child_count = static_cast<std::int32_t>(children.size());
  collect_child_labels(r, children);
  drovik_core::LocatorStats stats;
  // Counts the row's own calls together with its children's. The baseline's calls are ok or
  // unsupported and add nothing, so the numbers below are the children's.
  count_reads(r, stats);
  // The first child's role read and the role read inside the cell make the 2.
  EXPECT_EQ(stats.reads.health.cannot_complete, 2u);
  // The second child's properties, the properties inside the cell and the group's child list make
  // the 3. The child that was gone for both calls appears in neither number.
  EXPECT_EQ(stats.reads.health.native_read_failures, 3u);
  EXPECT_FALSE(r.labels_complete);
}

// A text longer than a field may be is dropped and counted, never cut into the label; the
// join splits on Unicode white space, not only on ASCII blanks.
TEST(ChildLabels, ATextOverItsBudgetIsDroppedAndCounted) {
  auto r = node(Role::list_item);
  r.labels_wanted = true;
  r.label_texts = {"Alice\u00a0\u00a0Smith", std::string(40, 'x'), "Bob"};
  drovik_core::ObservationBudget budget;
  budget.max_field_bytes = 32;
  std::uint64_t used = 0;
  drovik_core::LocatorStats stats;
  auto e = build_evidence(r, EvidenceRequirements::all(),
                          NodeContext{Rect{0, 0, 1000, 1000}, budget, &used}, stats);
  EXPECT_EQ(stats.traversal.limits.text_hits, 1u);
  // The name is not put together from the two texts that fit: with one dropped it would pass for
  // the full label, so it is unknown instead.
  EXPECT_TRUE(e.evidence.name.is_not_read());
  r.label_texts = {"Alice\u00a0\u00a0Smith", "Bob"};
  // The counter carries over from call to call, as it does across the nodes of one observation, so
  // the second build needs it back at zero.
  used = 0;
  drovik_core::LocatorStats fresh;
  e = build_evidence(r, EvidenceRequirements::all(),
                     NodeContext{Rect{0, 0, 1000, 1000}, budget, &used}, fresh);
  EXPECT_EQ(fresh.traversal.limits.text_hits, 0u);
  EXPECT_EQ(e.evidence.name.value(), "Alice Smith Bob");
}

// The text "Row" is there, but a further label may be unread, and a name from part of the labels
// could match the wrong row.
TEST(NodeEvidence, AnIncompleteChildLabelReadLeavesTheNameUnknown) {
  auto r = node(Role::list_item);
  r.labels_wanted = true;
  r.labels_complete = false;
  r.label_texts = {"Row"};
  auto e = build(r);
  EXPECT_TRUE(e.evidence.name.is_not_read());
  EXPECT_FALSE(e.complete);
}

TEST(NodeEvidence, ATextOverTheFieldBudgetIsDroppedNotCut) {
  auto r = node(Role::label, std::string(100, 'x'));
  drovik_core::ObservationBudget small;
  small.max_field_bytes = 10;
  auto e = build(r, EvidenceRequirements::all(), small);
  EXPECT_TRUE(e.evidence.name.is_not_read());
}

// A text that does not fit what is left of the observation's text is dropped, and what the
// room held of it (cut back to a character boundary) is spent: the counter reaches the limit,
// and a following text, however short, finds no room. A value's number is a text too.
TEST(NodeEvidence, ATextThatDoesNotFitSpendsWhatItsRoomHeld) {
  drovik_core::ObservationBudget small;
  small.max_field_bytes = 30;
  small.max_text_bytes = 30;
  // The slider has no name and the label cases no value, so each case spends the budget on a
  // single text.
  auto slider = [](double value) {
    auto r = node(Role::slider);
    r.value_s = CallStatus::ok;
    r.number_value = value;
    return r;
  };
  struct Case {
    const char* what;
    RawNode raw;
    std::uint64_t used_before;
    std::uint64_t used_after;
    bool kept;
  };
  // With a limit of 30 and 20 used, ten bytes are left. Twenty letters spend all ten, giving 30.
  // Four euro signs take 12 bytes at three each, and the cut falls back to three whole ones, 9
  // bytes, giving 29. The number "0.5" takes 3 bytes: from 20 it fits and gives 23, from 28 it
  // does not and gives 30.
  const std::vector<Case> cases = {
      {"20 bytes with 10 left", node(Role::label, std::string(20, 'n')), 20, 30, false},
      {"a character across the cut", node(Role::label, "\u20ac\u20ac\u20ac\u20ac"), 20, 29, false},
      {"a short name with nothing left", node(Role::label, "abc"), 30, 30, false},
      {"a short name that fits", node(Role::label, "abc"), 20, 23, true},
      {"a number that fits", slider(0.5), 20, 23, true},
      {"a number with too little left", slider(0.5), 28, 30, false},
  };
  for (const auto& c : cases) {
    // Starts the counter as if earlier nodes of the same observation had already spent this much.
    std::uint64_t used = c.used_before;
    drovik_core::LocatorStats stats;
    auto e = build_evidence(c.raw, EvidenceRequirements::all(),
                            NodeContext{Rect{0, 0, 1000, 1000}, small, &used}, stats);
    EXPECT_EQ(used, c.used_after) << c.what;
    EXPECT_EQ(stats.traversal.limits.text_hits, c.kept ? 0u : 1u) << c.what;
    const bool value = c.raw.number_value.has_value();
    EXPECT_EQ(value ? e.evidence.value.has_value() : e.evidence.name.has_value(), c.kept) << c.what;
  }
}

TEST(NodeEvidence, AFailedReadLeavesItsFieldsUnknown) {
  auto r = node(Role::push_button, "Save");
  r.state_s = CallStatus::cannot_complete;
  r.extents_s = CallStatus::cannot_complete;
  auto e = build(r);
  EXPECT_FALSE(e.complete);
  EXPECT_TRUE(e.evidence.states.is_not_read());
  EXPECT_TRUE(e.evidence.bounds.is_not_read());
  // The action read itself was only unsupported; the failures of the other reads reach this field
  // too, so it is unknown and not absent.
  EXPECT_TRUE(e.evidence.actions.is_not_read());
  // The properties were read, so the name stands although the node as a whole is incomplete.
  EXPECT_EQ(e.evidence.name.value(), "Save");
}

TEST(NodeEvidence, AnObjectWithoutComponentHasNoBounds) {
  auto r = node(Role::panel);
  // Unsupported is a definite answer that the object has no place on the screen, unlike
  // cannot_complete above, which leaves the bounds unknown.
  r.extents_s = CallStatus::unsupported;
  EXPECT_TRUE(build(r).evidence.bounds.is_absent());
}

TEST(NodeEvidence, ANamelessPanelIsATransparentWrapper) {
  EXPECT_TRUE(build(node(Role::panel)).wrapper);
  EXPECT_FALSE(build(node(Role::panel, "Tools")).wrapper);
  // Actions not read: not a wrapper.
  auto r = node(Role::filler);
  // The filler is as nameless as the panel above; a failed state read alone takes the wrapper mark
  // away, since skipping the node could hide something that can be acted on.
  r.state_s = CallStatus::failure;
  EXPECT_FALSE(build(r).wrapper);
}

TEST(NodeEvidence, AToggleReportsItsStateAsItsValue) {
  auto r = node(Role::check_box, "Remember me");
  // No value is read for the box: the "1" comes from the checked state, which is also listed among
  // the states.
  r.states = StateSet::of({State::enabled, State::visible, State::showing, State::checked});
  auto e = build(r);
  EXPECT_EQ(e.evidence.value.value(), "1");
  EXPECT_EQ(e.evidence.states.value(), std::vector<std::string>{"checked"});
}

TEST(NodeEvidence, ARangeReportsItsNumber) {
  auto r = node(Role::slider, "Volume");
  r.value_s = CallStatus::ok;
  r.number_value = 0.5;
  EXPECT_EQ(build(r).evidence.value.value(), "0.5");
}

TEST(Viewports, ClippingRolesNarrowWhatTheirChildrenSee) {
  auto pane = node(Role::scroll_pane);
  pane.extents = Rect{0, 0, 100, 100};
  // The pane covers 0 to 100 and the inherited viewport 50 to 450 on each axis; they share 50 to
  // 100, which is the rectangle at 50, 50 of size 50 by 50.
  EXPECT_EQ(*clipped_viewport(Rect{50, 50, 400, 400}, pane, true), (Rect{50, 50, 50, 50}));
  pane.extents = Rect{1000, 1000, 10, 10};
  // Without any overlap the result is an empty rectangle, not a missing one: the children are
  // known to be out of sight, whereas no viewport means that nothing is known.
  EXPECT_EQ(*clipped_viewport(Rect{50, 50, 400, 400}, pane, true), (Rect{0, 0, 0, 0}));
  auto panel = node(Role::panel);
  EXPECT_FALSE(clipped_viewport(std::nullopt, panel, true));
  EXPECT_EQ(*clipped_viewport(Rect{1, 2, 3, 4}, panel, true), (Rect{1, 2, 3, 4}));
  // A clipping role cannot make up for an unknown viewport: its own extents say nothing of what
  // clips it from above, so the result stays unknown.
  EXPECT_FALSE(clipped_viewport(std::nullopt, pane, true));
}

// A window role clips as a window only: below another object it is a page's own dialog or
// alert, which passes its viewport on, even an unknown one; a scroll pane clips wherever it is.
TEST(Viewports, OnlyATopLevelWindowRoleClips) {
  const struct {
    Role role;
    bool top_level;
    std::optional<Rect> inherited;
    std::optional<Rect> children;
  } cases[] = {
      {Role::frame, true, Rect{0, 0, 400, 400}, Rect{0, 0, 100, 100}},
      {Role::dialog, true, Rect{0, 0, 400, 400}, Rect{0, 0, 100, 100}},
      {Role::dialog, false, Rect{0, 0, 400, 400}, Rect{0, 0, 400, 400}},
      {Role::alert, false, Rect{0, 0, 400, 400}, Rect{0, 0, 400, 400}},
      {Role::alert, false, std::nullopt, std::nullopt},
      {Role::scroll_pane, false, Rect{0, 0, 400, 400}, Rect{0, 0, 100, 100}},
  };
  for (const auto& c : cases) {
    auto n = node(c.role);
    // The node lies wholly inside the inherited 400 by 400, so a role that clips gives 100 by 100
    // and one that does not gives the inherited size back.
    n.extents = Rect{0, 0, 100, 100};
    EXPECT_EQ(clipped_viewport(c.inherited, n, c.top_level), c.children)
        << static_cast<int>(c.role) << " " << c.top_level;
  }
}

TEST(RawNodes, GoneDisabledAndChildCounts) {
  auto r = node(Role::panel);
  EXPECT_FALSE(r.gone());
  // An object in the defunct state is gone even though each of its reads succeeded.
  r.states = StateSet::of({State::defunct});
  EXPECT_TRUE(r.gone());
  r = node(Role::panel);
  r.children_s = CallStatus::disabled;
  EXPECT_TRUE(r.disabled());
  // The phase names the call that was refused, here the one for the children, so that an error can
  // say where access ended.
  EXPECT_STREQ(r.disabled_phase(), "children");
  r = node(Role::list);
  r.props.child_count = 2;
  r.children = {ObjectRef{":1.1", "/a"}};
  // One child against a reported count of 2 means the list changed between the two reads or was
  // not read whole; adding the second child makes them agree.
  EXPECT_FALSE(r.children_stable());
  r.children.push_back(ObjectRef{":1.1", "/b"});
  EXPECT_TRUE(r.children_stable());
}

}  // namespace node_evidence_test
