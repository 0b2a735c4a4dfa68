// Application and window lookup, snapshots over the fake desktop, and the renderer
// activation loop around observations.
#include <gtest/gtest.h>

#include "drovik_core/observe/lookup.hpp"
#include "drovik_core/observe/renderer_accessibility.hpp"
#include "drovik_core/observe/snapshot.hpp"
#include "fake_desktop.hpp"
#include "manual_clock.hpp"
#include "vok_core/json/value.hpp"

namespace snapshot_test {

using namespace drovik_core;
using namespace drovik_fake;
using namespace std::chrono_literals;
namespace json = vok_core::json;

// Makes a deadline that ends n milliseconds from the call. The result is unwrapped unchecked, so n
// must be a value detached_after accepts.
Deadline ms(std::uint64_t n) {
  return *Deadline::detached_after(n);
}

// Builds a window with just the fields the selection rules look at. An empty visible means that
// the visibility is unknown, which differs from false.
WindowInfo win(std::string id, bool focused, std::optional<bool> visible, bool accessible) {
  WindowInfo w;
  w.id = std::move(id);
  w.is_focused = focused;
  w.visible = visible;
  w.accessible = accessible;
  return w;
}

const AdapterError kNotFound(ErrorCode::window_not_found, "none");

TEST(WindowLookup, NarrowsByVisibilityFocusAndAccessibility) {
  // Both windows are visible, so visibility settles nothing and focus picks b.
  EXPECT_EQ(
      select_window({win("a", false, true, false), win("b", true, true, false)}, kNotFound, "m")
          ->id,
      "b");
  // With no window visible or focused, accessibility is the next thing that can tell them apart.
  EXPECT_EQ(
      select_window({win("a", false, false, false), win("b", false, false, true)}, kNotFound, "m")
          ->id,
      "b");
  // Focus narrows three visible windows to a and b, which still tie. The reported count is 3, not
  // 2, so it covers the windows passed in and not just those left after narrowing.
  const auto three = select_window(
      {win("a", true, true, false), win("b", true, true, false), win("c", false, true, false)},
      kNotFound, "m");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().code(), ErrorCode::ambiguous_target);
  EXPECT_EQ((*three.error().details())["candidate_count"], 3);
  EXPECT_EQ(*three.error().suggestion(), "Run 'list-windows' and retry with --window-id <id>.");
  std::vector<WindowInfo> eleven;
  // Eleven equal windows go one past the cap on summaries: ten are listed and the truncated flag
  // is set.
  for (int i = 0; i < 11; ++i) eleven.push_back(win("w-" + std::to_string(i), false, true, false));
  const auto many = select_window(eleven, kNotFound, "m");
  EXPECT_EQ((*many.error().details())["candidates"].size(), 10u);
  EXPECT_EQ((*many.error().details())["candidate_summaries_truncated"], true);
  EXPECT_EQ(select_window({}, kNotFound, "m").error().delivery(),
            DeliveryDisposition::not_delivered);
  // Focus outranks visibility when choosing a surface owner: c wins with unknown visibility over
  // b, which is known to be visible.
  EXPECT_EQ(select_surface_owner({win("a", false, false, false), win("b", false, true, false),
                                  win("c", true, std::nullopt, false)},
                                 kNotFound)
                ->id,
            "c");
  EXPECT_EQ(
      select_surface_owner({win("a", false, false, false), win("b", false, true, false)}, kNotFound)
          ->id,
      "b");
  // With nothing to tell the windows apart, the first one is taken. Unlike select_window, this
  // choice does not end in an ambiguity error.
  EXPECT_EQ(
      select_surface_owner(
          {win("a", false, std::nullopt, false), win("b", false, std::nullopt, false)}, kNotFound)
          ->id,
      "a");
}

