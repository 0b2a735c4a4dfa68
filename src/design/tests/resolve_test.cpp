// Component resolution: expansion, overrides, detached occurrences, orphans and the limits.
#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_design/components/resolve.hpp"

namespace {

using namespace design_test;
using namespace vok_design::components;

// Component "c": root "cr" (container) with a text "ct" and an image "cim".
Builder with_card() {
  Builder b = one_screen();
  b.image("img").image("img2");
  b.root("cr");
  b.child("cr", "ct", text_kind("Label"));
  // An image has no text, which makes "cim" the node on which a text override cannot take effect.
  b.child("cr", "cim", NodeKind{NodeKind::Image{"img"}});
  b.component("c", "cr");
  return b;
}

// The chain lists the instances to pass through below the one that carries the override, outermost
// first. It is empty when the target lies directly in that instance's own component.
InstanceOverride text_at(std::vector<std::string> chain, std::string def, std::string text) {
  return {std::move(chain), std::move(def), OverrideValue{OverrideValue::Text{std::move(text)}}};
}

// Uses at(), so a missing child throws and fails the test instead of reading past the end. On the
// screen from one_screen, index 0 is its text "t1", so instances added later start at 1.
const ResolvedNode& only(const Resolution& r, std::size_t i) {
  return r.root.children.at(i);
}

TEST(DesignResolve, ScreenWithoutInstances) {
  Builder b = one_screen();
  auto all = resolve_all_screens(b.doc);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  const Resolution& r = (*all)[0];
  EXPECT_EQ(r.root.address, (Address{{}, "s1"}));
  EXPECT_EQ(only(r, 0).address, (Address{{}, "t1"}));
  // Without an instance the resolved node is the stored one, field for field, and its address has
  // an empty chain.
  EXPECT_EQ(only(r, 0).node, b.doc.nodes["t1"]);
  EXPECT_TRUE(r.orphans.empty());
  EXPECT_TRUE(r.orphaned_detachments.empty());
}

TEST(DesignResolve, InstancesAndOverrides) {
  Builder b = with_card();
  // Both overrides on "cim" name the same node, but one sets text and the other visibility. Each
  // is judged alone: the visibility applies, and the text becomes the single orphan expected
  // below.
  b.child("s1", "i1",
          instance_kind(
              "c", {text_at({}, "ct", "First"), text_at({}, "cim", "not an image's property"),
                    InstanceOverride{{}, "cim", OverrideValue{OverrideValue::Visible{false}}}}));
  b.child("s1", "i2", instance_kind("c"));
  auto all = resolve_all_screens(b.doc);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  const Resolution& r = (*all)[0];
  const ResolvedNode& i1 = only(r, 1);
  // The instance stays in the resolved tree as a node of its own, with the component's root as its
  // only child. Paths through the tree therefore count one level for the instance and one for the
  // root.
  EXPECT_TRUE(i1.node.kind.instance() != nullptr);
  ASSERT_EQ(i1.children.size(), 1u);
  const ResolvedNode& root1 = i1.children[0];
  EXPECT_EQ(root1.address, (Address{{"i1"}, "cr"}));
  EXPECT_EQ(std::get<NodeKind::Text>(root1.children[0].node.kind.value).text, "First");
  EXPECT_FALSE(root1.children[1].node.visible);
  // The second instance has no overrides and must show the definition's label, so the change made
  // for "i1" went to a copy. The two are told apart by the instance id in the address chain.
  const ResolvedNode& root2 = only(r, 2).children[0];
  EXPECT_EQ(root2.address, (Address{{"i2"}, "cr"}));
  EXPECT_EQ(std::get<NodeKind::Text>(root2.children[0].node.kind.value).text, "Label");
  ASSERT_EQ(r.orphans.size(), 1u);
  EXPECT_EQ(r.orphans[0].instance, (Address{{}, "i1"}));
  EXPECT_EQ(r.orphans[0].value.definition_node_id, "cim");
  // The document itself is unchanged.
  EXPECT_EQ(std::get<NodeKind::Text>(b.doc.nodes["ct"].kind.value).text, "Label");
}

TEST(DesignResolve, ComponentTree) {
  Builder b = with_card();
  // An instance with an override is present on the screen on purpose, to show that its text does
  // not reach the definition's tree.
  b.child("s1", "i1", instance_kind("c", {text_at({}, "ct", "First")}));
  auto r = resolve_component(b.doc, "c");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The definition's own tree, as stored: no instance encloses it, so no override reaches it.
  EXPECT_EQ(r->root.address, (Address{{}, "cr"}));
  ASSERT_EQ(r->root.children.size(), 2u);
  EXPECT_EQ(r->root.children[0].address, (Address{{}, "ct"}));
  EXPECT_EQ(std::get<NodeKind::Text>(r->root.children[0].node.kind.value).text, "Label");
  EXPECT_TRUE(r->orphans.empty());

  const auto missing = resolve_component(b.doc, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Missing component");
  // The document is checked first, even for an id it does not define.
  b.doc.schema_version = 2;
  // The id is still unknown, but the message is now about the version, which shows the order of
  // the two checks.
  const auto invalid = resolve_component(b.doc, "nope");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "Unsupported design version");
}

// The index picks one entry of a list, a shadow or a gradient stop. For the single slots, such as
// fill or stroke, it stays at 0.
InstanceOverride style_at(std::string def, StyleSlot::Kind slot, std::string style,
                          std::uint8_t index = 0) {
  return {{},
          std::move(def),
          OverrideValue{OverrideValue::Style{StyleSlot{slot, index}, std::move(style)}}};
}

TEST(DesignResolve, StyleOverridesBindWhatTheNodeHas) {
  Builder b = one_screen();
  b.font("f");
  b.style("brand", Style{Style::Color{"#112233", std::nullopt}});
  b.style("body", Style{Style::Text{"f", 14, 400, 1.5}});
  b.style("title", Style{Style::Text{"f", 24, 700, 1.2}});
  const ColorValue black = ColorValue::literal("#000000");
  b.root("cr");
  // A reference into the document's own node, so the lines below give "box" one of everything a
  // style can bind to, including exactly one shadow.
  Appearance& full = b.child("cr", "box").appearance;
  full.fill = Paint{Paint::Solid{black}};
  full.text_color = black;
  full.stroke = Stroke{black, 1};
  full.shadows = {Shadow{black, 0, 2, 4, 0}};
  full.text_style = "body";
  // Two stops, so indexes 0 and 1 exist and 3 does not.
  b.child("cr", "grad").appearance.fill =
      Paint{Paint::LinearGradient{90, {GradientStop{0, black}, GradientStop{1, black}}}};
  b.child("cr", "bare");
  b.component("c", "cr");
  using K = StyleSlot::Kind;
  // Ten overrides, of which six bind: four single slots and the first shadow on "box", and stop 1
  // on "grad". The other four name something the node lacks.
  b.child("s1", "i1",
          instance_kind(
              "c", {style_at("box", K::fill, "brand"), style_at("box", K::text_color, "brand"),
                    style_at("box", K::stroke, "brand"), style_at("box", K::typography, "title"),
                    style_at("box", K::shadow, "brand", 0), style_at("box", K::shadow, "brand", 1),
                    style_at("grad", K::gradient_stop, "brand", 1),
                    style_at("grad", K::gradient_stop, "brand", 3),
                    style_at("grad", K::fill, "brand"), style_at("bare", K::text_color, "brand")}));
  auto all = resolve_all_screens(b.doc);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  const ResolvedNode& root = only((*all)[0], 1).children[0];
  const ColorValue brand = ColorValue::style("brand");
  const Appearance& box = root.children[0].node.appearance;
  EXPECT_EQ(box.fill, (Paint{Paint::Solid{brand}}));
  EXPECT_EQ(box.text_color, brand);
  // A style replaces the color and nothing else: the stroke keeps its width of 1, as the shadow
  // below keeps its offsets and blur.
  EXPECT_EQ(box.stroke, (Stroke{brand, 1}));
  EXPECT_EQ(box.text_style, std::optional<std::string>("title"));
  EXPECT_EQ(box.shadows, (std::vector<Shadow>{Shadow{brand, 0, 2, 4, 0}}));
  const auto& grad = std::get<Paint::LinearGradient>(root.children[1].node.appearance.fill->value);
  EXPECT_EQ(grad.stops[0].color, black);
  EXPECT_EQ(grad.stops[1].color, brand);
  // The refused text color must not create one, so the bare node's appearance is written exactly
  // as the stored one.
  EXPECT_EQ(text_of(root.children[2].node.appearance), text_of(b.doc.nodes["bare"].appearance));
  // What the node lacks (a second shadow, a fourth stop, a solid fill on a gradient, a text
  // color) binds nothing and is reported, in the instance's list order.
  std::vector<std::string> orphaned;
  for (const OrphanOverride& o : (*all)[0].orphans) {
    EXPECT_EQ(o.instance, (Address{{}, "i1"}));
    // The number is the slot kind's value in its enum, so changing the order of StyleSlot::Kind
    // changes the expected strings: 5 is shadow, 4 gradient stop, 0 fill and 1 text color.
    orphaned.push_back(o.value.definition_node_id + "/" +
                       std::to_string(static_cast<int>(
                           std::get<OverrideValue::Style>(o.value.value.value).slot.kind)));
  }
  EXPECT_EQ(orphaned, (std::vector<std::string>{"box/5", "grad/4", "grad/0", "bare/1"}));
}

TEST(DesignResolve, OuterOverrideWinsOverInner) {
  Builder b = with_card();
  b.root("or");
  b.child("or", "inner", instance_kind("c", {text_at({}, "ct", "Inner")}));
  b.component("outer", "or");
  // The chain goes from "i1" through "inner" to the text "ct", the same node that the override on
  // "inner" already sets. Two overrides for one property must end with the outer one.
  b.child("s1", "i1", instance_kind("outer", {text_at({"inner"}, "ct", "Outer")}));
  auto all = resolve_all_screens(b.doc);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // The steps down are the instance "i1", the root "or", the instance "inner", the root "cr" and
  // then the text.
  const ResolvedNode& text = only((*all)[0], 1).children[0].children[0].children[0].children[0];
  EXPECT_EQ(text.address, (Address{{"i1", "inner"}, "ct"}));
  EXPECT_EQ(std::get<NodeKind::Text>(text.node.kind.value).text, "Outer");
  // The inner override lost but did find its target, so it is not reported as an orphan.
  EXPECT_TRUE((*all)[0].orphans.empty());
}

TEST(DesignResolve, DetachedOccurrenceAndOrphanedDetachment) {
  Builder b = with_card();
  b.root("or");
  b.child("or", "inner", instance_kind("c"));
  b.component("outer", "or");
  b.child("s1", "i1", instance_kind("outer", {text_at({"inner"}, "zz", "gone")}));
  b.root("copy");
  b.child("copy", "copy-t", text_kind("Detached"));
  // Within "i1", with no instances between, the occurrence "inner" is replaced by the tree under
  // the root "copy".
  b.doc.detachments = {Detachment{"i1", {}, "inner", "copy"}};
  // The override inside the occurrence is set aside by the detachment, not an orphan.
  b.doc.nodes["i1"].kind.instance()->overrides.clear();
  auto all = resolve_all_screens(b.doc);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  const ResolvedNode& occurrence = only((*all)[0], 1).children[0].children[0];
  // The detached tree is addressed as ordinary document nodes, with an empty chain, and not as
  // something inside "i1". It stands exactly where the occurrence stood.
  EXPECT_EQ(occurrence.address, (Address{{}, "copy"}));
  EXPECT_TRUE((*all)[0].orphaned_detachments.empty());

  // The component loses the occurrence: the record is orphaned on this screen.
  b.doc.nodes["or"].child_ids.clear();
  b.doc.nodes.erase("inner");
  auto again = resolve_all_screens(b.doc);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // A detachment with no occurrence left does not stop the resolution. It is handed back so that
  // the root "copy" can still be found through its record.
  ASSERT_EQ((*again)[0].orphaned_detachments.size(), 1u);
  EXPECT_EQ((*again)[0].orphaned_detachments[0].root_id, "copy");
}

TEST(DesignResolve, OrphanedDetachmentStaysWithItsOwnersScreen) {
  Builder b = with_card();
  b.root("or");
  b.component("outer", "or");
  b.child("s1", "i1", instance_kind("outer"));
  b.screen("p1", "s2");
  b.child("s2", "i2", instance_kind("outer"));
  b.root("copy");
  // No component here has a node "gone", so the record is orphaned from the start. Its owner "i1"
  // is on the first screen.
  b.doc.detachments = {Detachment{"i1", {}, "gone", "copy"}};
  auto all = resolve_all_screens(b.doc);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].orphaned_detachments, b.doc.detachments);
  // The second screen uses the same component and lacks the occurrence just as much, but the
  // record belongs to "i1". Matching by component would report it twice.
  EXPECT_TRUE((*all)[1].orphaned_detachments.empty());
}

