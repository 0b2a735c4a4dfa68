// Acting on a real X11 session: element actions over AT-SPI (headless) and XTEST (headed),
// keys, window operations, screenshots, launch and exact close, each checked against the test
// application's own view of its controls ("state"), python3-pyatspi and xdotool.
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "drovik_core/context.hpp"
#include "drovik_core/observe/snapshot.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/desktop_ops.hpp"
#include "drovik_macos/x11/window_records.hpp"
#include "support.hpp"
#include "vok_os/log.hpp"

namespace desktop_act_test {

using namespace drovik_test;
using drovik_core::ActionKind;
using drovik_core::ErrorCode;
using drovik_core::Modifier;

// Twenty rows in the list windows, as the picture and overlay suites take: no action here
// reads the rows, and each element found walks its whole window (of 2,000 rows, most of this
// suite's work).
class Act : public WithTestAppOf<Act> {
 public:
  static constexpr const char* kArgs[] = {"--act", "--rows", "20"};
  static constexpr std::size_t kWindows = 4;

 protected:
  static drovik_core::PlatformObject& platform() { return Desktop::get().platform(); }
  drovik_core::WindowInfo window() { return app_->window("Drovik Act"); }

  // The live element of the action window with that role token and name.
  drovik_core::NativeHandle element(const std::string& role, const std::string& name) {
    const auto s = snapshot(window());
    const auto refs = refs_of(s, role, name);
    if (refs.empty()) throw std::runtime_error("no " + role + " named " + name);
    auto h = platform().resolve_element_strict(*refs.front(), deadline_ms(10'000));
    if (!h) throw std::runtime_error("resolve: " + h.error().message());
    return std::move(*h);
  }

  drovik_core::Result<drovik_core::ActionResult> act(const drovik_core::NativeHandle& e,
                                                     drovik_core::Action action, bool headed) {
    drovik_core::ActionRequest r;
    r.action = std::move(action);
    r.allow_focus_change = headed;
    r.allow_cursor_move = headed;
    return platform().execute_action(*e, r, deadline_ms(10'000));
  }

  void focus_act_window() {
    auto focused = platform().focus_window(window(), deadline_ms(5000));
    ASSERT_TRUE(focused) << focused.error().message();
  }

  // The field once it reads `want`: synthesised input reaches the application through the X
  // server, so its own view may lag the engine's answer.
  std::string settled(const std::string& key, const std::string& want) {
    std::string now;
    for (int i = 0; i < 100; ++i) {
      now = field(key);
      if (now == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return now;
  }

  std::string field(const std::string& key) {
    const std::string line = app_->state();
    std::smatch m;
    const std::regex re(" " + key + "=([^ ]*)");
    return std::regex_search(line, m, re) ? m[1].str() : "<" + line + ">";
  }
};

TEST_F(Act, HeadlessClickPressesTheButtonThroughItsToolkitAction) {
  const std::string before = field("clicks");
  const auto count = element("button", "Count");
  auto r = act(count, drovik_core::Action::of(ActionKind::click), false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->steps.empty());
  EXPECT_EQ(r->steps.front().label, "AXPress");
  EXPECT_EQ(r->steps.front().outcome, drovik_core::ActionStepOutcome::succeeded);
  EXPECT_EQ(std::stoi(field("clicks")), std::stoi(before) + 1);
}

// The engine's whole road (strict re-resolution, actionability with its identity proof, the
// lease, the chain, the read-back): the live element carries the retained token its
// snapshot gave, so the identity check decides instead of waiting out its budget.
TEST_F(Act, TheRefActionRoadClicksThroughTheEngine) {
  focus_act_window();
  const int before = std::stoi(field("clicks"));
  const auto s = snapshot(window());
  const auto refs = refs_of(s, "button", "Count");
  ASSERT_EQ(refs.size(), 1u);
  drovik_core::ActionRequest request;
  request.action = drovik_core::Action::of(ActionKind::click);
  request.timeout_ms = 5000;
  const drovik_core::CommandContext context;
  auto r = drovik_core::ref_action::execute_entry_with_context(platform(), *refs.front(), request,
                                                               context);
  ASSERT_TRUE(r) << r.error().message() << " "
                 << (r.error().details() ? r.error().details()->dump() : "");
  EXPECT_EQ(std::stoi(field("clicks")), before + 1);
}

TEST_F(Act, HeadedClickIsOneXTestClickOnTheFocusedWindow) {
  focus_act_window();
  const auto number = drovik_macos::x11::parse_window_number(window().id);
  EXPECT_EQ(run("xdotool getactivewindow"), std::to_string(*number));
  const int before = std::stoi(field("clicks"));
  const auto count = element("button", "Count");
  auto r = act(count, drovik_core::Action::of(ActionKind::click), true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->steps.size(), 1u);
  EXPECT_EQ(r->steps.front().label, "XTestClick");
  EXPECT_EQ(r->steps.front().mechanism, drovik_core::StepMechanism::physical_synthetic);
  EXPECT_EQ(settled("clicks", std::to_string(before + 1)), std::to_string(before + 1));
  // A double click without physical input is refused before anything is sent.
  auto refused = act(count, drovik_core::Action::of(ActionKind::double_click), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::policy_denied);
  EXPECT_EQ(std::stoi(field("clicks")), before + 1);
}

TEST_F(Act, TypingWritesTheEntryHeadlessAndTypesItHeaded) {
  const auto name = element("textfield", "Name");
  auto set = act(name, drovik_core::Action::with_text(ActionKind::set_value, "abc"), false);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(field("name"), "abc");
  auto typed = act(name, drovik_core::Action::with_text(ActionKind::type, "de"), false);
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->steps.back().label, "AXSelectedText");
  const auto read = oracle({"read", std::to_string(app_->pid()), "Drovik Act", "text", "Name"});
  ASSERT_TRUE(read.is_object()) << read.dump();
  const std::string text = read["text"].get<std::string>();
  EXPECT_TRUE(text == "abcde" || text == "deabc") << text;

  focus_act_window();
  ASSERT_TRUE(act(name, drovik_core::Action::of(ActionKind::clear), true));
  EXPECT_EQ(settled("name", ""), "");
  // A capital, a digit and a symbol off the US layout (typed over a spare key code).
  auto headed = act(name, drovik_core::Action::with_text(ActionKind::type, "Q7\u20ac"), true);
  ASSERT_TRUE(headed) << headed.error().message();
  EXPECT_EQ(headed->steps.back().label, "XTestText");
  EXPECT_EQ(settled("name", "Q7\u20ac"), "Q7\u20ac");
  EXPECT_GE(Desktop::get().native().input().value()->spare_strokes(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Desktop::get().native().input().value()->journal()));
}

TEST_F(Act, ValuesChecksAndChoices) {
  const auto level = element("incrementor", "Level");
  auto set = act(level, drovik_core::Action::with_text(ActionKind::set_value, "42"), false);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(field("level"), "42");
  const auto read =
      oracle({"read", std::to_string(app_->pid()), "Drovik Act", "spin button", "Level"});
  EXPECT_EQ(read["value"].get<double>(), 42.0) << read.dump();
  auto bad = act(level, drovik_core::Action::with_text(ActionKind::set_value, "abc"), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::invalid_args);

  const auto bold = element("checkbox", "Bold");
  ASSERT_TRUE(act(bold, drovik_core::Action::of(ActionKind::check), false));
  EXPECT_EQ(field("bold"), "1");
  auto again = act(bold, drovik_core::Action::of(ActionKind::check), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->steps.front().outcome, drovik_core::ActionStepOutcome::skipped);
  ASSERT_TRUE(act(bold, drovik_core::Action::of(ActionKind::uncheck), false));
  EXPECT_EQ(field("bold"), "0");

  const auto size = element("combobox", "Size");
  auto chose = act(size, drovik_core::Action::with_text(ActionKind::select, "Large"), false);
  ASSERT_TRUE(chose) << chose.error().message();
  EXPECT_EQ(field("size"), "Large");
}

TEST_F(Act, BlockedCombinationsAndUnfocusedWindowsGetNoKeys) {
  const auto w = window();
  drovik_core::AppInfo app{w.app_name, std::nullopt, w.process_instance, w.pid, 0};
  auto blocked =
      platform().press_key_for_app(app, {"q", {Modifier::ctrl}}, {true, true}, deadline_ms(3000));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), ErrorCode::policy_denied);
  EXPECT_FALSE(field("clicks").starts_with("<"));  // the application still answers

  // Another window holds the focus: the key is refused, not sent to it.
  auto list = app_->window("Drovik List");
  ASSERT_TRUE(platform().focus_window(list, deadline_ms(5000)));
  drovik_core::AppInfo other{"xdotool-target", std::nullopt, std::string("linux-proc-v1:x:1"), 1,
                             0};
  auto unfocused = platform().press_key_for_app(other, {"a", {}}, {true, true}, deadline_ms(3000));
  ASSERT_FALSE(unfocused);
  // Without the physical interaction permission no menu is searched and nothing is brought
  // forward: the key goes to the application's window that holds the focus.
  auto headless = platform().press_key_for_app(app, {"a", {}}, {false, false}, deadline_ms(3000));
  ASSERT_TRUE(headless) << headless.error().message();
  EXPECT_EQ(headless->steps.front().label, "XTestKey");
}

TEST_F(Act, WindowOperationsAsXdotoolReadsThem) {
  auto w = window();
  const auto number = drovik_macos::x11::parse_window_number(w.id);
  auto moved = platform().window_op(w, {drovik_core::WindowOp::Move{120, 140}}, deadline_ms(5000));
  ASSERT_TRUE(moved) << moved.error().message();
  auto resized =
      platform().window_op(w, {drovik_core::WindowOp::Resize{520, 610}}, deadline_ms(5000));
  ASSERT_TRUE(resized) << resized.error().message();
  const auto after = app_->window("Drovik Act");
  ASSERT_TRUE(after.bounds);
  EXPECT_NEAR(after.bounds->x, 120, 2);
  EXPECT_NEAR(after.bounds->width, 520, 2);
  const std::string geometry = run("xdotool getwindowgeometry " + std::to_string(*number));
  EXPECT_NE(geometry.find("Geometry:"), std::string::npos) << geometry;
  auto minimised = platform().window_op(w, {drovik_core::WindowOp::Minimize{}}, deadline_ms(5000));
  ASSERT_TRUE(minimised) << minimised.error().message();
  auto restored = platform().window_op(w, {drovik_core::WindowOp::Restore{}}, deadline_ms(5000));
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_FALSE(app_->window("Drovik Act").platform_flag.value_or(false));
}

// A window operation tells itself at debug level, and one whose deadline has passed is its
// timeout before the window is looked for.
TEST_F(Act, AWindowOperationIsLoggedAndRefusedPastItsDeadline) {
  auto w = window();
  vok_os::log::set_filter(*vok_os::log::Filter::parse("drovik_macos::system::window=debug"));
  vok_os::log::Capture capture;
  auto late = platform().window_op(w, {drovik_core::WindowOp::Move{120, 140}}, deadline_ms(0));
  const auto events = capture.events();
  vok_os::log::set_filter(vok_os::log::Filter());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::timeout);
  EXPECT_EQ(late.error().message(), deadline_ms(0).timeout_error().message());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "drovik_macos::system::window");
  EXPECT_EQ(events[0].message, "system: window operation move-window window=" + w.id);
}

// Maximise moves and resizes the window onto the work area of its display; it sets no window
// manager state, so restoring afterwards (which only brings back a minimised window) leaves
// the window where maximising put it.
TEST_F(Act, MaximiseFillsTheWorkAreaByAMoveAndAResize) {
  auto w = window();
  const auto number = drovik_macos::x11::parse_window_number(w.id);
  ASSERT_TRUE(number);
  auto displays = platform().list_displays(deadline_ms(3000));
  ASSERT_TRUE(displays) << displays.error().message();
  ASSERT_EQ(displays->size(), 1u);
  ASSERT_TRUE(displays->front().visible_frame);
  const drovik_core::Rect area = *displays->front().visible_frame;
  ASSERT_TRUE(platform().window_op(w, {drovik_core::WindowOp::Move{60, 70}}, deadline_ms(5000)));
  ASSERT_TRUE(
      platform().window_op(w, {drovik_core::WindowOp::Resize{520, 610}}, deadline_ms(5000)));

  auto maximised = platform().window_op(w, {drovik_core::WindowOp::Maximize{}}, deadline_ms(5000));
  ASSERT_TRUE(maximised) << maximised.error().message();
  const auto filled = app_->window("Drovik Act").bounds;
  ASSERT_TRUE(filled);
  EXPECT_NEAR(filled->x, area.x, 2);
  EXPECT_NEAR(filled->y, area.y, 2);
  EXPECT_NEAR(filled->width, area.width, 2);
  EXPECT_NEAR(filled->height, area.height, 2);
  const std::string state = run("xprop -id " + std::to_string(*number) + " _NET_WM_STATE");
  EXPECT_EQ(state.find("MAXIMIZED"), std::string::npos) << state;

  auto restored = platform().window_op(w, {drovik_core::WindowOp::Restore{}}, deadline_ms(5000));
  ASSERT_TRUE(restored) << restored.error().message();
  const auto after = app_->window("Drovik Act").bounds;
  ASSERT_TRUE(after);
  EXPECT_NEAR(after->width, area.width, 2);
  EXPECT_NEAR(after->height, area.height, 2);

  ASSERT_TRUE(platform().window_op(w, {drovik_core::WindowOp::Move{60, 70}}, deadline_ms(5000)));
  ASSERT_TRUE(
      platform().window_op(w, {drovik_core::WindowOp::Resize{520, 610}}, deadline_ms(5000)));
}

TEST_F(Act, PositionsAndSizesOutOfRangeAreRefusedBeforeTheWindowMoves) {
  auto w = window();
  const auto before = app_->window("Drovik Act").bounds;
  ASSERT_TRUE(before);
  struct Case {
    drovik_core::WindowOp op;
    std::string_view message;
  };
  const Case cases[] = {
      {{drovik_core::WindowOp::Move{std::nan(""), 0}},
       "Window coordinates must be finite and within -1000000..=1000000"},
      {{drovik_core::WindowOp::Move{1'000'000.5, 10}},
       "Window coordinates must be finite and within -1000000..=1000000"},
      {{drovik_core::WindowOp::Resize{0, 300}},
       "Window width and height must be finite, positive, and at most 1000000"},
      {{drovik_core::WindowOp::Resize{400, INFINITY}},
       "Window width and height must be finite, positive, and at most 1000000"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = platform().window_op(w, c.op, deadline_ms(5000));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code(), ErrorCode::invalid_args);
    EXPECT_EQ(r.error().message(), c.message);
    // Refused, not sent and then waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  EXPECT_EQ(app_->window("Drovik Act").bounds, before);
}

TEST_F(Act, AScrollOfNoStepsOrTooManyIsRefused) {
  const auto rows = element("scrollarea", "Rows");
  for (const bool headed : {false, true}) {
    for (const double amount : {0.0, 1001.0, 2.5}) {
      drovik_core::Action scroll = drovik_core::Action::of(ActionKind::scroll);
      scroll.scroll = {drovik_core::ScrollDirection::down, amount};
      auto r = act(rows, scroll, headed);
      ASSERT_FALSE(r) << amount;
      EXPECT_EQ(r.error().message(), "Scroll amount must be between 1 and 1000");
      EXPECT_EQ(r.error().code(), ErrorCode::invalid_args);
    }
  }
  drovik_core::Action one = drovik_core::Action::of(ActionKind::scroll);
  one.scroll = {drovik_core::ScrollDirection::down, 1};
  auto scrolled = act(rows, one, false);
  ASSERT_TRUE(scrolled) << scrolled.error().message();
}

TEST_F(Act, AScreenshotOfTheWindowIsItsClientArea) {
  auto w = window();
  drovik_core::ScreenshotTarget target;
  target.kind = drovik_core::ScreenshotTarget::Kind::window;
  target.window = w;
  auto shot = platform().screenshot(target, deadline_ms(5000));
  ASSERT_TRUE(shot) << shot.error().message();
  const auto size = drovik_core::parse_png_dimensions(shot->png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, shot->width);
  EXPECT_GT(shot->width, 100u);
  drovik_core::ScreenshotTarget screen;
  auto whole = platform().screenshot(screen, deadline_ms(5000));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->width, 1280u);
  EXPECT_EQ(whole->height, 1024u);
}

TEST_F(Act, LaunchFromTheDesktopEntryAndCloseTheExactInstance) {
  drovik_core::LaunchOptions options;
  options.reuse = false;
  options.timeout_ms = 20'000;
  auto launched = platform().launch_app("gtk3-widget-factory", options, deadline_ms(25'000));
  ASSERT_TRUE(launched) << launched.error().message();
  ASSERT_TRUE(launched->window);
  ASSERT_TRUE(launched->app.process_instance);
  const pid_t pid = static_cast<pid_t>(launched->app.pid);
  EXPECT_EQ(::getpgid(pid), pid);  // a process group of its own
  auto closed = platform().close_app(launched->app, true, deadline_ms(10'000));
  ASSERT_TRUE(closed) << closed.error().message();
  auto gone = drovik_macos::process::matches_instance(pid, *launched->app.process_instance);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto protected_close =
      platform().close_app({"Xvfb", std::nullopt, std::string("t"), 1, 0}, true, deadline_ms(1000));
  ASSERT_FALSE(protected_close);
  EXPECT_EQ(protected_close.error().code(), ErrorCode::invalid_args);
}

TEST_F(Act, PointerMovesWheelsAndDragsAsXdotoolReadsThem) {
  drovik_core::MouseEvent move;
  move.point = {321, 234};
  auto moved = platform().mouse_event(move, deadline_ms(3000));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_NE(run("xdotool getmouselocation").find("x:321 y:234"), std::string::npos)
      << run("xdotool getmouselocation");
  auto drag = platform().drag({{400, 410}, {480, 470}}, deadline_ms(3000));
  ASSERT_TRUE(drag) << drag.error().message();
  EXPECT_NE(run("xdotool getmouselocation").find("x:480 y:470"), std::string::npos);
  drovik_core::MouseEvent down;
  down.kind.type = drovik_core::MouseEventKind::Type::down;
  auto refused = platform().mouse_event(down, deadline_ms(3000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::action_not_supported);
  drovik_core::MouseEvent wheel;
  wheel.kind.type = drovik_core::MouseEventKind::Type::wheel;
  wheel.point = {200, 200};
  EXPECT_EQ(platform().mouse_event(wheel, deadline_ms(3000)).error().message(),
            "Wheel delta must be non-zero");
  move.point = {1e7, 0};
  EXPECT_EQ(platform().mouse_event(move, deadline_ms(3000)).error().code(),
            ErrorCode::invalid_args);
}

// A baseline holds what the desktop shows for its target: an exact instance's application,
// every window of the desktop (a window another application opens is a signal too) and the
// instance's transient surfaces; a named application's own windows; the whole desktop, and no
// surfaces, for no target. An instance or a name that is not running has no application and
// no surfaces (a name, an empty one too, no windows either, the window inventory not asked).
TEST_F(Act, TheSignalBaselineHoldsWhatItsTargetShows) {
  const auto w = window();
  const auto ids = [](const std::vector<drovik_core::WindowInfo>& windows) {
    std::set<std::string> out;
    for (const auto& x : windows) out.insert(x.id);
    return out;
  };
  auto all = platform().list_windows({}, deadline_ms(5000));
  ASSERT_TRUE(all) << all.error().message();
  drovik_core::WindowQuery own;
  own.app = w.app_name;
  auto own_windows = platform().list_windows(own, deadline_ms(5000));
  ASSERT_TRUE(own_windows) << own_windows.error().message();
  const drovik_core::ProcessIdentity instance{w.pid, *w.process_instance};
  struct Case {
    const char* what;
    drovik_core::SignalTarget target;
    std::optional<std::size_t> apps;  // none: every running application
    std::set<std::string> windows;
  };
  const std::vector<Case> cases = {
      {"the exact instance", {std::nullopt, instance}, 1, ids(*all)},
      {"an instance not running",
       {std::nullopt, drovik_core::ProcessIdentity{w.pid, "linux-proc-v1:other:1"}},
       0,
       ids(*all)},
      {"the application's name", {w.app_name, std::nullopt}, 1, ids(*own_windows)},
      {"a name not running", {"no-such-application", std::nullopt}, 0, {}},
      {"an empty name no application has", {"", std::nullopt}, 0, {}},
      {"no target", {}, std::nullopt, ids(*all)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto baseline = platform().capture_signal_baseline(c.target, deadline_ms(5000));
    ASSERT_TRUE(baseline) << baseline.error().message();
    if (c.apps) {
      ASSERT_EQ(baseline->apps.size(), *c.apps);
      if (*c.apps == 1) {
        EXPECT_EQ(baseline->apps.front().pid, w.pid);
      }
    } else {
      EXPECT_TRUE(std::any_of(baseline->apps.begin(), baseline->apps.end(),
                              [&](const drovik_core::AppInfo& a) { return a.pid == w.pid; }));
    }
    EXPECT_EQ(ids(baseline->windows), c.windows);
    EXPECT_TRUE(baseline->surfaces.empty());
    EXPECT_TRUE(baseline->windows_captured && baseline->apps_captured &&
                baseline->surfaces_captured);
  }
  auto late = platform().capture_signal_baseline({std::nullopt, instance}, deadline_ms(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Signal baseline capture timed out");
}

// The expander is found by its name alone: its role token is the toolkit's business.
TEST_F(Act, DisclosureExpandsAndCollapsesTheExpander) {
  const auto s = snapshot(window());
  const drovik_core::RefEntry* details = nullptr;
  for (const auto& [ref, entry] : s.refs.entries())
    if (entry->identity.name.value_or("") == "Details") details = entry;
  ASSERT_NE(details, nullptr);
  auto handle = platform().resolve_element_strict(*details, deadline_ms(10'000));
  ASSERT_TRUE(handle) << handle.error().message();
  auto expanded = act(*handle, drovik_core::Action::of(ActionKind::expand), false);
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(expanded->steps.front().label, "expand_verified");
  EXPECT_EQ(settled("expanded", "1"), "1");
  auto again = act(*handle, drovik_core::Action::of(ActionKind::expand), false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->steps.front().outcome, drovik_core::ActionStepOutcome::skipped);
  // A chain's step carries its mechanism whatever it answered.
  EXPECT_EQ(again->steps.front().mechanism, drovik_core::StepMechanism::semantic_api);
  auto collapsed = act(*handle, drovik_core::Action::of(ActionKind::collapse), false);
  ASSERT_TRUE(collapsed) << collapsed.error().message();
  EXPECT_EQ(settled("expanded", "0"), "0");
}

// ctrl+s is the Save item's shortcut: the item is pressed; ctrl+b is no item's and goes to
// the focused window as a key. A right-click opens the entry's context menu, which the menu
// wait sees open, and Escape closes it.
TEST_F(Act, MenuShortcutsAndMenuWaits) {
  focus_act_window();
  const auto w = window();
  drovik_core::AppInfo app{w.app_name, std::nullopt, w.process_instance, w.pid, 0};
  const int before = std::stoi(field("saves"));
  auto saved =
      platform().press_key_for_app(app, {"s", {Modifier::ctrl}}, {true, true}, deadline_ms(5000));
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->steps.size(), 1u);
  EXPECT_EQ(saved->steps.front().label, "AXPress menu item");
  EXPECT_EQ(settled("saves", std::to_string(before + 1)), std::to_string(before + 1));
  // A key goes out once an element of the application holds the focus. An entry that held
  // the focus when the Save item was pressed (as the typing case leaves it) stays its
  // window's focus widget without reading focused, and a focus request on it changes
  // nothing (GTK 3): the focus goes to another control first.
  ASSERT_TRUE(act(element("button", "Count"), drovik_core::Action::of(ActionKind::focus), false));
  ASSERT_TRUE(act(element("textfield", "Name"), drovik_core::Action::of(ActionKind::focus), false));
  auto key =
      platform().press_key_for_app(app, {"b", {Modifier::ctrl}}, {true, true}, deadline_ms(5000));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->steps.front().label, "XTestKey");
  EXPECT_EQ(std::stoi(field("saves")), before + 1);

  const drovik_core::ProcessIdentity target{w.pid, *w.process_instance};
  auto closed = platform().wait_for_menu(target, false, deadline_ms(2000));
  ASSERT_TRUE(closed) << closed.error().message();
  auto late = platform().wait_for_menu(target, true, deadline_ms(300));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::timeout);
  EXPECT_EQ(late.error().platform_detail().value_or(""),
            "No context menu opened before the deadline");

  const auto name = element("textfield", "Name");
  auto right = act(name, drovik_core::Action::of(ActionKind::right_click), true);
  ASSERT_TRUE(right) << right.error().message();
  ASSERT_EQ(right->steps.front().label, "XTestClick");
  EXPECT_TRUE(right->steps.front().verified.value_or(false));  // the menu it opened
  auto open = platform().wait_for_menu(target, true, deadline_ms(3000));
  ASSERT_TRUE(open) << open.error().message();
  auto surfaces = platform().list_surfaces(target, deadline_ms(3000));
  ASSERT_TRUE(surfaces) << surfaces.error().message();
  ASSERT_EQ(surfaces->size(), 1u);
  EXPECT_EQ(surfaces->front().type, "context_menu");
  // The open context menu is a menu of the baseline of its instance.
  auto baseline = platform().capture_signal_baseline({std::nullopt, target}, deadline_ms(5000));
  ASSERT_TRUE(baseline) << baseline.error().message();
  ASSERT_EQ(baseline->surfaces.size(), 1u);
  EXPECT_EQ(baseline->surfaces.front().kind, drovik_core::SnapshotSurface::menu);
  EXPECT_EQ(baseline->surfaces.front().surface_id, surfaces->front().id);
  EXPECT_EQ(baseline->surfaces.front().owner_pid, w.pid);
  EXPECT_EQ(baseline->surfaces.front().owner_instance, *w.process_instance);
  auto escape = platform().press_key_for_app(app, {"esc", {}}, {true, true}, deadline_ms(3000));
  ASSERT_TRUE(escape) << escape.error().message();
  auto shut = platform().wait_for_menu(target, false, deadline_ms(3000));
  EXPECT_TRUE(shut) << shut.error().message();
}

// A menu bar's item is pressed through accessibility even with physical input allowed: a
// click on it is never synthesised.
TEST_F(Act, AHeadedClickOnAMenuBarItemIsItsPress) {
  focus_act_window();
  const auto w = window();
  const drovik_core::ProcessIdentity target{w.pid, *w.process_instance};
  const auto file = element("menu", "File");
  auto r = act(file, drovik_core::Action::of(ActionKind::click), true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->steps.size(), 1u);
  EXPECT_EQ(r->steps.front().label, "AXPress");
  EXPECT_EQ(r->steps.front().mechanism, drovik_core::StepMechanism::semantic_api);
  auto open = platform().wait_for_menu(target, true, deadline_ms(3000));
  ASSERT_TRUE(open) << open.error().message();
  // The open menu is the menu bar's: listed as a menu, not a context menu.
  auto surfaces = platform().list_surfaces(target, deadline_ms(3000));
  ASSERT_TRUE(surfaces) << surfaces.error().message();
  ASSERT_EQ(surfaces->size(), 1u);
  EXPECT_EQ(surfaces->front().type, "menu");
  EXPECT_EQ(surfaces->front().title, "File");
  EXPECT_EQ(surfaces->front().item_count, 2u);
  drovik_core::AppInfo app{w.app_name, std::nullopt, w.process_instance, w.pid, 0};
  auto escape = platform().press_key_for_app(app, {"esc", {}}, {true, true}, deadline_ms(3000));
  ASSERT_TRUE(escape) << escape.error().message();
  auto shut = platform().wait_for_menu(target, false, deadline_ms(3000));
  EXPECT_TRUE(shut) << shut.error().message();
}

TEST(ExecLine, FieldCodesAndQuotesAsDesktopEntriesWriteThem) {
  using drovik_macos::desktop_ops::exec_arguments;
  EXPECT_EQ(exec_arguments("gtk3-widget-factory"),
            (std::vector<std::string>{"gtk3-widget-factory"}));
  EXPECT_EQ(exec_arguments("/usr/bin/app --new %U"),
            (std::vector<std::string>{"/usr/bin/app", "--new"}));
  EXPECT_EQ(exec_arguments("\"/opt/My App/run\" -x \"a \\\"b\\\"\" 100%%"),
            (std::vector<std::string>{"/opt/My App/run", "-x", "a \"b\"", "100%"}));
}

// The program an Exec line runs, as the inventory names its instances: past an env that sets
// variables, the program env runs.
TEST(ExecLine, TheProgramIsTheOneEnvRuns) {
  using drovik_macos::desktop_ops::exec_program;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/usr/bin/app", "--new"}, "app"},
      {{"env", "VAR=x", "prog"}, "prog"},
      {{"/usr/bin/env", "-u", "OLD", "-i", "A=1", "B=2", "/opt/x/prog", "--flag"}, "prog"},
      {{"env", "A=1"}, "env"},
      {{}, ""},
  };
  for (const auto& [args, program] : cases) EXPECT_EQ(exec_program(args), program) << program;
}

}  // namespace desktop_act_test