TEST(AppLookup, RefusesIncompleteIdentityAndAmbiguity) {
  FakeDesktop d;
  d.add_app("Editor", 10);
  d.add_app("Editor", 11);
  // Names match without regard to case, so "editor" finds both "Editor" processes, while the
  // message repeats the name as the caller typed it.
  const auto two = resolve_app(std::string("editor"), d, ms(1000));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "Multiple application instances matched 'editor'");
  EXPECT_EQ((*two.error().details())["candidate_pids"], (json::Value{10, 11}));
  EXPECT_EQ(*two.error().suggestion(),
            "2 running instances match (pids [10, 11]); this command selects a process by name and "
            "has no pid or instance flag to disambiguate");
  const auto missing = resolve_app(std::string("Files"), d, ms(1000));
  EXPECT_EQ(missing.error().code(), ErrorCode::app_not_found);
  EXPECT_EQ(missing.error().message(),
            "Application 'Files' was not found with exact process identity");
  // The second entry lacks the instance value that the first one has. One incomplete entry is
  // enough to refuse the lookup, and that is reported ahead of the ambiguity between the two equal
  // names.
  std::vector<AppInfo> partial = {{"Editor", {}, "i", 1, 0}, {"Editor", {}, std::nullopt, 2, 0}};
  EXPECT_EQ(select_unique_app(partial, "Editor").error().message(),
            "Application inventory for 'Editor' has incomplete process identity");
  // Without a name the focused window decides; two focused windows are ambiguous.
  d.add_window(0, "w-1", "A", Rect{0, 0, 100, 100}, true);
  d.add_window(1, "w-2", "B", Rect{0, 0, 100, 100}, true);
  const auto focused = resolve_app(std::nullopt, d, ms(1000));
  EXPECT_EQ((*focused.error().details())["focused_window_count"], 2);
  // Taking the focus from w-2 leaves w-1 as the single focused window, and its owner has pid 10.
  d.window(1).info.is_focused = false;
  // The window's own instance wins although the name matches two applications.
  EXPECT_EQ(resolve_app(std::nullopt, d, ms(1000))->pid, 10u);
}

// One application with one focused window and a Save button. Each initializer uses the members
// above it, so the declaration order must stay as it is.
struct Scene {
  FakeDesktop d;
  int editor = d.add_app("Editor", 42);
  int w1 = d.add_window(editor, "w-1", "Untitled", Rect{0, 0, 800, 600}, true);
  int save = d.add(d.window_root(w1), el("button", "Save").at({10, 10, 80, 24}));
};

TEST(Snapshot, RefsOnActionableElementsOfTheFocusedWindow) {
  Scene s;
  // This is added after Save, so it becomes the second child of the window root.
  s.d.add(s.d.window_root(s.w1), el("statictext", "Ready"));
  SnapshotOptions o;
  o.include_bounds = true;
  const auto snap = snapshot::build(s.d, o, std::nullopt, std::nullopt, ms(5000));
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(snap->complete);
  // The three nodes are the window root, the button and the text.
  EXPECT_EQ(snap->nodes_observed, 3u);
  EXPECT_EQ(snap->window.id, "w-1");
  EXPECT_FALSE(snap->snapshot_id);
  // The button can be acted on and takes the first ref; the static text gets none.
  EXPECT_EQ(snap->tree.children[0].ref_id, "@e1");
  EXPECT_FALSE(snap->tree.children[1].ref_id);
  // The entry is owned by the ref table in snap, so the pointer is good for as long as snap lives.
  const RefEntry* e = snap->refs.get("@e1");
  EXPECT_EQ(e->identity.name, "Save");
  EXPECT_EQ(e->source.window_id, "w-1");
  EXPECT_EQ(e->source.app, "Editor");
  EXPECT_EQ(e->source.window_bounds_hash, (Rect{0, 0, 800, 600}).bounds_hash());
  EXPECT_EQ(e->pid, 42u);
  // The retained object is the fake's own index for the button, which ties the ref to that exact
  // element and not merely to one with the same name.
  EXPECT_EQ(e->identity.retained_object, "fake:" + std::to_string(s.save));
  // Every platform call ran under the snapshot's deadline.
  for (const auto& c : s.d.calls()) EXPECT_TRUE(c.expires) << c.op;
}

TEST(Snapshot, WindowChoiceErrors) {
  Scene s;
  const auto w9 = snapshot::build(s.d, {}, std::nullopt, std::string("w-9"), ms(1000));
  EXPECT_EQ(w9.error().message(), "No window with id w-9");
  EXPECT_EQ(*w9.error().suggestion(), "Run 'list-windows' to see available window IDs.");
  EXPECT_EQ(snapshot::build(s.d, {}, std::string("Files"), std::nullopt, ms(1000)).error().code(),
            ErrorCode::app_not_found);
  // A second focused window removes the one fact that singled out w-1, so a snapshot without a
  // target can no longer choose.
  s.d.add_window(s.editor, "w-2", "Second", Rect{0, 0, 10, 10}, true);
  const auto two = snapshot::build(s.d, {}, std::nullopt, std::nullopt, ms(1000));
  EXPECT_EQ(two.error().code(), ErrorCode::ambiguous_target);
  EXPECT_EQ(two.error().message(), "More than one window matches the target");
}

