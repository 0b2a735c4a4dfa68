// Object locks: ancestors, subtrees, and trees detached from instances.
#include <gtest/gtest.h>

#include <functional>

#include "design_fixture.hpp"
#include "vok_design/components/detach.hpp"

namespace {

using namespace design_test;

// Checks edit locks on object trees and the detaching of component instances into plain
// containers. Each case builds a small document through Builder, often edits b.doc directly to
// reach one state, and compares the refusal text, with an empty string meaning acceptance.
// Detachment records tie a separate tree to an occurrence, so locks are followed both ways between
// the two. The detach cases cover both ends of the work: detach_instance produces a list of
// operations, which one test applies as a command, and verify_detachment_payload judges copies and
// identities that are handed to it. Many cases share one document and change it step by step, so
// their order matters.
std::string lock_verdict(const vok_design::Status& s) {
  return s ? std::string() : s.error().message();
}

TEST(DesignLocks, AncestorsAndSubtrees) {
  Builder b = one_screen();
  b.child("s1", "g");
  b.child("g", "gc");
  b.child("gc", "ggc");
  // The chain is s1 > g > gc > ggc, and only g carries the flag. gc is refused through its
  // ancestor.
  b.doc.nodes["g"].locked = true;
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("gc", true)), "Unlock the object before editing");
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("g", true)), "Unlock the object before editing");
  // The second argument decides whether the object's own lock counts. With false g passes, yet gc
  // below it is still refused, because an ancestor's lock counts either way.
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("g", false)), "");  // unlocking it is allowed
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("gc", false)), "Unlock the object before editing");
  b.doc.nodes["g"].locked = false;
  // Now the lock sits two levels below g, so it takes the downward walk to find it.
  b.doc.nodes["ggc"].locked = true;
  EXPECT_EQ(lock_verdict(b.doc.ensure_subtree_unlocked("g")), "Unlock the object before editing");
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("none", true)), "Missing object");
  b.doc.nodes["ggc"].locked = false;
  // gc now lists ggc twice. The lock was cleared first, so this refusal can come only from the
  // shape of the tree.
  b.doc.nodes["gc"].child_ids.push_back("ggc");
  EXPECT_EQ(lock_verdict(b.doc.ensure_subtree_unlocked("g")), "Invalid object tree");
  // A parent id that names no node is an error, not the top of the tree.
  b.root("orphan").parent_id = "gone";
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("orphan", true)), "Missing parent");
}

TEST(DesignLocks, AncestryOf64) {
  Builder b = one_screen();
  std::string parent = "s1";
  // Each object hangs under the one before. n0 to n62 are 63 objects, 64 with s1, which is the
  // longest accepted ancestry; n63 makes it 65.
  for (int i = 0; i < 64; ++i) {
    b.child(parent, "n" + std::to_string(i));
    parent = "n" + std::to_string(i);
  }
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("n62", true)), "");  // 64 objects with the screen
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("n63", true)), "Invalid object ancestry");
}

TEST(DesignLocks, DetachedTrees) {
  Builder b = one_screen();
  b.root("ir");
  b.child("ir", "it", text_kind("Inner"));
  b.component("inner", "ir");
  b.root("or");
  b.child("or", "in", instance_kind("inner"));
  b.component("outer", "or");
  b.child("s1", "box");
  b.child("box", "i1", instance_kind("outer"));
  // "copy" has no parent, so only the detachment record below connects it with i1.
  b.root("copy");
  b.child("copy", "copy-t", text_kind("Detached"));
  // The record reads: in instance i1, with no nested instances on the way, the occurrence "in" is
  // replaced by the tree rooted at "copy".
  b.doc.detachments = {Detachment{"i1", {}, "in", "copy"}};
  ASSERT_EQ(lock_verdict(b.doc.validate()), "");
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("copy-t", true)), "");
  // box is an ancestor of i1, not of copy-t. The check climbs from copy to its owner instance, and
  // a lock found there has its own text.
  b.doc.nodes["box"].locked = true;
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("copy-t", true)),
            "Unlock the instance and its ancestors before editing");
  b.doc.nodes["box"].locked = false;
  // The other direction: the subtree of i1 includes content detached from it, although copy-t is
  // nobody's child there.
  b.doc.nodes["copy-t"].locked = true;
  EXPECT_EQ(lock_verdict(b.doc.ensure_subtree_unlocked("i1")), "Unlock the object before editing");
  b.doc.nodes["copy-t"].locked = false;
  // The component loses the occurrence.
  b.doc.nodes["or"].child_ids.clear();
  // The child id and the node go together, so the component's tree stays consistent while the
  // record's "in" no longer leads anywhere.
  b.doc.nodes.erase("in");
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("copy-t", true)),
            "Detached instance is orphaned; recover it before editing");
  EXPECT_EQ(lock_verdict(vok_design::components::ensure_orphan_recoverable(
                b.doc, b.doc.detachments[0], "box")),
            "");
  // box lies on s1, the screen of the owner i1, so recovery into it passes. A parent on s2 is
  // refused even though the record is just as orphaned.
  b.page("p2");
  b.screen("p2", "s2");
  EXPECT_EQ(lock_verdict(vok_design::components::ensure_orphan_recoverable(
                b.doc, b.doc.detachments[0], "s2")),
            "Recover the object on its original screen");
}

}  // namespace

