// Live locator queries: three-valued evaluation, selection and its completeness, hydration
// into fresh refs and the query runner's attempts, over observed trees and the fake desktop.
#include <gtest/gtest.h>

#include "drovik_core/observe/live_locator.hpp"
#include "fake_desktop.hpp"
#include "manual_clock.hpp"
#include "vok_core/json/value.hpp"

namespace locator_test {

using namespace drovik_core;
using namespace drovik_fake;
using namespace std::chrono_literals;
namespace json = vok_core::json;

// The evaluation cases build finished trees with node and tree_of and evaluate them with no
// desktop involved. node marks its evidence fields as read, with a value or as absent, so a case
// can make one thing unknown by changing a field or a completeness flag before the tree is built.
// The ResolveQuery cases put elements on a FakeDesktop and let resolve_query observe it, evaluate
// the query and turn matches into refs; the Hydrate cases look at that last step. A match count
// means little without authoritative, which tells a proven count from one with gaps behind it.
ObservedSubtree node(std::string role, std::optional<std::string> name = std::nullopt,
                     std::vector<ObservedSubtree> children = {}) {
  ObservedSubtree s;
  auto& e = s.evidence;
  e.role = LocatorField<std::string>::of(std::move(role));
  e.name = name ? LocatorField<std::string>::of(*name) : LocatorField<std::string>::absent();
  e.value = LocatorField<std::string>::absent();
  e.description = LocatorField<std::string>::absent();
  e.states = LocatorField<std::vector<std::string>>::absent();
  e.actions = LocatorField<std::vector<std::string>>::absent();
  e.bounds = LocatorField<Rect>::absent();
  e.identifiers.exhaustive = true;
  s.children = std::move(children);
  return s;
}

// The result is dereferenced unchecked, so callers must pass a root that from_roots accepts.
// Native indexes stay unset, which is allowed.
ObservedTree tree_of(ObservedSubtree root) {
  WindowInfo w;
  w.id = "w-1";
  w.pid = 42;
  w.process_instance = "i";
  std::vector<ObservedSubtree> roots;
  roots.push_back(std::move(root));
  return *ObservedTree::from_roots(
      std::move(roots), ObservationSource{ObservationSource::Window{w, SnapshotSurface::window}},
      {}, true);
}

evaluate::EvaluationOptions all() {
  return {};
}

TEST(LocatorEvaluate, UnreadNameIsUnknownNotNoMatch) {
  ObservedSubtree b = node("button", "Save");
  // Not read differs from absent: this button might be called "save", so the query can't rule it
  // out. The count stays 0, but it isn't proven.
  b.evidence.name = LocatorField<std::string>::not_read();
  ObservedTree t = tree_of(node("window", std::nullopt, {std::move(b)}));
  LocatorQuery q;
  q.role = "button";
  q.name = "save";
  const auto r = *evaluate::evaluate_locator_tree(t, q, all());
  EXPECT_EQ(r.match_count, 0u);
  EXPECT_FALSE(r.authoritative);
  // The roles don't come in tree order: the window is the root and still stands second.
  EXPECT_EQ(r.observed_roles, (std::vector<std::string>{"button", "window"}));
}

TEST(LocatorEvaluate, TextMatchesTheNodeAndItsAncestors) {
  ObservedTree t =
      tree_of(node("window", std::nullopt, {node("group", std::nullopt, {node("button", "Ok")})}));
  LocatorQuery q;
  // Only the button carries this text, but the group and the window contain it through their
  // descendants, which makes three matches.
  q.text = "ok";
  const auto r = *evaluate::evaluate_locator_tree(t, q, all());
  EXPECT_EQ(r.match_count, 3u);
  EXPECT_TRUE(r.authoritative);
  // The button comes last, after its ancestors, and its path lists their roles from the root down
  // without its own.
  EXPECT_EQ(r.matches[2].data.path, (std::vector<std::string>{"window", "group"}));
  // Clauses are counted here, not the nodes they were tested on, so three matches still give 1.
  EXPECT_EQ(r.stats.evaluation.text_clause_count, 1u);
}

TEST(LocatorEvaluate, HasAndHasNotFollowChildCompleteness) {
  ObservedSubtree leaf = node("group");
  // No child was seen under this group, but one may exist, so whether it has a button stays open.
  // The list does contain a button and is ruled out by its role alone.
  leaf.children_complete = false;
  ObservedTree t =
      tree_of(node("window", std::nullopt,
                   {std::move(leaf), node("list", std::nullopt, {node("button", "x")})}));
  LocatorQuery has;
  has.role = "group";
  has.has = std::make_unique<LocatorQuery>();
  has.has->role = "button";
  auto r = *evaluate::evaluate_locator_tree(t, has, all());
  EXPECT_EQ(r.match_count, 0u);
  EXPECT_FALSE(r.authoritative);  // the incomplete group is unknown
  LocatorQuery without;
  without.role = "list";
  without.has_not = std::make_unique<LocatorQuery>();
  without.has_not->role = "button";
  // Here the button under the list is observed and nothing is incomplete, so has_not fails for
  // certain and a count of 0 is a proven answer.
  ObservedTree t2 =
      tree_of(node("window", std::nullopt, {node("list", std::nullopt, {node("button", "x")})}));
  r = *evaluate::evaluate_locator_tree(t2, without, all());
  EXPECT_EQ(r.match_count, 0u);
  EXPECT_TRUE(r.authoritative);
}

TEST(LocatorEvaluate, EmptyNameContainmentAndIdentifierKinds) {
  ObservedSubtree named = node("button", "A");
  named.evidence.identifiers.values = {{"first", IdentifierKind::element},
                                       {"second", IdentifierKind::dom}};
  // An index into values, so "first" is the preferred identifier and "second" can match only as a
  // fallback.
  named.evidence.identifiers.preferred = 0;
  ObservedTree t = tree_of(node("window", std::nullopt, {std::move(named), node("button")}));
  LocatorQuery empty;
  empty.name = "";
  // The window and the second button have no name at all, and a name clause never matches an
  // absent name.
  EXPECT_EQ(evaluate::evaluate_locator_tree(t, empty, all())->match_count, 1u);
  LocatorQuery fallback;
  fallback.identifier = "second";
  const auto r = *evaluate::evaluate_locator_tree(t, fallback, all());
  EXPECT_EQ(r.match_count, 1u);
  EXPECT_EQ(r.stats.identifiers.fallback_matches, 1u);
  // The entry carries the identifier that matched, not the preferred one, so the ref is tied to
  // what the query asked for.
  EXPECT_EQ(r.matches[0].entry.identity.identifier->text, "second");
  LocatorQuery preferred;
  preferred.identifier = "first";
  EXPECT_EQ(
      evaluate::evaluate_locator_tree(t, preferred, all())->stats.identifiers.preferred_matches,
      1u);
}

TEST(LocatorSelect, SelectionsAndTruncation) {
  const std::vector<std::uint32_t> m = {3, 5, 8};
  // A limit of 0 means no limit: all three indices come back and nothing counts as cut off. A
  // limit of 2 leaves one of the three out and sets truncated.
  EXPECT_EQ(select::selected_indices(m, {LocatorSelection::All{0}}).indices.size(), 3u);
  EXPECT_FALSE(select::selected_indices(m, {LocatorSelection::All{0}}).truncated);
  EXPECT_TRUE(select::selected_indices(m, {LocatorSelection::All{2}}).truncated);
  // Nth counts from 0, so with three matches the valid positions are 0 to 2. Position 3 gives no
  // index, and truncated says that matches exist which were not returned.
  const auto nth = select::selected_indices(m, {LocatorSelection::Nth{3}});
  EXPECT_TRUE(nth.indices.empty());
  EXPECT_TRUE(nth.truncated);
  EXPECT_TRUE(select::selected_indices(m, {LocatorSelection::CountOnly{}}).indices.empty());
  // The values are node indices passed through from the match list, so the last one is 8, not its
  // position 2.
  EXPECT_EQ(select::selected_indices(m, {LocatorSelection::Last{}}).indices,
            (std::vector<std::uint32_t>{8}));
}

TEST(LocatorSelect, FirstIsCertainWhenNothingEarlierCouldMatch) {
  ObservedSubtree later = node("group");
  later.children_complete = false;
  ObservedTree t =
      tree_of(node("window", std::nullopt, {node("button", "Save"), std::move(later)}));
  LocatorQuery q;
  q.role = "button";
  evaluate::EvaluationOptions first{LocatorSelection{LocatorSelection::First{}}, RefMode::none,
                                    std::nullopt, 50};
  // The gap lies after the button in document order. It may hide further buttons, so the count
  // isn't proven, but none of them could come before the one selected.
  auto r = *evaluate::evaluate_locator_tree(t, q, first);
  EXPECT_FALSE(r.authoritative);
  EXPECT_TRUE(r.selection_complete);
  ObservedSubtree earlier = node("group");
  earlier.children_complete = false;
  // With the group in front, a hidden button could be the true first match, so the selection is
  // open as well.
  ObservedTree t2 =
      tree_of(node("window", std::nullopt, {std::move(earlier), node("button", "Save")}));
  r = *evaluate::evaluate_locator_tree(t2, q, first);
  EXPECT_FALSE(r.selection_complete);
  ObservedSubtree own = node("button", "Save");
  // This is the only difference from the first tree: once the matching button's own evidence is
  // incomplete, the selection is no longer certain.
  own.evidence_complete = false;
  ObservedSubtree after = node("group");
  after.children_complete = false;
  ObservedTree t3 = tree_of(node("window", std::nullopt, {std::move(own), std::move(after)}));
  EXPECT_FALSE(evaluate::evaluate_locator_tree(t3, q, first)->selection_complete);
}

TEST(LocatorEvaluate, DepthIsChecked) {
  ObservedTree t = tree_of(node("window"));
  evaluate::EvaluationOptions o;
  // The tree has a single node, so the limit is checked as an option and not against the depth
  // actually reached. 51 is one past the upper bound.
  o.max_raw_depth = 51;
  EXPECT_EQ(evaluate::evaluate_locator_tree(t, LocatorQuery{}, o).error().message(),
            "max_raw_depth must be between 1 and 50, got 51");
}

// The members are initialised in the order they are declared, and each id needs the one before it:
// the window takes app, and the root takes w. Reordering them would read ids that aren't set yet.
struct Scene {
  ManualClock clock;
  FakeDesktop d;
  int app = d.add_app("Editor", 42);
  int w = d.add_window(app, "w-1", "Untitled", Rect{0, 0, 800, 600});
  int root = d.window_root(w);