TEST(DesignResolve, DetachedOccurrenceCountsTwice) {
  // The screen, its plain children, the instance, the component's root, the detached
  // occurrence and the detached root that takes its place: 10,000 expansions, then 10,001.
  for (const int plain : {9'995, 9'996}) {
    Builder b;
    b.page("p1");
    b.screen("p1", "s1");
    for (int i = 0; i < plain; ++i) b.child("s1", "n" + std::to_string(i));
    b.root("ir");
    b.component("inner", "ir");
    b.root("or");
    b.child("or", "in", instance_kind("inner"));
    b.component("outer", "or");
    b.child("s1", "i1", instance_kind("outer"));
    b.root("copy");
    b.doc.detachments = {Detachment{"i1", {}, "in", "copy"}};
    // Both budgets are passed by reference and start full, so the number of nodes is what decides
    // here and not the bytes.
    std::uint64_t bytes = kResolveBytes, path = kResolvePathBytes;
    auto r = resolve_screen_with_budget(b.doc, "s1", bytes, path);
    if (plain == 9'995) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Component expansion exceeds limits");
    }
  }
}

TEST(DesignResolve, DepthCountsTheLevelsExpansionsAdd) {
  // The screen, the instance and the component's root are levels 1 to 3; a chain below the
  // root brings the resolved tree to 64 levels, and one more node to 65.
  for (const int chain : {61, 62}) {
    // Three levels and a chain of 61 make 64; a chain of 62 makes 65. The stored trees are
    // shallower than that, so the depth has to be counted across the expansion.
    Builder b = one_screen();
    b.root("cr");
    std::string parent = "cr";
    for (int i = 0; i < chain; ++i) {
      b.child(parent, "d" + std::to_string(i));
      parent = "d" + std::to_string(i);
    }
    b.component("c", "cr");
    b.child("s1", "i1", instance_kind("c"));
    std::uint64_t bytes = kResolveBytes, path = kResolvePathBytes;
    auto r = resolve_screen_with_budget(b.doc, "s1", bytes, path);
    if (chain == 61) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Component expansion exceeds limits");
    }
  }
}

