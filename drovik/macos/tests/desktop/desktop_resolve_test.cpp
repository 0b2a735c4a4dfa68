// Strict resolution of refs from real snapshots: "the Save button", look-alike buttons that
// swap places, refs of an ended process, windows the bridge cannot tell apart; a live
// locator query; hit tests.
#include <thread>

#include "drovik_core/observe/live_locator.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "support.hpp"
#include "vok_os/log.hpp"

namespace desktop_resolve_test {

using namespace drovik_test;
using drovik_core::ErrorCode;

drovik_core::Rect rect_of(const vok_core::json::Value& x) {
  return {x[0].get<double>(), x[1].get<double>(), x[2].get<double>(), x[3].get<double>()};
}

TEST(Resolve, TheSaveButtonIsTheElementPyatspiFinds) {
  auto app = TestApp::launch();
  const auto window = app->window("Drovik List");
  auto s = snapshot(window);
  const auto save = refs_of(s, "button", "Save");
  ASSERT_EQ(save.size(), 1u);
  const auto& entry = *save.front();
  EXPECT_TRUE(entry.identity.retained_object);
  ASSERT_TRUE(entry.identity.identifier);
  EXPECT_EQ(entry.identity.identifier->text, "save-button");
  auto& platform = Desktop::get().platform();
  std::vector<vok_os::log::Event> events;
  auto handle = [&] {
    // The resolution tells its route at debug level.
    vok_os::log::set_filter(*vok_os::log::Filter::parse("drovik_macos::tree::resolve=debug"));
    vok_os::log::Capture capture;
    auto h = platform.resolve_element_strict(entry, deadline_ms(5000));
    events = capture.events();
    vok_os::log::set_filter(vok_os::log::Filter());
    return h;
  }();
  ASSERT_TRUE(handle) << handle.error().message();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "drovik_macos::tree::resolve");
  EXPECT_EQ(events[0].message, "strict resolution completed");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>("phase", "path_success")));
  EXPECT_EQ(events[0].fields[1], (std::pair<std::string, std::string>("path_fast", "true")));
  EXPECT_EQ(events[0].fields[2].first, "stats");
  const auto found =
      oracle({"find", std::to_string(app->pid()), "Drovik List", "push button", "Save"});
  ASSERT_EQ(found.size(), 1u);
  std::vector<std::uint32_t> path(entry.scope.path.span().begin(), entry.scope.path.span().end());
  EXPECT_EQ(path, found[0]["path"].get<std::vector<std::uint32_t>>());
  auto live = platform.get_live_element(**handle, deadline_ms(3000));
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->identity.name.value(), "Save");
  EXPECT_EQ(*live->bounds, rect_of(found[0]["extents"]));
  auto actions = platform.get_live_actions(**handle, deadline_ms(3000));
  ASSERT_TRUE(actions);
  EXPECT_NE(std::find(actions->begin(), actions->end(), "Click"), actions->end());
  // GTK 3 answers Component.ScrollTo false for every widget: not offered.
  EXPECT_EQ(std::find(actions->begin(), actions->end(), "ScrollTo"), actions->end());
  // Its centre reaches it; a point outside it is not its hit.
  const auto c = live->bounds->center();
  auto hit = platform.hit_test(**handle, c, deadline_ms(3000));
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_EQ(hit->kind, drovik_core::HitTestResult::Kind::target);
  auto miss = platform.hit_test(**handle, {c.x, c.y + 300}, deadline_ms(3000));
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->kind, drovik_core::HitTestResult::Kind::unknown);
}

// The cases that read no row of the list window start the application with twenty (as the
// action, picture and overlay suites do): a ref in the list window is made by a snapshot that
// walks the whole window, 2,000 rows of it otherwise.
constexpr const char* kFewRows[] = {"--rows", "20"};