// None of the three windows has focus, and the sheet hangs off the second. Choosing a window up
// front would be ambiguous here, so the search has to go through the candidates.
TEST(Snapshot, SheetIsLookedForOnEveryCandidateWindow) {
  FakeDesktop d;
  const int app = d.add_app("Editor", 42);
  d.add_window(app, "w-1", "One", Rect{0, 0, 10, 10}, false);
  const int w2 = d.add_window(app, "w-2", "Two", Rect{0, 0, 10, 10}, false);
  d.add_window(app, "w-3", "Three", Rect{0, 0, 10, 10}, false);
  const int sheet = d.add(d.window_root(w2), el("sheet", "Save changes?"));
  d.add(sheet, el("button", "Don't Save"));
  SnapshotOptions o;
  o.surface = SnapshotSurface::sheet;
  const auto snap = snapshot::build(d, o, std::string("Editor"), std::nullopt, ms(1000));
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->window.id, "w-2");
  EXPECT_EQ(snap->tree.role, "sheet");
  // w-1 was observed without finding a sheet and w-2 had one, so the search stopped before w-3.
  EXPECT_EQ(d.count("observe_tree"), 2u);
  EXPECT_EQ(snap->refs.get("@e1")->source.surface, SnapshotSurface::sheet);
}

TEST(Snapshot, ShellSurfacesFallBackToTheFocusedOwner) {
  Scene s;
  SnapshotOptions o;
  o.surface = SnapshotSurface::taskbar;
  EXPECT_TRUE(snapshot::build(s.d, o, std::nullopt, std::nullopt, ms(1000)));
  // A real failure to list the windows must reach the caller with its own message and not be
  // hidden by the fallback.
  s.d.fail("list_windows", AdapterError(ErrorCode::internal, "boom"));
  EXPECT_EQ(snapshot::build(s.d, o, std::nullopt, std::nullopt, ms(1000)).error().message(),
            "boom");
}

TEST(Snapshot, SkeletonDepthAndHints) {
  Scene s;
  // Save is already the first child of the root, so the chain g0 to g5 starts at the second child
  // and the splitter becomes the third.
  int at = s.d.window_root(s.w1);
  for (int i = 0; i < 6; ++i) at = s.d.add(at, el("group", "g" + std::to_string(i)));
  const int split = s.d.add(s.d.window_root(s.w1), el("splitter"));
  for (int i = 0; i < 3; ++i) s.d.add(split, el("group"));
  SnapshotOptions o;
  o.skeleton = true;
  o.max_depth = 10;
  // The snapshot is moved out of the temporary result, so the pointer taken into its tree below
  // stays valid.
  const auto snap = *snapshot::build(s.d, o, std::nullopt, std::nullopt, ms(1000));
  const AccessibilityNode* g = &snap.tree.children[1];
  ASSERT_EQ(g->children.size(), 1u);
  ASSERT_EQ(g->children[0].children.size(), 1u);
  // The path here is g0, g1, g2. The skeleton stops three levels below the root even though
  // max_depth is 10, so g2 reports its child g3 as omitted and the snapshot counts as incomplete.
  EXPECT_EQ(g->children[0].children[0].omitted_children, 1u);
  EXPECT_FALSE(snap.complete);
  EXPECT_EQ(snap.tree.children[2].children[1].presentation_text, "column 2 of 3");
}

TEST(Snapshot, WindowWithoutBoundsGivesNoWindowHash) {
  FakeDesktop d;
  const int app = d.add_app("Editor", 42);
  // A window without bounds must leave the hash empty. A hash of some default rectangle would look
  // like a real position.
  const int w = d.add_window(app, "w-1", "T", std::nullopt, true);
  d.add(d.window_root(w), el("button", "Save"));
  const auto snap = *snapshot::build(d, {}, std::nullopt, std::nullopt, ms(1000));
  EXPECT_FALSE(snap.refs.get("@e1")->source.window_bounds_hash);
}

TEST(StructuralHints, SplittersLabelTheirPanes) {
  AccessibilityNode split;
  split.role = "splitter";
  split.children.resize(3);
  // The copy is taken while the panes are still empty, so the nested splitter has three panes of
  // its own and does not contain itself.
  AccessibilityNode inner = split;
  split.children[0].children.push_back(inner);
  snapshot::add_structural_hints(split);
  EXPECT_EQ(split.children[2].presentation_text, "column 3 of 3");
  // The nested splitter is labelled too, which shows that the pass goes down through the panes.
  EXPECT_EQ(split.children[0].children[0].children[1].presentation_text, "column 2 of 3");
  // With children missing the total is unknown, so the label drops "of 3". The second pass also
  // replaces the text left by the first.
  split.children_incomplete = true;
  snapshot::add_structural_hints(split);
  EXPECT_EQ(split.children[0].presentation_text, "column 1");
  // A lone pane has no neighbours to be told apart from, so it gets no label.
  AccessibilityNode single;
  single.role = "splitter";
  single.children.resize(1);
  snapshot::add_structural_hints(single);
  EXPECT_FALSE(single.children[0].presentation_text);
}

