// History deltas: their forms, the text splice, computing and applying them, and a seeded
// property test over random command sequences: every delta applied forwards gives the later
// document, and applied backwards the earlier one in every field but the revision.
#include <random>

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_design/history/delta.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/unique_json.hpp"

namespace {

using namespace design_test;
using namespace vok_design::history;
namespace op = vok_design::model::operations;

// The copy is taken by value, so the caller's document stays the earlier state. One step up is the
// only distance between() accepts: the Transitions test has it refuse zero and two.
Document next_of(Document d) {
  d.revision += 1;
  return d;
}

// Returns the one text change that between() records when only t1's text differs. The two texts
// must differ: equal texts leave the node list empty, and at(0) then throws.
contents::Text splice_of(const std::string& before, const std::string& after) {
  Builder b = one_screen();
  b.doc.nodes["t1"].kind = text_kind(before);
  Document later = next_of(b.doc);
  later.nodes["t1"].kind = text_kind(after);
  const Delta d = *between(b.doc, later);
  const auto& update = std::get<node_changes::Update>(d.nodes.at(0).value);
  // std::get throws if the content change is held in another form than a text splice, so the
  // helper also checks the form chosen.
  return std::get<contents::Text>(update.patch.content->value);
}

TEST(DesignDelta, EmptyDeltaForm) {
  Builder b = one_screen();
  auto d = between(b.doc, next_of(b.doc));
  ASSERT_TRUE(d.has_value());
  const std::string text =
      R"({"name":null,"page_ids":null,"pages":[],"nodes":[],"components":[],"styles":[],)"
      R"("assets":[],"links":null,"detachments":null})";
  EXPECT_EQ(text_of(*d), text);
  EXPECT_EQ(read_strict<Delta>(text).value(), *d);
  // The same delta as an array, with the fields told apart by position alone. The order is that of
  // the keys above, so reordering the fields changes what stored arrays mean.
  EXPECT_EQ(read_strict<Delta>(R"([null,null,[],[],[],[],[],null,null])").value(), *d);
  EXPECT_EQ(read_strict<Delta>(R"({"pages":[],"nodes":[],"components":[],"styles":[]})")
                .error()
                .message(),
            "missing field `assets`");
  EXPECT_EQ(read_strict<Delta>(R"([null,null,[],[],[],[],[],null])").error().message(),
            "invalid length 8, expected struct Delta with 9 elements");
}

TEST(DesignDelta, Transitions) {
  Builder b = one_screen();
  // Three refused successors: the same revision, one two steps later, and one at the right
  // revision but with another document id.
  for (const auto& after : {b.doc,
                            [&] {
                              Document d = next_of(next_of(b.doc));
                              return d;
                            }(),
                            [&] {
                              Document d = next_of(b.doc);
                              d.document_id = "other";
                              return d;
                            }()})
    EXPECT_EQ(between(b.doc, after).error().message(), "Invalid design transition");
}

TEST(DesignDelta, Splices) {
  // The splice is offset, removed text, inserted text. Both texts begin with the 6 bytes "Hello "
  // and end with "world", which leaves nothing removed and "brave " inserted at 6.
  const auto s1 = splice_of("Hello world", "Hello brave world");
  EXPECT_EQ(s1, (contents::Text{6, "", "brave "}));
  EXPECT_EQ(splice_of("aXa", "aa"), (contents::Text{1, "X", ""}));
  // Prefix and suffix may not overlap. The prefix takes both bytes of "aa", so no suffix is left
  // to match and the extra "a" goes in at 2.
  EXPECT_EQ(splice_of("aa", "aaa"), (contents::Text{2, "", "a"}));
  // The two characters share their first byte, c3, yet the splice starts at 0 and not at 1,
  // because both sides must hold whole UTF-8 characters.
  EXPECT_EQ(splice_of("\xc3\xa9", "\xc3\xa8"), (contents::Text{0, "\xc3\xa9", "\xc3\xa8"}));
}

TEST(DesignDelta, ApplyChecks) {
  Builder b = one_screen();
  Document later = next_of(b.doc);
  later.name = "Renamed";
  const Delta d = *between(b.doc, later);
  auto forwards = apply(d, b.doc, Direction::forwards);
  ASSERT_TRUE(forwards.has_value()) << forwards.error().message();
  EXPECT_EQ(*forwards, later);
  // The document already has the new name, so the earlier value stored in the delta no longer
  // matches. This is what stops a delta from being applied twice.
  EXPECT_EQ(apply(d, *forwards, Direction::forwards).error().message(),
            "History no longer matches the design");
  // Both entries are identical and would give the same result in either order; the repeated key
  // alone is enough to refuse them.
  Delta twice_styled;
  twice_styled.styles = {MapChange<Style>{"s", std::nullopt, Style{Style::Radius{1}}},
                         MapChange<Style>{"s", std::nullopt, Style{Style::Radius{1}}}};
  EXPECT_EQ(apply(twice_styled, b.doc, Direction::forwards).error().message(),
            "Duplicate history change");
  Delta added;
  added.nodes = {NodeChange{node_changes::Insert{"t1", b.doc.nodes["t1"]}}};
  EXPECT_EQ(apply(added, b.doc, Direction::forwards).error().message(), "Object already exists");
  // Applying raises the revision even for an empty delta, and one more than UINT64_MAX would wrap
  // to 0.
  Document top = b.doc;
  top.revision = UINT64_MAX;
  EXPECT_EQ(apply(Delta{}, top, Direction::forwards).error().message(), "Revision limit reached");
  // A splice that would cut a character.
  Builder t = one_screen();
  t.doc.nodes["t1"].kind = text_kind("\xc3\xa9x");
  Delta cut;
  NodePatch p;
  // The digest is that of the real node, so the node itself matches and the refusal comes from the
  // splice.
  p.before_digest = *node_digest(t.doc.nodes["t1"]);
  p.after_digest = p.before_digest;
  // The text is the bytes c3 a9 78. Offset 1 lies between the two bytes of the first character, so
  // an insertion there would break it.
  p.content = ContentChange{contents::Text{1, "", "y"}};
  cut.nodes = {NodeChange{node_changes::Update{"t1", p}}};
  EXPECT_EQ(apply(cut, t.doc, Direction::forwards).error().message(),
            "History no longer matches the text");
  // A range whose end passes the largest offset, and a patch whose result is not the node it
  // names.
  Delta beyond = cut;
  // Offset plus removed length is UINT64_MAX + 1, which wraps to 0 and would pass a plain
  // comparison with the text's size.
  std::get<node_changes::Update>(beyond.nodes.front().value).patch.content =
      ContentChange{contents::Text{UINT64_MAX, "x", "y"}};
  EXPECT_EQ(apply(beyond, t.doc, Direction::forwards).error().message(), "Invalid text history");
  Document renamed = next_of(t.doc);
  renamed.nodes["t1"].name = "Renamed";
  Delta wrong_target = *between(t.doc, renamed);
  // Only the digest of the result is altered. The patch fits the node, so the mismatch shows once
  // the patched node is compared with it.
  std::get<node_changes::Update>(wrong_target.nodes.front().value).patch.after_digest =
      std::string(64, 'a');
  EXPECT_EQ(apply(wrong_target, t.doc, Direction::forwards).error().message(),
            "Invalid object history");
  // The ids are compared across kinds of change: a removal and an insertion of t1 in one delta
  // count as a duplicate.
  Delta twice_moved;
  twice_moved.nodes = {NodeChange{node_changes::Remove{"t1", t.doc.nodes["t1"]}},
                       NodeChange{node_changes::Insert{"t1", t.doc.nodes["t1"]}}};
  EXPECT_EQ(apply(twice_moved, t.doc, Direction::forwards).error().message(),
            "Duplicate object history change");
}

// Random edits of a small design, through the edit layer, as a person would make them.
Operation random_operation(const Document& d, std::mt19937_64& rng, int& fresh) {
  std::vector<std::string> ids;
  for (const auto& [id, node] : d.nodes) ids.push_back(id);
  // The fallback also keeps the remainder from dividing by zero when no node is left.
  const std::string any = ids.empty() ? "s1" : ids[rng() % ids.size()];
  // An unknown id counts as having no children. Callers take the remainder by the count plus one,
  // so two children give the places 0, 1 and 2, the last being the end.
  const auto children = [&](const std::string& id) {
    const auto it = d.nodes.find(id);
    return it == d.nodes.end() ? std::size_t{0} : it->second.child_ids.size();
  };
  switch (rng() % 9) {
    case 0:
    case 1: {
      // The counter only rises within a sequence, so the id of a removed node does not come back.
      const std::string id = "n" + std::to_string(fresh++);
      Node n = rng() % 2 ? plain_node(text_kind("text " + std::to_string(rng() % 100)))
                         : plain_node(container_kind());
      n.parent_id = any;
      return Operation{op::InsertNode{id, n, any, rng() % (children(any) + 1)}};
    }
    case 2:
      // The target may be a node without text. Such edits are left in, since the caller skips a
      // command that is refused. The two-byte character puts multibyte text into the splices.
      return Operation{
          op::SetText{any, std::string("caf\xc3\xa9 ") + std::to_string(rng() % 1000)}};
    case 3:
      return Operation{op::RemoveNode{any}};
    case 4: {
      const std::string to = ids.empty() ? "s1" : ids[rng() % ids.size()];
      return Operation{op::MoveNode{any, to, rng() % (children(to) + 1)}};
    }
    case 5:
      return Operation{op::SetLocked{any, rng() % 4 == 0}};
    case 6:
      return Operation{op::Rename{"Design " + std::to_string(rng() % 10)}};
    case 7:
      return Operation{
          op::SetStyle{"st" + std::to_string(rng() % 3),
                       Style{Style::Color{"#00000" + std::to_string(rng() % 10), std::nullopt}}}};
    default: {
      const auto it = d.nodes.find(any);
      // Reached only when the document has no nodes, as the id is otherwise taken from them.
      if (it == d.nodes.end()) return Operation{op::Rename{"Design"}};
      Node n = it->second;
      n.name = "Named " + std::to_string(rng() % 100);
      // Quarters are exact in binary, so the value compares equal after being written and read:
      // 499 gives 124.75.
      n.geometry.x = static_cast<double>(rng() % 500) / 4;
      n.visible = rng() % 2;
      return Operation{op::ReplaceNode{any, n}};
    }
  }
}

TEST(DesignDelta, RandomCommandSequencesReverse) {
  std::mt19937_64 rng(97);
  int applied = 0;
  for (int sequence = 0; sequence < 2'000; ++sequence) {
    Document doc = one_screen().doc;
    int fresh = 0;
    for (int step = 0; step < 6; ++step) {
      std::vector<Operation> ops;
      const int count = 1 + static_cast<int>(rng() % 3);
      // Each operation is drawn from the document as it was before the command, so a later one may
      // name a node that an earlier one removes.
      for (int k = 0; k < count; ++k) ops.push_back(random_operation(doc, rng, fresh));
      auto next = apply(doc, Command{"c", doc.document_id, doc.revision, ops});
      if (!next) continue;
      ++applied;
      auto delta = between(doc, *next);
      ASSERT_TRUE(delta.has_value()) << delta.error().message();
      // The stored form reads back to the same delta.
      ASSERT_EQ(read_strict<Delta>(text_of(*delta)).value(), *delta);
      auto forwards = apply(*delta, doc, Direction::forwards);
      ASSERT_TRUE(forwards.has_value()) << forwards.error().message();
      ASSERT_EQ(*forwards, *next);
      auto backwards = apply(*delta, *next, Direction::backwards);
      ASSERT_TRUE(backwards.has_value()) << backwards.error().message();
      Document expected = doc;
      // Going backwards is a new revision too: from 4 to 5, undoing gives the content of 4 at
      // revision 6.
      expected.revision = next->revision + 1;
      ASSERT_EQ(*backwards, expected);
      doc = std::move(*next);
    }
  }
  EXPECT_GT(applied, 2'000);  // the generator makes mostly applicable edits
}

}  // namespace