TEST(Resolve, LookAlikeButtonsThatSwapKeepTheirOwnRefs) {
  auto app = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  const auto window = app->window("Drovik Swap");
  auto s = snapshot(window);
  const auto buttons = refs_of(s, "button", "");
  ASSERT_EQ(buttons.size(), 2u);
  auto& platform = Desktop::get().platform();
  auto first = platform.resolve_element_strict(*buttons[0], deadline_ms(5000));
  auto second = platform.resolve_element_strict(*buttons[1], deadline_ms(5000));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  const auto first_object = object(*first);
  const auto second_object = object(*second);
  EXPECT_NE(first_object, second_object);
  const auto before =
      oracle({"find", std::to_string(app->pid()), "Drovik Swap", "push button", ""});
  ASSERT_EQ(before.size(), 2u);

  app->command("swap");
  // Wait (polled) until the layout has moved the first button to the second one's place.
  const auto saved = rect_of(before[0]["extents"]);
  const auto target = rect_of(before[1]["extents"]);
  for (int i = 0; i < 200; ++i) {
    auto b = platform.get_element_bounds(**first, deadline_ms(1000));
    if (b && *b && **b == target) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto after = oracle({"find", std::to_string(app->pid()), "Drovik Swap", "push button", ""});
  ASSERT_EQ(after.size(), 2u);
  // pyatspi sees the second button at the first one's old place now.
  EXPECT_EQ(rect_of(after[0]["extents"]), saved);

  // The first ref still names the button it was made for, now where the second one was;
  // never the other button, which now sits at the first ref's saved frame.
  auto again = platform.resolve_element_strict(*buttons[0], deadline_ms(5000));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(object(*again), first_object);
  auto moved = platform.get_element_bounds(**again, deadline_ms(3000));
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, target);
  EXPECT_EQ(*buttons[0]->bounds, saved);
  auto other = platform.resolve_element_strict(*buttons[1], deadline_ms(5000));
  ASSERT_TRUE(other);
  EXPECT_EQ(object(*other), second_object);

  // On another thread the refs' tokens are not live: refused, not guessed by the frame.
  std::optional<drovik_core::Result<drovik_core::NativeHandle>> elsewhere;
  std::thread([&] {
    elsewhere = platform.resolve_element_strict(*buttons[0], deadline_ms(3000));
  }).join();
  ASSERT_FALSE(*elsewhere);
  EXPECT_EQ(elsewhere->error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(elsewhere->error().message(), "The native object owner is no longer available");
}

TEST(Resolve, ARefOfAnEndedProcessIsStale) {
  auto app = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  auto s = snapshot(app->window("Drovik List"));
  const auto save = refs_of(s, "button", "Save");
  ASSERT_EQ(save.size(), 1u);
  const auto entry = *save.front();
  app.reset();
  auto again = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  auto r = Desktop::get().platform().resolve_element_strict(entry, deadline_ms(3000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(r.error().message(),
            "Saved target belongs to a process instance that is no longer running");
}

// A window that kept its exact identity but moved or was renamed since the ref was made is
// still the ref's window: the resolution finds the element and tells the change at debug level.
TEST(Resolve, AMovedAndRenamedSourceWindowIsToldAndStillResolves) {
  auto app = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  auto s = snapshot(app->window("Drovik List"));
  const auto save = refs_of(s, "button", "Save");
  ASSERT_EQ(save.size(), 1u);
  auto entry = *save.front();
  ASSERT_TRUE(entry.source.window_id);
  ASSERT_TRUE(entry.source.window_bounds_hash);
  const auto resolve = [&](const drovik_core::RefEntry& e) {
    vok_os::log::set_filter(
        *vok_os::log::Filter::parse("drovik_macos::system::window::window_resolve=debug"));
    vok_os::log::Capture capture;
    auto h = Desktop::get().platform().resolve_element_strict(e, deadline_ms(5000));
    auto events = capture.events();
    vok_os::log::set_filter(vok_os::log::Filter());
    EXPECT_TRUE(h) << h.error().message();
    return events;
  };
  EXPECT_TRUE(resolve(entry).empty());
  entry.source.window_bounds_hash = *entry.source.window_bounds_hash + 1;
  entry.source.window_title = "Drovik List (before)";
  const auto events = resolve(entry);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "drovik_macos::system::window::window_resolve");
  EXPECT_EQ(events[0].message,
            "window moved or resized while immutable source identity remained valid");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0],
            (std::pair<std::string, std::string>(
                "expected_bounds_hash", std::to_string(*entry.source.window_bounds_hash))));
  EXPECT_EQ(events[0].fields[1].first, "actual_bounds_hash");
  EXPECT_EQ(events[0].fields[1].second, std::to_string(*entry.source.window_bounds_hash - 1));
  EXPECT_EQ(events[1].message,
            "window title changed while immutable source identity remained valid");
}