  // The lookup has its own 100 ms deadline, so it doesn't draw on the budget of the query that
  // follows.
  ObservationRoot window_root() {
    return ObservationRoot::window(
        *d.resolve_window_strict(window_named("w-1"), *Deadline::detached_after(100)));
  }
  // The deadline starts running in this call, so options are made right before the query they
  // serve.
  LocatorQueryOptions options(RefMode mode = RefMode::selected, std::uint64_t ms = 8000) {
    return LocatorQueryOptions{LocatorSelection{LocatorSelection::All{}},
                               *Deadline::detached_after(ms), mode, std::nullopt, 50};
  }
};

TEST(ResolveQuery, FindsOneButtonAndGivesItAFreshRef) {
  Scene s;
  s.d.add(s.root, el("button", "Cancel").at({10, 10, 80, 24}));
  const int save = s.d.add(s.root, el("button", "Save").at({100, 10, 80, 24}));
  LocatorQuery q;
  q.role = "button";
  // Matching ignores case, so "save" finds "Save"; the Cancel button has the right role and fails
  // on its name.
  q.name = "save";
  const auto r = resolve::resolve_query(s.d, q, s.window_root(), s.options());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->matches.size(), 1u);
  // Refs are numbered over the selected matches. Save is the second button on the desktop and
  // still gets the first ref.
  EXPECT_EQ(r->matches[0].data.ref, "@e1");
  EXPECT_EQ(r->refmap.get("@e1")->identity.retained_object, "fake:" + std::to_string(save));
  EXPECT_TRUE(r->authoritative);
  EXPECT_GE(r->stats.reads.counts.observation_attempts, 1u);
  // Hydration read only the anchor: a query without text or structure needs no subtree.
  EXPECT_EQ(s.d.count("resolve_locator_anchor"), 1u);
}

