// Locator queries and their limits, observation requests, the observed tree's arena and
// projection, statistics and ref materialisation.
#include <gtest/gtest.h>

#include "drovik_core/locator/materialize.hpp"
#include "drovik_core/locator/observed_tree.hpp"
#include "drovik_core/locator/query.hpp"
#include "drovik_core/refs/identity.hpp"
#include "vok_core/json/value.hpp"

namespace observation_test {

using namespace drovik_core;
namespace json = vok_core::json;

// The cases need no desktop: queries, requests and trees are built by hand and given straight to
// the engine's checks. validate checks the states first and stops there on an error, then walks
// the clauses with counters that start at zero, so nothing carries over from one query to the
// next. For trees, element and full make subtrees and from_roots lays them out with a parent
// before its children, the root being node 0. The Materialize cases rely on those positions when
// they look up nodes and the refs written into them.
Result<void> validate(const LocatorQuery& q) {
  VOK_TRY(q.validate_states());
  std::uint64_t clauses = 0, bytes = 0;
  return validate_clause(q, clauses, bytes);
}

// The count includes the root, which is why the loop starts at 1: chain(1) is a bare query and
// chain(4) nests three has clauses below it.
LocatorQuery chain(int clauses) {
  LocatorQuery root;
  LocatorQuery* at = &root;
  for (int i = 1; i < clauses; ++i) {
    at->has = std::make_unique<LocatorQuery>();
    at = at->has.get();
  }
  return root;
}

TEST(LocatorQuery, LimitsAreStrict) {
  EXPECT_TRUE(validate(chain(64)));
  EXPECT_EQ(validate(chain(65)).error().message(),
            "LocatorQuery may contain at most 64 recursive clauses");
  LocatorQuery q;
  q.name = std::string(4096, 'a');
  EXPECT_TRUE(validate(q));
  q.name = std::string(4097, 'a');
  EXPECT_EQ(validate(q).error().message(), "Locator query field exceeds 4096 bytes");
  // Seventeen fields of 4000 bytes over four clauses: sixteen (64,000 bytes) pass, the
  // seventeenth goes over.
  LocatorQuery big = chain(4);
  // At 4000 bytes a block stays under the limit for one field, so only the total can fail.
  const std::string block(4000, 'b');
  int filled = 0;
  // Five fields per clause fill the first three clauses with 15 blocks, and the last two go into
  // name and value of the fourth.
  for (LocatorQuery* x = &big; x; x = x->has.get())
    for (auto* f : {&x->name, &x->value, &x->identifier, &x->description, &x->text})
      if (filled < 17) {
        *f = block;
        ++filled;
      }
  LocatorQuery sixteen = big;
  // The seventeenth block is the fourth clause's value. Dropping it leaves 64000 bytes, while big
  // keeps 68000 and exceeds 65536; this works only because copying a query copies its nested
  // clauses too.
  sixteen.has->has->has->value.reset();
  EXPECT_TRUE(validate(sixteen));
  EXPECT_EQ(validate(big).error().message(), "Locator query exceeds 65536 aggregate bytes");
}

TEST(LocatorQuery, StatesAndRolesAreChecked) {
  LocatorQuery q;
  // State tokens are case-sensitive: the same word in lower case passes below.
  q.states.push_back({"Focused", true});
  const auto e = validate(q);
  EXPECT_EQ(e.error().message(), "Unknown state token 'Focused'");
  EXPECT_EQ(
      *e.error().suggestion(),
      "Use one of: focused, disabled, secure, expanded, checked, selected, hidden, busy, modal, "
      "required, indeterminate, pressed, readonly, offscreen, invalid, multiselectable, haspopup");
  q.states = {{"focused", true}};
  EXPECT_TRUE(validate(q));
  q.role = "textbox";
  EXPECT_TRUE(validate(q));
  q.role = "AXButton";
  const auto role = validate(q);
  EXPECT_EQ(role.error().message(), "Unknown role query 'AXButton'");
  // The query is refused before anything reaches an application, and the error says so.
  EXPECT_EQ(role.error().delivery(), DeliveryDisposition::not_delivered);
}

TEST(LocatorQuery, EvidenceAndCompilation) {
  LocatorQuery none;
  EXPECT_EQ(EvidenceRequirements::query(none), EvidenceRequirements{});
  LocatorQuery text;
  text.text = "ok";
  const auto t = EvidenceRequirements::query(text);
  // A text clause looks at three fields, so all of them have to be read, while identifiers and
  // states can be skipped.
  EXPECT_TRUE(t.names && t.values && t.descriptions);
  EXPECT_FALSE(t.identifiers || t.states);
  LocatorQuery root;
  root.has = std::make_unique<LocatorQuery>();
  root.has_not = std::make_unique<LocatorQuery>();
  root.has_not->identifier = "id";
  std::vector<CompiledClause> compiled;
  // Nested clauses are stored before the clause that uses them: has lands at 0, has_not at 1 and
  // the root at 2, which is the index returned. A clause here refers only to lower positions.
  EXPECT_EQ(compile_clauses(root, compiled), 2u);
  ASSERT_EQ(compiled.size(), 3u);
  // The compiled clauses point into the query and hold no copy of it, so the query must outlive
  // them.
  EXPECT_EQ(compiled[0].query, root.has.get());
  EXPECT_EQ(compiled[1].query, root.has_not.get());
  EXPECT_EQ(compiled[2].has_index, 0u);
  EXPECT_EQ(compiled[2].has_not_index, 1u);
  // Only the has_not clause names an identifier, yet it counts: evidence needs are gathered from
  // nested clauses as well.
  EXPECT_TRUE(EvidenceRequirements::query(root).identifiers);
}

TEST(ObservationRequest, SnapshotRequestsAndValidation) {
  const Deadline d = *Deadline::detached_after(1000);
  SnapshotOptions o;
  o.max_depth = 40;
  EXPECT_TRUE(ObservationRequest::snapshot(o, d).validate());
  o.max_depth = 60;
  const auto deep = ObservationRequest::snapshot(o, d).validate();
  EXPECT_EQ(deep.error().message(), "max depth 60 exceeds the supported maximum of 50");
  EXPECT_EQ(*deep.error().suggestion(),
            "Use a max depth of 50 or less, or drill into a subtree with snapshot --root <ref>");
  o.skeleton = true;
  o.max_depth = 10;
  // The builder caps the depth of a skeleton, so the requested 10 becomes 3.
  EXPECT_EQ(ObservationRequest::snapshot(o, d).max_depth, 3);
  ObservationRequest r = ObservationRequest::snapshot(o, d);
  // A depth changed after building gets past that cap, so validate has to check it again.
  r.max_depth = 4;
  EXPECT_EQ(r.validate().error().message(),
            "skeleton observations support a maximum logical depth of 3");
  r = ObservationRequest::snapshot(SnapshotOptions{}, d);
  r.max_raw_depth = 0;
  EXPECT_EQ(r.validate().error().message(), "max_raw_depth must be between 1 and 50");
  // Put back in range before the next change, because validate reports one error and the earlier
  // one would hide it.
  r.max_raw_depth = 50;
  r.budget.max_nodes = 0;
  EXPECT_EQ(r.validate().error().message(), "max_nodes must be between 1 and 50000, got 0");
  r.budget = ObservationBudget{};
  // This lies below the default field limit, and a single field may not be allowed more text than
  // the whole observation.
  r.budget.max_text_bytes = 1000;
  EXPECT_EQ(r.validate().error().message(), "max_field_bytes cannot exceed max_text_bytes");
  r.budget = ObservationBudget{};
  r.evidence.descendants.roles = false;
  EXPECT_EQ(r.validate().error().message(), "role evidence is required for every observation");
  r.evidence = EvidencePlan::uniform(EvidenceRequirements{});
  // The plan starts out equal for root and descendants. Asking for names only below the root
  // breaks the rule that the root reads at least what its descendants do.
  r.evidence.descendants.names = true;
  EXPECT_EQ(r.validate().error().message(), "root evidence must cover descendant evidence");
  EXPECT_FALSE(
      ObservationRequest::snapshot(SnapshotOptions{}, d).hydrates_root_name_from_children());
  r.evidence.root.names = true;
  r.evidence.descendants.names = false;
  // This holds when the root needs a name but its descendants aren't read for theirs.
  EXPECT_TRUE(r.hydrates_root_name_from_children());
}

TEST(LocatorStats, WritesEveryKeyFlat) {
  const json::Value v = to_json(LocatorStats{});
  const std::vector<std::string> top = {"activation",     "traversal",  "reads",     "identifiers",
                                        "semantic_reads", "evaluation", "elapsed_us"};
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The order of the keys is checked along with their presence.
  EXPECT_EQ(keys, top);
  EXPECT_EQ(v["reads"].size(), 9u);
  EXPECT_EQ(v["reads"]["cannot_complete"], 0);
  EXPECT_EQ(
      v["traversal"].dump(),
      R"({"nodes_visited":0,"peak_handles_owned":0,"max_raw_depth":0,"max_logical_depth":0,"web_wrapper_nodes":0,"cycles_skipped":0,"limits":{"node_hits":0,"edge_hits":0,"child_hits":0,"child_label_hits":0,"text_hits":0,"depth_hits":0,"child_count_changes":0}})");
  LocatorStats a, b;
  a.traversal.max_raw_depth = 7;
  a.traversal.peak_handles_owned = 40;
  a.traversal.nodes_visited = 40;
  b.traversal.max_raw_depth = 3;
  b.traversal.peak_handles_owned = 90;
  b.traversal.nodes_visited = 90;
  b.activation.ready = true;
  b.evaluation.matched_nodes = 5;
  // Merging treats the fields differently. Depth and peak handles take the larger value (7 over 3,
  // 90 over 40), visited nodes add up (40 + 90 = 130), and ready stays true once either side has
  // it.
  a.merge_observation(b);
  EXPECT_EQ(a.traversal.max_raw_depth, 7);
  EXPECT_EQ(a.traversal.peak_handles_owned, 90u);
  EXPECT_EQ(a.traversal.nodes_visited, 130u);
  EXPECT_TRUE(a.activation.ready);
  // Evaluation counts aren't merged: b's 5 is left behind, since the merge covers observation
  // only.
  EXPECT_EQ(a.evaluation.matched_nodes, 0u);
}

// Fills in the role alone and leaves the other fields at their defaults, which is enough for cases
// about structure.
ObservedSubtree element(std::string role, std::vector<ObservedSubtree> children = {}) {
  ObservedSubtree s;
  s.evidence.role = LocatorField<std::string>::of(std::move(role));
  s.children = std::move(children);
  return s;
}

ObservationSource window_source() {
  WindowInfo w;
  w.id = "w-1";
  w.title = "Doc";
  w.app_name = "Editor";
  w.pid = 42;
  w.process_instance = "i";
  return ObservationSource{ObservationSource::Window{w, SnapshotSurface::window}};
}

TEST(ObservedTree, DocumentOrderIsChecked) {
  // Builds a window with one button per entry, each at the given native index or with none.
  const auto positions = [](std::vector<std::optional<std::uint32_t>> p) {
    ObservedSubtree root = element("window");
    for (const auto& i : p) {
      root.children.push_back(element("button"));
      root.children.back().native_index = i;
    }
    std::vector<ObservedSubtree> roots;
    roots.push_back(std::move(root));
    return ObservedTree::from_roots(std::move(roots), window_source(), {}, true);
  };
  // Equal indexes are refused like falling ones: the order must rise strictly.
  EXPECT_EQ(positions({3, 3}).error().message(),
            "locator tree children are not in native document order");
  EXPECT_FALSE(positions({5, 2}));
  const auto ok = positions({0, 4, 9});
  ASSERT_TRUE(ok);
  // Gaps are allowed, and the path keeps the native index: the third button, node 3, has path 9
  // and not its place 2.
  EXPECT_EQ(ok->nodes()[3].path, (ChildPath{9}));
  // Children without an index aren't compared, so several of them may stand side by side.
  EXPECT_TRUE(positions({std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(ObservedTree::from_roots({}, window_source(), {}, true).error().message(),
            "observation contains no roots");
}

TEST(ObservedTree, IncompleteGrandchildMakesTheTreeIncomplete) {
  ObservedSubtree grandchild = element("statictext");
  grandchild.children_complete = false;
  std::vector<ObservedSubtree> roots;
  roots.push_back(element("window", {element("group", {std::move(grandchild)})}));
  auto tree = *ObservedTree::from_roots(std::move(roots), window_source(), {}, true);
  // True was passed to from_roots, but the gap two levels down still makes the whole tree
  // incomplete.
  EXPECT_FALSE(tree.complete());
  // A projection consumes its tree, so the strict and the partial one each need their own.
  ObservedTree copy = *ObservedTree::from_roots(
      [] {
        ObservedSubtree g = element("statictext");
        g.children_complete = false;
        std::vector<ObservedSubtree> r;
        r.push_back(element("window", {element("group", {std::move(g)})}));
        return r;
      }(),
      window_source(), {}, true);
  const auto whole = std::move(copy).into_accessibility_tree();
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().code(), ErrorCode::timeout);
  EXPECT_EQ((*whole.error().details())["nodes_observed"], 3);
  EXPECT_EQ((*whole.error().details())["kind"], "observation_incomplete");
  const auto partial = std::move(tree).into_accessibility_tree_partial();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->complete);
  // The flag reaches the root although the gap belongs to the grandchild, so a reader of the
  // partial result can notice it at the top.
  EXPECT_TRUE(partial->root.children_incomplete);
}

TEST(ObservedTree, ProjectionFieldsAndRootCount) {
  std::vector<ObservedSubtree> two;
  two.push_back(element("window"));
  two.push_back(element("window"));
  EXPECT_EQ(std::move(*ObservedTree::from_roots(std::move(two), window_source(), {}, true))
                .into_accessibility_tree()
                .error()
                .message(),
            "accessibility projection requires exactly one root");
  ObservedSubtree s;
  s.evidence.role = LocatorField<std::string>::absent();
  s.evidence.name = LocatorField<std::string>::of("");
  s.evidence.identifiers.values = {{"a", IdentifierKind::element}};
  // The list has one entry, so index 1 is past its end. The projection then gives no identifier
  // instead of reading out of range.
  s.evidence.identifiers.preferred = 1;
  std::vector<ObservedSubtree> one;
  one.push_back(std::move(s));
  const auto node = *std::move(*ObservedTree::from_roots(std::move(one), window_source(), {}, true))
                         .into_accessibility_tree();
  EXPECT_EQ(node.role, "unknown");
  EXPECT_FALSE(node.name);
  EXPECT_FALSE(node.identifier);
}

// Each field a ref entry draws on is settled here, as a value or as absent, so a case can take one
// away and see what that changes.
ObservedSubtree full(std::string role) {
  ObservedSubtree s = element(std::move(role));
  auto& e = s.evidence;
  e.name = LocatorField<std::string>::of("Save");
  e.value = LocatorField<std::string>::absent();
  e.description = LocatorField<std::string>::absent();
  e.states = LocatorField<std::vector<std::string>>::absent();
  e.actions = LocatorField<std::vector<std::string>>::absent();
  e.bounds = LocatorField<Rect>::of(Rect{10, 10, 50, 20});
  e.identifiers.exhaustive = true;
  return s;
}

ObservedTree tree_of(std::vector<ObservedSubtree> children) {
  std::vector<ObservedSubtree> roots;
  roots.push_back(element("window", std::move(children)));
  return *ObservedTree::from_roots(std::move(roots), window_source(), {}, true);
}

TEST(Materialize, EntriesFromObservedNodes) {
  ObservedSubtree unread_actions = full("button");
  unread_actions.evidence.actions = LocatorField<std::vector<std::string>>::not_read();
  ObservedSubtree no_role = full("button");
  no_role.evidence.role = LocatorField<std::string>::not_read();
  // The button with unread actions still gets a ref, while the one without a role gets none. That
  // leaves one entry and a result that isn't complete.
  ObservedTree tree = tree_of({std::move(unread_actions), std::move(no_role)});
  const LocatorQuery query;
  auto m = *materialize::materialize_refmap(tree, query, std::nullopt);
  EXPECT_EQ(m.map.size(), 1u);
  EXPECT_FALSE(m.complete);
  // Materialising also writes the ref into the observed node, which is why the tree can't be const
  // here.
  EXPECT_EQ(tree.nodes()[1].ref_id, "@e1");
  const RefEntry* e = m.map.get("@e1");
  EXPECT_EQ(e->source.window_id, "w-1");
  // With no native index set, the path falls back to the child's position.
  EXPECT_EQ(e->scope.path, (ChildPath{0}));
  EXPECT_TRUE(materialize::fully_observed(tree.nodes()[2], false) == false);

  ObservedSubtree ids = full("button");
  ids.evidence.identifiers.values = {
      {"a", IdentifierKind::element}, {"b", IdentifierKind::element}, {"c", IdentifierKind::dom}};
  // The preferred identifier is "a", but the query asks for "c", and the entry takes the one the
  // query used.
  ids.evidence.identifiers.preferred = 0;
  ids.evidence.refined_bounds = LocatorField<Rect>::of(Rect{11, 11, 48, 18});
  ObservedTree t2 = tree_of({std::move(ids)});
  LocatorQuery by_id;
  by_id.identifier = "c";
  const RefEntry r = materialize::ref_entry(t2.nodes()[1], t2, by_id);
  EXPECT_EQ(r.identity.identifier, (ElementIdentifier{"c", IdentifierKind::dom}));
  // Refined bounds win over the plain ones, and the hash has to come from the same rectangle, or a
  // later comparison would fail.
  EXPECT_EQ(r.bounds_origin, BoundsOrigin::refined);
  EXPECT_EQ(r.bounds_hash, (Rect{11, 11, 48, 18}).bounds_hash());
  EXPECT_TRUE(materialize::fully_observed(t2.nodes()[1], true));
  ObservedTree t3 = tree_of({full("button")});
  // An empty list of indices selects no node, unlike std::nullopt, which puts no restriction on
  // them.
  EXPECT_EQ(materialize::materialize_refmap(t3, query, std::vector<std::uint32_t>{})->map.size(),
            0u);
}

// An element whose frame breaks the geometry bound ends the materialisation with the entry
// validation's error; the nodes before it keep their refs.
TEST(Materialize, AnEntryThatFailsValidationEndsTheMaterialisation) {
  ObservedSubtree table = full("button");
  table.evidence.bounds = LocatorField<Rect>::of(Rect{0, 0, 800, 2e7});
  ObservedTree tree = tree_of({full("button"), std::move(table), full("button")});
  // Building an entry doesn't validate it, so the oversized height comes through unchanged and the
  // refusal appears only when the map is filled.
  const RefEntry tall = materialize::ref_entry(tree.nodes()[2], tree, LocatorQuery{});
  EXPECT_EQ(tall.bounds, (Rect{0, 0, 800, 2e7}));
  EXPECT_EQ(tall.bounds_hash, (Rect{0, 0, 800, 2e7}).bounds_hash());
  auto m = materialize::materialize_refmap(tree, LocatorQuery{}, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), ErrorCode::invalid_args);
  // The expected text is taken from the validator itself, so this check follows any rewording
  // there.
  EXPECT_EQ(m.error().message(), validate_ref_entry(tall).error().message());
  EXPECT_EQ(m.error().delivery(), DeliveryDisposition::unknown);
  EXPECT_EQ(m.error().retry(), RetryDisposition::unknown);
  EXPECT_EQ(tree.nodes()[1].ref_id, "@e1");
  EXPECT_FALSE(tree.nodes()[2].ref_id);
  // This button is valid but comes after the failing one, so it is never reached.
  EXPECT_FALSE(tree.nodes()[3].ref_id);
}

TEST(Materialize, ElementSourcesExtendTheRootPath) {
  RefEntry root;
  root.pid = 42;
  root.process_instance = "i";
  root.identity.role = "list";
  // The place of the observed element itself; paths found below it have to be appended to this.
  root.scope.path = ChildPath{2, 0};
  std::vector<ObservedSubtree> roots;
  ObservedSubtree list = element("list");
  ObservedSubtree inner = element("group");
  ObservedSubtree leaf = full("button");
  // Both indexes are set before the nodes are moved into their parents.
  leaf.native_index = 3;
  inner.native_index = 1;
  inner.children.push_back(std::move(leaf));
  list.children.push_back(std::move(inner));
  roots.push_back(std::move(list));
  ObservationSource source{ObservationSource::Element{std::make_unique<RefEntry>(root), "Sidebar"}};
  auto tree = *ObservedTree::from_roots(std::move(roots), std::move(source), {}, true);
  const RefEntry e = materialize::ref_entry(tree.nodes()[2], tree, LocatorQuery{});
  // The root's path 2, 0 is followed by the group's 1 and the button's 3. The list itself adds no
  // step, as its place is already in the root's path.
  EXPECT_EQ(e.scope.path, (ChildPath{2, 0, 1, 3}));
  EXPECT_EQ(e.scope.label, "Sidebar");
  EXPECT_TRUE(e.labelled);
}

}  // namespace observation_test