// A handle held past its application's end: the first read of the element (its parent, for
// the viewport) finds the object gone, a stale ref, not an application too busy to answer.
TEST(Resolve, TheLiveStateOfAnElementWhoseApplicationEndedIsStale) {
  auto app = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  auto s = snapshot(app->window("Drovik List"));
  const auto save = refs_of(s, "button", "Save");
  ASSERT_EQ(save.size(), 1u);
  auto& platform = Desktop::get().platform();
  auto handle = platform.resolve_element_strict(*save.front(), deadline_ms(5000));
  ASSERT_TRUE(handle) << handle.error().message();
  app.reset();
  auto state = platform.get_live_state(**handle, deadline_ms(3000));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code(), ErrorCode::stale_ref) << state.error().message();
}

TEST(Resolve, TwoWindowsTheBridgeCannotTellApart) {
  auto app = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  auto s = snapshot(app->window("Drovik Swap"));
  const auto buttons = refs_of(s, "button", "");
  ASSERT_EQ(buttons.size(), 2u);
  app->command("dup");
  app->wait_for_windows(4);
  auto r = Desktop::get().platform().resolve_element_strict(*buttons[0], deadline_ms(3000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::action_not_supported) << r.error().message();
  EXPECT_EQ((*r.error().details())["kind"], "resolution_window_bridge_unavailable");
}

// The query "the Save button" over the list window of a freshly started application (its
// first look at the process), within `ms`.
void expect_save_button_found(TestApp& app, std::uint64_t ms) {
  const auto window = app.window("Drovik List");
  auto& platform = Desktop::get().platform();
  drovik_core::LocatorQuery query;
  query.role = "button";
  query.name = "Save";
  query.exact = true;
  drovik_core::LocatorQueryOptions options{drovik_core::LocatorSelection{}, deadline_ms(ms),
                                           drovik_core::RefMode::selected, std::nullopt, 50};
  auto found = drovik_core::resolve::resolve_query(
      platform, query, drovik_core::ObservationRoot::window(window), options);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->matches.size(), 1u);
  EXPECT_TRUE(found->authoritative);
  const auto& m = found->matches.front();
  EXPECT_EQ(m.data.role, "button");
  EXPECT_EQ(m.data.name, "Save");
  ASSERT_TRUE(m.data.ref);
  auto handle = platform.resolve_element_strict(m.entry, deadline_ms(5000));
  ASSERT_TRUE(handle) << handle.error().message();
}

TEST(Locator, FindsTheSaveButtonInTheListWindow) {
  auto app = TestApp::launch();
  expect_save_button_found(*app, 10'000);
}

// GTK 3 builds a list box's child list anew on every ask, in time that grows with the list:
// 3,000 rows take it longer than one read, on every look. The query reads the list all the same
// (its deadline leaves room for a busy machine, where the one call takes the toolkit seconds).
TEST(Locator, FindsTheSaveButtonAboveAListLongerThanOneRead) {
  auto app = TestApp::launch({"--rows", "3000"});
  expect_save_button_found(*app, 30'000);
}

// A query that names only a role and a name reads every element as it reads its matches: each
// match's ancestors are labelled by their names, the menus a submenu's item sits in included.
TEST(Locator, AMatchsAncestorsAreLabelledByTheirNames) {
  auto app = TestApp::launch({"--act", "--rows", "20"});
  const auto window = app->window("Drovik Act");
  drovik_core::LocatorQuery query;
  query.role = "menuitem";
  query.name = "PDF";
  query.exact = true;
  drovik_core::LocatorQueryOptions options{drovik_core::LocatorSelection{}, deadline_ms(10'000),
                                           drovik_core::RefMode::none, std::nullopt, 50};
  auto found = drovik_core::resolve::resolve_query(
      Desktop::get().platform(), query, drovik_core::ObservationRoot::window(window), options);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->matches.size(), 1u);
  const auto& path = found->matches.front().data.path;
  ASSERT_GE(path.size(), 3u);
  EXPECT_EQ(path.front(), "window:Drovik Act");
  EXPECT_EQ(path[path.size() - 2], "menu:File");
  EXPECT_EQ(path.back(), "menu:Export");
}

}  // namespace desktop_resolve_test