TEST(ResolveQuery, LimitsAndExpiredDeadlines) {
  Scene s;
  LocatorQuery q;
  auto o = s.options();
  o.max_raw_depth = 0;
  EXPECT_EQ(resolve::resolve_query(s.d, q, s.window_root(), o).error().message(),
            "max_raw_depth must be between 1 and 50, got 0");
  const auto gone = resolve::resolve_query(s.d, q, s.window_root(), s.options(RefMode::none, 0));
  ASSERT_FALSE(gone);
  EXPECT_EQ((*gone.error().details())["kind"], "locator_transient_incomplete");
  EXPECT_EQ((*gone.error().details())["observation_attempts"], 0);
  // No attempt ran, so there are no statistics to report and the field is null; compare the slow
  // read below, where it is an object.
  EXPECT_EQ((*gone.error().details())["last_incomplete"], nullptr);
  EXPECT_EQ(s.d.count("observe_tree"), 0u);
}

TEST(ResolveQuery, DepthBudgetFailsAtOnceButPartialAllIsReturned) {
  Scene s;
  int at = s.root;
  // Each group goes under the one before it, so at ends as the deepest of four.
  for (int i = 0; i < 4; ++i) at = s.d.add(at, el("group", "g"));
  LocatorQuery q;
  q.role = "button";
  auto o = s.options(RefMode::none);
  // The walk has to stop before the end of the four-group chain, which counts as a limit reached
  // and not as a passing gap, so the query fails without waiting for its deadline.
  o.max_raw_depth = 2;
  const auto budget = resolve::resolve_query(s.d, q, s.window_root(), o);
  ASSERT_FALSE(budget);
  EXPECT_EQ((*budget.error().details())["kind"], "locator_budget_limit");
  EXPECT_EQ(budget.error().retry(), RetryDisposition::unsafe);
  // Incomplete without a limit or transient sign: an All selection takes the partial result.
  s.d.element(at).children_complete = false;
  const auto partial = resolve::resolve_query(s.d, q, s.window_root(), s.options(RefMode::none));
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_FALSE(partial->authoritative);
  auto first = s.options(RefMode::none);
  // A Last selection can't accept the same gap: an unseen child of the deepest group would come
  // after everything observed.
  first.selection = {LocatorSelection::Last{}};
  EXPECT_EQ((*resolve::resolve_query(s.d, q, s.window_root(), first).error().details())["kind"],
            "locator_incomplete");
}