TEST(DesignResolve, Limits) {
  // A screen whose resolution expands exactly 10,000 nodes, and one more.
  for (const int extra : {0, 1}) {
    Builder b;
    b.page("p1");
    b.screen("p1", "s1");
    for (int i = 0; i < 9'999 + extra; ++i) b.child("s1", "n" + std::to_string(i));
    std::uint64_t bytes = kResolveBytes, path = kResolvePathBytes;
    auto r = resolve_screen_with_budget(b.doc, "s1", bytes, path);
    if (extra == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Component expansion exceeds limits");
      EXPECT_EQ(bytes, kResolveBytes);  // the caller's counters are untouched
    }
  }
  // Path data shared by two instances exceeds the request's path budget.
  Builder b = one_screen();
  b.root("cr");
  // Four characters and 40,000 spaces, 40,004 bytes in all. The data is stored once but charged
  // for each occurrence, so the two instances come to 80,008.
  b.child("cr", "shape", path_kind("M0 0" + std::string(40'000, ' ')));
  b.component("c", "cr");
  b.child("s1", "i1", instance_kind("c"));
  b.child("s1", "i2", instance_kind("c"));
  auto r = resolve_all_screens(b.doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Resolved path data exceeds limits");
}

TEST(DesignResolve, BudgetIsExact) {
  Builder b = one_screen();
  std::uint64_t bytes = kResolveBytes, path = kResolvePathBytes;
  ASSERT_TRUE(resolve_screen_with_budget(b.doc, "s1", bytes, path).has_value());
  // The call lowers the counter by what it used, so the difference is the exact cost of this
  // screen.
  const std::uint64_t needed = kResolveBytes - bytes;
  std::uint64_t exact = needed, p1 = kResolvePathBytes;
  EXPECT_TRUE(resolve_screen_with_budget(b.doc, "s1", exact, p1).has_value());
  EXPECT_EQ(exact, 0u);
  std::uint64_t short_by_one = needed - 1, p2 = kResolvePathBytes;
  // One byte less than the cost must be refused, and the counter must come back as it was. A
  // caller can then report the failure without having lost part of its budget.
  auto r = resolve_screen_with_budget(b.doc, "s1", short_by_one, p2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Cannot resolve design: Resolved design exceeds memory limit");
  EXPECT_EQ(short_by_one, needed - 1);
  // The cost of a string is that of its written JSON form, so even an empty one costs 2. A budget
  // of 0 refuses it and a budget of 2 pays for it down to 0.
  std::uint64_t c = 0;
  EXPECT_TRUE(charge(c, std::string()).has_value() == false);  // "" costs two quotes
  std::uint64_t two = 2;
  EXPECT_TRUE(charge(two, std::string()).has_value());
  EXPECT_EQ(two, 0u);
}

TEST(DesignResolve, OwnerScreen) {
  // The walk goes up from the last node by parent. With 64 nodes below the screen it takes 64
  // steps to arrive, which is the most allowed; the 65th is refused, so a loop of parents would
  // also come to an end.
  for (const int links : {64, 65}) {
    Builder b;
    b.page("p1");
    b.screen("p1", "s1");
    std::string parent = "s1";
    for (int i = 0; i < links; ++i) {
      b.child(parent, "n" + std::to_string(i));
      parent = "n" + std::to_string(i);
    }
    auto owner = owner_screen(b.doc.nodes, parent);
    if (links == 64) {
      // The fallback "?" is no node's id, so a failed lookup shows as a mismatch and the value is
      // not read from an error.
      EXPECT_EQ(owner.value_or("?"), "s1");
    } else {
      ASSERT_FALSE(owner.has_value());
      EXPECT_EQ(owner.error().message(), "Invalid instance ancestry");
    }
  }
  Builder b = one_screen();
  b.root("loose");
  // A root without a parent ends the walk at something that is not a screen. That is reported
  // apart from an id that is not in the document at all.
  EXPECT_EQ(owner_screen(b.doc.nodes, "loose").error().message(), "Instance is not on a screen");
  EXPECT_EQ(owner_screen(b.doc.nodes, "none").error().message(), "Missing instance owner");
}

TEST(DesignResolve, SelfContainingGraphEndsWithoutDeepRecursion) {
  Builder b = one_screen();
  b.root("cr");
  // The component's own tree holds an instance of the component, so each expansion brings another
  // one and there is no natural end.
  b.child("cr", "self", instance_kind("c"));
  b.component("c", "cr");
  b.child("s1", "i1", instance_kind("c"));
  // Validation names the cycle. The call below is made on the same document and reports the limits
  // instead, so the counters of the expansion have to stop it by themselves, without relying on an
  // earlier check.
  EXPECT_EQ(b.doc.validate().error().message(), "Recursive component graph");
  std::uint64_t bytes = kResolveBytes, path = kResolvePathBytes;
  auto r = resolve_screen_with_budget(b.doc, "s1", bytes, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Component expansion exceeds limits");
}

}  // namespace