TEST(RendererAccessibility, ActivatesOnceThenRetriesWithGrowingPauses) {
  ManualClock clock;
  Scene s;
  s.d.app(s.editor).needs_renderer_activation = true;
  const WindowInfo window = *s.d.resolve_window_strict(window_named("w-1"), ms(100));
  // Resolving the window is setup; clearing the record leaves just the calls made by the
  // observation itself.
  s.d.clear_calls();
  const Deadline d = ms(1000);
  const auto tree = renderer_accessibility::observe_tree(s.d, ObservationRoot::window(window),
                                                         ObservationRequest::snapshot({}, d));
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(s.d.count("acquire_interaction_lease"), 1u);
  EXPECT_EQ(s.d.count("activate_renderer_accessibility"), 1u);
  // The first observation asks for activation and the second, after it, returns the tree. One
  // pause of 25 ms lies between them.
  EXPECT_EQ(s.d.count("observe_tree"), 2u);
  EXPECT_EQ(clock.slept(), 25ms);
  EXPECT_TRUE(tree->stats().activation.ready);
  // The activation ran under the lease; the observations did not.
  for (const auto& c : s.d.calls()) {
    if (c.op == "observe_tree") {
      EXPECT_FALSE(c.lease_held);
    }
    if (c.op == "activate_renderer_accessibility") {
      EXPECT_TRUE(c.lease_held);
    }
  }
}

// A desktop whose renderer never becomes ready. Each observation is answered with the activation
// marker, a boolean true in the error details, so only the deadline can end the loop.
struct NeverReady : FakeDesktop {
  Result<ObservedTree> observe_tree(const ObservationRoot& root,
                                    const ObservationRequest& r) override {
    (void)FakeDesktop::observe_tree(root, r);  // recorded; the answer is always the marker
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "not yet")
            .with_details({{"renderer_accessibility_activation_required", true}}));
  }
};

TEST(RendererAccessibility, MarkerUntilTheDeadlineEndsInItsTimeout) {
  ManualClock clock;
  NeverReady d;
  const int app = d.add_app("Browser", 7);
  d.add_window(app, "w-1", "Page", Rect{0, 0, 10, 10});
  const WindowInfo window = *d.resolve_window_strict(window_named("w-1"), ms(100));
  const auto tree = renderer_accessibility::observe_tree(
      d, ObservationRoot::window(window), ObservationRequest::snapshot({}, ms(1000)));
  ASSERT_FALSE(tree);
  // The caller sees the timeout and not the last "not yet" answer.
  EXPECT_EQ(tree.error().message(), "Operation exceeded its deadline");
  // Activation is not repeated while the loop waits. Five doubling pauses use 775 ms, so the sixth
  // is cut from 800 to the 225 ms left; one observation before the first pause and one after each
  // of the six makes seven.
  EXPECT_EQ(d.count("activate_renderer_accessibility"), 1u);
  // 25 + 50 + 100 + 200 + 400, then the rest of the second.
  EXPECT_EQ(d.count("observe_tree"), 7u);
}

TEST(RendererAccessibility, OtherErrorsAndMissingTokens) {
  Scene s;
  // An error without the marker is handed straight back and does not start an activation.
  s.d.fail("observe_tree", drovik_core::errors::element_not_found("x"));
  const WindowInfo window = *s.d.resolve_window_strict(window_named("w-1"), ms(100));
  EXPECT_EQ(renderer_accessibility::observe_tree(s.d, ObservationRoot::window(window),
                                                 ObservationRequest::snapshot({}, ms(1000)))
                .error()
                .code(),
            ErrorCode::element_not_found);
  // The marker counts only as a boolean. The string "true" leaves this an ordinary failed action.
  s.d.fail("observe_tree",
           AdapterError(ErrorCode::action_failed, "x")
               .with_details({{"renderer_accessibility_activation_required", "true"}}));
  EXPECT_EQ(renderer_accessibility::observe_tree(s.d, ObservationRoot::window(window),
                                                 ObservationRequest::snapshot({}, ms(1000)))
                .error()
                .code(),
            ErrorCode::action_failed);
  s.d.fail("observe_tree",
           AdapterError(ErrorCode::action_failed, "x")
               .with_details({{"renderer_accessibility_activation_required", true}}));
  WindowInfo no_token = window;
  // The marker is genuine this time, but without a process instance the activation could not be
  // tied to the process that was observed, so it is refused.
  no_token.process_instance.reset();
  const auto stale = renderer_accessibility::observe_tree(
      s.d, ObservationRoot::window(no_token), ObservationRequest::snapshot({}, ms(1000)));
  EXPECT_EQ(stale.error().message(), "renderer process instance is unavailable");
  // The record was never cleared in this test, so zero covers all three parts.
  EXPECT_EQ(s.d.count("activate_renderer_accessibility"), 0u);
}

}  // namespace snapshot_test