TEST(ResolveQuery, SlowReadsAreRetriedUntilTheDeadline) {
  Scene s;
  FakeElement slow = el("button", "Save");
  // One read costs 300 ms and the whole budget is 250 ms, so no attempt can finish in time.
  slow.read_cost = 300ms;
  s.d.add(s.root, std::move(slow));
  LocatorQuery q;
  q.role = "button";
  const auto r = resolve::resolve_query(s.d, q, s.window_root(), s.options(RefMode::none, 250));
  ASSERT_FALSE(r);
  EXPECT_EQ((*r.error().details())["kind"], "locator_transient_incomplete");
  EXPECT_EQ((*r.error().details())["last_incomplete"]["deadline_exhausted"], 1);
}

TEST(Hydrate, AnchorsWithoutIdentityOrBoundsAreRefused) {
  RefEntry e;
  e.identity.role = "button";
  const AdapterError a = hydrate::anchor_missing(e);
  EXPECT_EQ(a.message(), "Selected locator lacks a verifiable identity or geometry anchor");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(
      json::Value(*a.details()).dump(),
      R"({"kind":"locator_selected_anchor_missing","retryable":false,"role":"button","path_len":0,"has_identity":false,"has_bounds":false})");
}

// The anchor is found (by whatever the platform knows); the re-read proves it moved.
struct AnchorAt : FakeDesktop {
  // Must be set to an element's id before a query hydrates a ref, because the override returns
  // this element whatever entry it is given.
  int target = -1;
  Result<NativeHandle> resolve_locator_anchor(const RefEntry&, const Deadline&) override {
    return handle(target);
  }
};