namespace {

using namespace design_test;
namespace op = vok_design::model::operations;

vok_design::components::IdentitySource counting_ids(std::string prefix) {
  // The counter is shared, so copies of the returned function continue one sequence instead of
  // each starting again at 0.
  auto next = std::make_shared<int>(0);
  return [prefix, next]() -> vok_design::Result<std::string> {
    return prefix + std::to_string((*next)++);
  };
}

TEST(DesignDetach, TopLevelInstancePlanApplies) {
  Builder b = one_screen();
  b.root("cr");
  b.child("cr", "ct", text_kind("Label"));
  // A lock in the component must reach the copy, but only after the copy is in place; see the last
  // operation of the plan.
  b.doc.nodes["ct"].locked = true;
  b.component("c", "cr");
  b.child("s1", "i1",
          instance_kind("c",
                        {InstanceOverride{{}, "ct", OverrideValue{OverrideValue::Text{"Shown"}}}}));
  // The link starts at the component's root, so its copy needs a link of its own.
  b.doc.interaction_links = {{"cr", "s1"}};
  auto plan = vok_design::components::detach_instance(b.doc, "s1", "i1", counting_ids("n"));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // Copies follow the component from the root down: cr becomes n0 under i1, and ct becomes n1.
  // That gives 1 replace + 2 inserts + 1 set_links + 1 relock = 5.
  ASSERT_EQ(plan->size(), 5u);  // replace, two inserts, set_links, relock
  const auto& replace = std::get<op::ReplaceNode>((*plan)[0].value);
  EXPECT_TRUE(replace.node.kind.is_container());
  const auto& root = std::get<op::InsertNode>((*plan)[1].value);
  EXPECT_EQ(root.id, "n0");
  EXPECT_EQ(root.parent_id, std::optional<std::string>("i1"));
  const auto& text = std::get<op::InsertNode>((*plan)[2].value);
  // The copy holds the instance's override, not the component's "Label".
  EXPECT_EQ(std::get<NodeKind::Text>(text.node.kind.value).text, "Shown");
  // The text goes in unlocked, and the final SetLocked on n1 restores the lock.
  EXPECT_FALSE(text.node.locked);
  const auto& links = std::get<op::SetLinks>((*plan)[3].value);
  EXPECT_EQ(links.links.back(), (InteractionLink{"n0", "s1"}));
  EXPECT_EQ(std::get<op::SetLocked>((*plan)[4].value).id, "n1");
  // The plan, submitted as a command, applies.
  auto applied = apply(b.doc, Command{"detach", b.doc.document_id, b.doc.revision, *plan});
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  // The instance keeps its id and becomes the container that holds the copies.
  EXPECT_TRUE(applied->nodes.at("i1").kind.is_container());
  EXPECT_TRUE(applied->nodes.at("n1").locked);
}

std::string plan_verdict(const vok_design::Result<std::vector<Operation>>& plan) {
  return plan ? std::string() : plan.error().message();
}

TEST(DesignDetach, Refusals) {
  Builder b = one_screen();
  b.root("cr");
  // With its root the component has 1,000 objects, one more than a single change can detach.
  for (int i = 0; i < 999; ++i) b.child("cr", "k" + std::to_string(i));
  b.component("c", "cr");
  b.child("s1", "i1", instance_kind("c"));
  EXPECT_EQ(
      plan_verdict(vok_design::components::detach_instance(b.doc, "s1", "t1", counting_ids("n"))),
      "Select a component instance");
  // An id that exists nowhere gets the same answer as one that is elsewhere.
  EXPECT_EQ(
      plan_verdict(vok_design::components::detach_instance(b.doc, "s1", "zz", counting_ids("n"))),
      "Instance is not on this screen");
  // The source hands out "t1", which the design already uses. The component is also too large at
  // this point, so the identity refusal comes before the size refusal.
  EXPECT_EQ(plan_verdict(vok_design::components::detach_instance(
                b.doc, "s1", "i1", [] { return vok_design::Result<std::string>("t1"); })),
            "Cannot allocate an object identity");
  // The root and 998 of its children: 999 copies, 1,000 operations.
  b.doc.nodes["cr"].child_ids.pop_back();
  b.doc.nodes.erase("k998");
  auto plan = vok_design::components::detach_instance(b.doc, "s1", "i1", counting_ids("n"));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // One replace and 999 inserts. There are no links or locks to carry over, so nothing else is
  // added.
  EXPECT_EQ(plan->size(), 1'000u);
  // Back to 999 children: 1,000 inserts and the replace would make 1,001 operations.
  b.child("cr", "k998");
  EXPECT_EQ(
      plan_verdict(vok_design::components::detach_instance(b.doc, "s1", "i1", counting_ids("n"))),
      "Component is too large to detach in one change");
}

}  // namespace

namespace {

using namespace design_test;

// Three components nested: the screen's instance "i1" of "outer" holds "in" (an instance of
// "mid"), which holds "mi" (an instance of "inner"), whose root holds a text.
Builder nested_three() {
  Builder b = one_screen();
  b.root("ir");
  b.child("ir", "it", text_kind("Inner"));
  b.component("inner", "ir");
  b.root("mr");
  b.child("mr", "mi", instance_kind("inner"));
  b.component("mid", "mr");
  b.root("or");
  b.child("or", "in", instance_kind("mid"));
  b.component("outer", "or");
  b.child("s1", "box");
  // Seen from i1, "mi" has the path {"in"}, and the text "it" has the path {"in", "mi"}.
  b.child("box", "i1", instance_kind("outer"));
  return b;
}

// The occurrence "in" of "i1" as resolved, copied onto c1..c5: the two instances flattened
// into containers, each copy the only child of the one before.
NodeMap occurrence_copy() {
  NodeMap nodes;
  for (int i = 1; i <= 5; ++i) {
    // Top down, c1 stands for in, c2 for mr, c3 for mi, c4 for ir and c5 for the text it.
    Node n = plain_node(i == 5 ? text_kind("Inner") : container_kind());
    // c1 gets no parent, because it is the root of the detached tree.
    if (i > 1) n.parent_id = "c" + std::to_string(i - 1);
    if (i < 5) n.child_ids = {"c" + std::to_string(i + 1)};
    nodes["c" + std::to_string(i)] = n;
  }
  return nodes;
}

std::vector<std::string> ids(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

// Drops entries from the end of the map's order. The map is taken by value, so the caller's copy
// stays whole, and a map of n entries or fewer is returned unchanged.
NodeMap first(NodeMap nodes, std::size_t n) {
  while (nodes.size() > n) nodes.erase(std::prev(nodes.end()));
  return nodes;
}

TEST(DesignDetach, NestedPayloadChecks) {
  const Detachment occurrence{"i1", {}, "in", "c1"};
  const auto with_existing = [](Builder& b) {
    b.root("copy");
    b.child("copy", "copy-t", text_kind("Detached"));
    // This detaches mi, which lies inside the occurrence "in", before the payload is checked.
    b.doc.detachments = {Detachment{"i1", {"in"}, "mi", "copy"}};
  };
  NodeMap six = occurrence_copy();
  // c6 is linked to no other copy. It lets a list of six identities match six nodes while the
  // occurrence itself needs only five.
  six["c6"] = plain_node();
  struct Case {
    const char* what;
    // Runs on a fresh design before the check; the other fields are passed to the check as they
    // stand.
    std::function<void(Builder&)> change;
    Detachment record;
    NodeMap nodes;
    std::vector<std::string> allocated;
    std::string verdict;
  };
  // The first row is accepted, and the others depart from it. Two rows share with_existing: a
  // record for "in" encloses the detached mi and is told to resolve it first, while a record for
  // mi itself finds the occurrence gone. In the last row the owner "in" is an instance, but it
  // lives in a component's tree and not on a screen.
  const Case cases[] = {
      {"the plan itself", [](Builder&) {}, occurrence, occurrence_copy(), ids(5), ""},
      {"no identities", [](Builder&) {}, occurrence, {}, {}, "Invalid detached identity list"},
      {"fewer identities than copies", [](Builder&) {}, occurrence, first(occurrence_copy(), 4),
       ids(4), "Missing detached identity"},
      {"more identities than copies", [](Builder&) {}, occurrence, six, ids(6),
       "Unexpected detached identities"},
      {"an identity twice",
       [](Builder&) {},
       occurrence,
       occurrence_copy(),
       {"c1", "c2", "c2", "c4", "c5"},
       "Cannot allocate an object identity"},
      {"an identity of the design",
       [](Builder&) {},
       occurrence,
       occurrence_copy(),
       {"c1", "t1", "c3", "c4", "c5"},
       "Cannot allocate an object identity"},
      {"an address that leads nowhere", [](Builder&) {}, Detachment{"i1", {}, "zz", "c1"},
       occurrence_copy(), ids(5), "Nested instance is no longer available"},
      {"an address that is not an instance", [](Builder&) {}, Detachment{"i1", {}, "or", "c1"},
       occurrence_copy(), ids(5), "Select a nested component instance"},
      {"a locked ancestor", [](Builder& b) { b.doc.nodes["box"].locked = true; }, occurrence,
       occurrence_copy(), ids(5), "Unlock the instance and its ancestors before detaching"},
      {"an occurrence holding a detached one", with_existing, occurrence, occurrence_copy(), ids(5),
       "Resolve the existing detached occurrence first"},
      {"an occurrence already detached", with_existing, Detachment{"i1", {"in"}, "mi", "c1"},
       occurrence_copy(), ids(5), "Nested instance is no longer available"},
      {"an orphaned override inside the occurrence",
       [](Builder& b) {
         b.doc.nodes["i1"].kind.instance()->overrides = {
             // The path {"in"} leads to mid, which has no "zz", so the override has no target. The
             // design still validates; only detaching refuses it.
             InstanceOverride{{"in"}, "zz", OverrideValue{OverrideValue::Visible{false}}}};
       },
       occurrence, occurrence_copy(), ids(5), "Resolve orphaned overrides before detaching"},
      {"an owner off every screen", [](Builder&) {}, Detachment{"in", {}, "mi", "c1"},
       occurrence_copy(), ids(5), "Instance is not on a screen"},
  };
  for (const Case& c : cases) {
    // A new design for each row, since change edits it in place.
    Builder b = nested_three();
    c.change(b);
    // The changed design must be valid by itself, so that the verdict below comes from the payload
    // check.
    ASSERT_EQ(lock_verdict(b.doc.validate()), "") << c.what;
    EXPECT_EQ(lock_verdict(vok_design::components::verify_detachment_payload(
                  b.doc, c.record, c.nodes, {}, c.allocated)),
              c.verdict)
        << c.what;
  }
}

TEST(DesignDetach, WhatATopLevelDetachWaitsFor) {
  // An instance that owns a detached occurrence, and one with an orphaned override.
  Builder b = nested_three();
  b.root("copy");
  b.child("copy", "copy-t", text_kind("Detached"));
  b.doc.detachments = {Detachment{"i1", {"in"}, "mi", "copy"}};
  // i1 owns the record for mi, which would lose its owner instance if i1 became a container.
  EXPECT_EQ(
      plan_verdict(vok_design::components::detach_instance(b.doc, "s1", "i1", counting_ids("n"))),
      "Resolve nested detached occurrences before detaching this instance");
  // While its occurrence exists, detached content is not orphaned.
  EXPECT_EQ(lock_verdict(vok_design::components::ensure_orphan_recoverable(
                b.doc, b.doc.detachments[0], "box")),
            "Only orphaned detached content can be recovered here");

  Builder o = nested_three();
  o.doc.nodes["i1"].kind.instance()->overrides = {
      // The path through in and mi is real and leads to inner, but inner has no "gone". An orphan
      // is found at depth two as well.
      InstanceOverride{{"in", "mi"}, "gone", OverrideValue{OverrideValue::Text{"x"}}}};
  EXPECT_EQ(
      plan_verdict(vok_design::components::detach_instance(o.doc, "s1", "i1", counting_ids("n"))),
      "Resolve orphaned overrides before detaching");
}

}  // namespace
