// Object locks: ancestors, subtrees, and trees detached from instances.
#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_design/components/detach.hpp"

namespace {

using namespace design_test;

std::string lock_verdict(const vok_design::Status& s) {
  return s ? std::string() : s.error().message();
}

TEST(DesignLocks, AncestorsAndSubtrees) {
  Builder b = one_screen();
  b.child("s1", "g");
  b.child("g", "gc");
  b.child("gc", "ggc");
  b.doc.nodes["g"].locked = true;
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("gc", true)), "Unlock the object before editing");
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("g", true)), "Unlock the object before editing");
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("g", false)), "");  // unlocking it is allowed
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("gc", false)), "Unlock the object before editing");
  b.doc.nodes["g"].locked = false;
  b.doc.nodes["ggc"].locked = true;
  EXPECT_EQ(lock_verdict(b.doc.ensure_subtree_unlocked("g")), "Unlock the object before editing");
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("none", true)), "Missing object");
  b.doc.nodes["ggc"].locked = false;
  b.doc.nodes["gc"].child_ids.push_back("ggc");
  EXPECT_EQ(lock_verdict(b.doc.ensure_subtree_unlocked("g")), "Invalid object tree");
  b.root("orphan").parent_id = "gone";
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("orphan", true)), "Missing parent");
}

TEST(DesignLocks, AncestryOf64) {
  Builder b = one_screen();
  std::string parent = "s1";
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
  b.root("copy");
  b.child("copy", "copy-t", text_kind("Detached"));
  b.doc.detachments = {Detachment{"i1", {}, "in", "copy"}};
  ASSERT_EQ(lock_verdict(b.doc.validate()), "");
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("copy-t", true)), "");
  b.doc.nodes["box"].locked = true;
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("copy-t", true)),
            "Unlock the instance and its ancestors before editing");
  b.doc.nodes["box"].locked = false;
  b.doc.nodes["copy-t"].locked = true;
  EXPECT_EQ(lock_verdict(b.doc.ensure_subtree_unlocked("i1")), "Unlock the object before editing");
  b.doc.nodes["copy-t"].locked = false;
  // The component loses the occurrence.
  b.doc.nodes["or"].child_ids.clear();
  b.doc.nodes.erase("in");
  EXPECT_EQ(lock_verdict(b.doc.ensure_unlocked("copy-t", true)),
            "Detached instance is orphaned; recover it before editing");
  EXPECT_EQ(lock_verdict(vok_design::components::ensure_orphan_recoverable(
                b.doc, b.doc.detachments[0], "box")),
            "");
  b.page("p2");
  b.screen("p2", "s2");
  EXPECT_EQ(lock_verdict(vok_design::components::ensure_orphan_recoverable(
                b.doc, b.doc.detachments[0], "s2")),
            "Recover the object on its original screen");
}

}  // namespace