TEST(Hydrate, ABoundsOnlyAnchorMustNotHaveMoved) {
  ManualClock clock;
  AnchorAt d;
  const int app = d.add_app("Editor", 42);
  const int w = d.add_window(app, "w-1", "T", Rect{0, 0, 800, 600});
  // Without a name and with its identifiers unread, the button has only its bounds to be
  // recognised by.
  d.target =
      d.add(d.window_root(w), el("button").at({10, 10, 80, 24}).with_unread(unread_identifiers));
  LocatorQuery q;
  q.role = "button";
  const auto root = ObservationRoot::window(
      *d.resolve_window_strict(window_named("w-1"), *Deadline::detached_after(100)));
  LocatorQueryOptions o{LocatorSelection{LocatorSelection::All{}}, *Deadline::detached_after(8000),
                        RefMode::selected, std::nullopt, 50};
  const auto still = resolve::resolve_query(d, q, root, o);
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->matches[0].data.ref, "@e1");
  // Observing and evaluating by hand leaves a gap before hydration in which the element can move;
  // resolve_query runs these steps in one call.
  ObservedTree seen = *d.observe_tree(root, [&] {
    ObservationRequest req(o.deadline);
    req.evidence = EvidencePlan::uniform(
        EvidenceRequirements{true, false, false, false, true, false, true, false});
    return req;
  }());
  LocatorResolution r = *evaluate::evaluate_locator_tree(seen, q, {});
  // A shift of x from 10 to 10.01 is enough: with bounds as the only anchor, even this small
  // change makes the ref stale.
  d.element(d.target).bounds = Rect{10.01, 10, 80, 24};
  const auto moved = hydrate::selected_matches(d, q, o, r);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "Selected locator changed during hydration");
  EXPECT_EQ(moved.error().code(), ErrorCode::stale_ref);
}

TEST(Hydrate, ValueCarryingRolesKeepNoOldValue) {
  ManualClock clock;
  AnchorAt d;
  const int app = d.add_app("Editor", 42);
  const int w = d.add_window(app, "w-1", "T", Rect{0, 0, 800, 600});
  d.target = d.add(d.window_root(w), el("slider", "Volume").at({10, 10, 80, 24}).with_value("5"));
  LocatorQuery q;
  q.role = "slider";
  q.name = "volume";
  const auto root = ObservationRoot::window(
      *d.resolve_window_strict(window_named("w-1"), *Deadline::detached_after(100)));
  LocatorQueryOptions o{LocatorSelection{LocatorSelection::All{}}, *Deadline::detached_after(8000),
                        RefMode::selected, std::nullopt, 50};
  // The query asks for role and name, so an unread value doesn't stop the match, and the slider
  // still gets its ref. Its entry simply holds no value, although the element has "5".
  d.element(d.target).unread = unread_value;
  const auto r = resolve::resolve_query(d, q, root, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->matches[0].entry.identity.value);
}

}  // namespace locator_test
