// The refusals and the verifications of element actions on the test application's "Drovik
// Controls" window: controls whose state does not follow the action (a check box that never
// stays checked, one that turns back, an expander that never stays open, a stepper that
// skips or stops), selections that are ambiguous, missing or too deep, the menu opened
// through the window's button for the selected items, scrolling into view, and key delivery
// to a window where nothing holds the focus. Each answer is checked against the
// application's own view ("controls").
#include <unistd.h>

#include <regex>
#include <thread>

#include "drovik_core/context.hpp"
#include "drovik_macos/input/synthesis.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "support.hpp"

namespace desktop_controls_test {

using namespace drovik_test;
using drovik_core::ActionKind;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;

class Controls : public WithTestAppOf<Controls> {
 public:
  static constexpr const char* kArgs[] = {"--controls"};
  static constexpr std::size_t kWindows = 2;

 protected:
  static drovik_core::PlatformObject& platform() { return Desktop::get().platform(); }
  static drovik_core::WindowInfo window() { return app_->window("Drovik Controls"); }

  static drovik_core::NativeHandle element(const drovik_core::WindowInfo& w,
                                           const std::string& role, const std::string& name) {
    const auto s = snapshot(w);
    const auto refs = refs_of(s, role, name);
    if (refs.empty()) throw std::runtime_error("no " + role + " named " + name);
    auto h = platform().resolve_element_strict(*refs.front(), deadline_ms(10'000));
    if (!h) throw std::runtime_error("resolve: " + h.error().message());
    return std::move(*h);
  }
  static drovik_core::NativeHandle element(const std::string& role, const std::string& name) {
    return element(window(), role, name);
  }

  static drovik_core::Result<drovik_core::ActionResult> act(const drovik_core::NativeHandle& e,
                                                            drovik_core::Action action,
                                                            bool headed = false,
                                                            std::uint64_t ms = 10'000) {
    drovik_core::ActionRequest r;
    r.action = std::move(action);
    r.allow_focus_change = headed;
    r.allow_cursor_move = headed;
    return platform().execute_action(*e, r, deadline_ms(ms));
  }

  static std::string field(const std::string& key) {
    const std::string line = app_->answer("controls");
    std::smatch m;
    const std::regex re(" " + key + "=([^ ]*)");
    return std::regex_search(line, m, re) ? m[1].str() : "<" + line + ">";
  }

  static std::string details(const drovik_core::AdapterError& e) {
    return e.details() ? e.details()->dump() : "";
  }
};

// Toggles, checks and selections are refused on a role that has none, before anything is
// done to it.
TEST_F(Controls, ARoleWithoutTheStateIsRefusedByName) {
  const auto push = element("button", "Push");
  struct Case {
    drovik_core::Action action;
    std::string message;
    std::string hint;
  };
  const Case cases[] = {
      {drovik_core::Action::of(ActionKind::toggle), "Toggle not supported on role 'button'",
       "Toggle works on checkboxes, switches, and radio buttons. Use 'click' for other "
       "elements."},
      {drovik_core::Action::of(ActionKind::check), "check/uncheck not supported on role 'button'",
       "Only works on checkboxes, switches, and radio buttons."},
      {drovik_core::Action::with_text(ActionKind::select, "Push"),
       "Select is not supported on role 'button'",
       "Target a combobox, popup button, menu button, list, table, or outline; otherwise use "
       "click."},
  };
  for (const Case& c : cases) {
    auto r = act(push, c.action);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code(), ErrorCode::action_not_supported);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().suggestion().value_or(""), c.hint);
  }
  EXPECT_EQ(field("pushes"), "0");
}

// The check box turns back at once: pressed, it never reads checked within the window.
TEST_F(Controls, ACheckThatDoesNotHoldIsAFailureNotASuccess) {
  const auto locked = element("checkbox", "Locked");
  auto r = act(locked, drovik_core::Action::of(ActionKind::check));
  ASSERT_FALSE(r) << "reported " << (r ? r->steps.back().label : "");
  EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(r.error().message(), "check/uncheck did not reach the requested state");
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::delivered_unverified);
  EXPECT_EQ(details(r.error()), R"({"verification":"requested_checked_state_not_observed"})");
  EXPECT_EQ(field("locked"), "0");
}

// The check box turns and turns back 100 ms later: a change that does not hold for 200 ms
// is none.
TEST_F(Controls, AToggleThatTurnsBackDidNotChangeTheValue) {
  const auto flicker = element("checkbox", "Flicker");
  const auto started = std::chrono::steady_clock::now();
  auto r = act(flicker, drovik_core::Action::of(ActionKind::toggle));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "toggle did not change the element value");
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::delivered_unverified);
  EXPECT_EQ(details(r.error()), R"({"verification":"stable_value_change_not_observed"})");
  // Within the window (600 ms after the press), not the operation's deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(field("flicker"), "0");
}

// A check box whose value reads neither checked nor unchecked has no complete state.
TEST_F(Controls, AMixedCheckBoxHasNoCompleteState) {
  auto mixed = platform().get_live_element(*element("checkbox", "Mixed"), deadline_ms(5000));
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(mixed->state.value, std::optional<std::string>("2"));
  EXPECT_FALSE(mixed->state_complete);
  auto locked = platform().get_live_element(*element("checkbox", "Locked"), deadline_ms(5000));
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_TRUE(locked->state_complete);
}

TEST_F(Controls, ARadioButtonIsNeverUncheckedDirectly) {
  const auto north = element("radiobutton", "North");
  auto r = act(north, drovik_core::Action::of(ActionKind::uncheck));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(r.error().message(), "a radio button cannot be unchecked directly");
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
  EXPECT_EQ(field("north"), "1");
  const auto south = element("radiobutton", "South");
  auto already = act(south, drovik_core::Action::of(ActionKind::uncheck));
  ASSERT_TRUE(already) << already.error().message();
  ASSERT_EQ(already->steps.size(), 1u);
  EXPECT_EQ(already->steps.front().label, "AlreadyInState");
  EXPECT_EQ(already->steps.front().verified, std::optional<bool>(true));
}

// The expander is opened by its press and closes again at once: the state read back is the
// opposite of the one asked for.
TEST_F(Controls, AnExpanderThatDoesNotStayOpenFailsItsExpand) {
  const auto s = snapshot(window());
  const drovik_core::RefEntry* stuck = nullptr;
  for (const auto& [ref, entry] : s.refs.entries())
    if (entry->identity.name.value_or("") == "Stuck") stuck = entry;
  ASSERT_NE(stuck, nullptr);
  auto handle = platform().resolve_element_strict(*stuck, deadline_ms(10'000));
  ASSERT_TRUE(handle) << handle.error().message();
  auto r = act(*handle, drovik_core::Action::of(ActionKind::expand));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(r.error().message(),
            "Disclosure action completed but the requested expanded state was not observed");
  EXPECT_EQ(r.error().suggestion().value_or(""),
            "Inspect the expanded state before deciding whether to retry.");
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::delivered_unverified);
  EXPECT_EQ(field("stuck"), "0");
}

// The stepper's value is read-only: set-value steps it with its own actions, checking after
// each that it moved toward the target.
TEST_F(Controls, SteppingTowardAValueStopsWhereItStopsProgressing) {
  const auto set = [&](const std::string& target) {
    return act(element("incrementor", "Stepper"),
               drovik_core::Action::with_text(ActionKind::set_value, target));
  };
  app_->command("stepper 3 1 100");
  auto five = set("5");
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->steps.back().label, "IncrementToDynamic");
  EXPECT_EQ(five->steps.back().verified, std::optional<bool>(true));
  EXPECT_EQ(field("stepper"), "5");

  // By 2 from 3 toward 6: 5, then 7 passes it.
  app_->command("stepper 3 2 100");
  auto six = set("6");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(six.error().message(),
            "Native increments stopped progressing toward the requested value");
  EXPECT_EQ(six.error().suggestion().value_or(""),
            "Read the current value; choose a target supported by the control's native step size.");
  EXPECT_EQ(six.error().delivery(), DeliveryDisposition::delivered_unverified);
  EXPECT_EQ(field("stepper"), "7");

  // Its increase is no longer offered at its maximum, 10, short of 20.
  app_->command("stepper 1 1 10");
  auto twenty = set("20");
  ASSERT_FALSE(twenty);
  EXPECT_EQ(twenty.error().message(),
            "Chain step limit was reached while stepping the value toward the target");
  EXPECT_EQ(twenty.error().delivery(), DeliveryDisposition::delivered_unverified);
  EXPECT_EQ(
      details(twenty.error()),
      R"({"kind":"chain_step_limit","value_before":1.0,"value_at_limit":10.0,"target":20.0,"mutated":true})");
  EXPECT_EQ(field("stepper"), "10");

  app_->command("stepper 7 1 100");
  auto same = set("7");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->steps.back().outcome, drovik_core::ActionStepOutcome::skipped);
  EXPECT_EQ(same->steps.back().verified, std::optional<bool>(true));
  for (const auto& step : same->steps)
    EXPECT_EQ(step.mechanism, drovik_core::StepMechanism::semantic_api) << step.label;
}

TEST_F(Controls, ACollectionItemIsSelectedOnlyWhenExactlyOneMatches) {
  const auto choices = element("listbox", "Choices");
  auto beta = act(choices, drovik_core::Action::with_text(ActionKind::select, "beta"));
  ASSERT_TRUE(beta) << beta.error().message() << " " << details(beta.error());
  EXPECT_EQ(beta->steps.front().label, "Select");
  EXPECT_EQ(beta->steps.front().verified, std::optional<bool>(true));
  EXPECT_EQ(field("choice"), "Beta");

  auto both = act(choices, drovik_core::Action::with_text(ActionKind::select, "alpha"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code(), ErrorCode::ambiguous_target);
  EXPECT_EQ(both.error().message(), "More than one collection item matched the requested value");
  EXPECT_EQ(both.error().delivery(), DeliveryDisposition::not_delivered);
  EXPECT_EQ(field("choice"), "Beta");

  // Counted in characters, not bytes.
  auto none = act(choices, drovik_core::Action::with_text(ActionKind::select, "\u30ac\u30de"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::element_not_found);
  EXPECT_EQ(none.error().message(), "No collection item matched the requested value (2 chars)");
  EXPECT_EQ(none.error().suggestion().value_or(""),
            "Use find to inspect the collection's available items.");

  const auto nested = element("listbox", "Nested");
  auto deep = act(nested, drovik_core::Action::with_text(ActionKind::select, "Hidden"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(deep.error().message(), "Collection selection search exceeded its depth budget");
  EXPECT_EQ(deep.error().delivery(), DeliveryDisposition::not_delivered);
}

// The list accepts the selection and undoes it: the selection was delivered, never seen.
TEST_F(Controls, ASelectionTheListDoesNotKeepIsNotASuccess) {
  const auto sticky = element("listbox", "Sticky");
  auto r = act(sticky, drovik_core::Action::with_text(ActionKind::select, "Two"));
  ASSERT_FALSE(r) << "reported verified "
                  << (r ? r->steps.front().verified.value_or(false) : false);
  EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(r.error().message(), "Selection was delivered but its effect could not be verified");
  EXPECT_EQ(r.error().suggestion().value_or(""),
            "Inspect the selection before deciding whether to act again.");
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::delivered_unverified);
}

// A row has no context menu of its own: the right-click selects it and opens the window's
// menu for the selected items through its button.
TEST_F(Controls, ARightClickOpensTheMenuOfTheSelectedItems) {
  const auto w = window();
  const auto alpha = element("row", "Beta");
  auto r = act(alpha, drovik_core::Action::of(ActionKind::right_click));
  ASSERT_TRUE(r) << r.error().message() << " " << details(r.error());
  std::vector<std::string> labels;
  for (const auto& s : r->steps) labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"show_menu", "select_then_show_menu",
                                              "selected_items_menu"}));
  EXPECT_EQ(r->steps.back().verified, std::optional<bool>(true));
  const drovik_core::ProcessIdentity target{w.pid, *w.process_instance};
  auto open = platform().wait_for_menu(target, true, deadline_ms(2000));
  ASSERT_TRUE(open) << open.error().message();

  // A menu already open is never reused: select refuses before opening another.
  const auto flavor = element("combobox", "Flavor");
  auto reuse = act(flavor, drovik_core::Action::with_text(ActionKind::select, "Chocolate"));
  ASSERT_FALSE(reuse);
  EXPECT_EQ(reuse.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(reuse.error().message(), "Select refused to reuse a menu that was already open");
  EXPECT_EQ(reuse.error().suggestion().value_or(""), "Dismiss the open menu and retry select.");
  EXPECT_EQ(field("flavor"), "Vanilla");
  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  auto closed = platform().wait_for_menu(target, false, deadline_ms(3000));
  ASSERT_TRUE(closed) << closed.error().message();

  auto chosen = act(flavor, drovik_core::Action::with_text(ActionKind::select, "Chocolate"));
  ASSERT_TRUE(chosen) << chosen.error().message() << " " << details(chosen.error());
  EXPECT_EQ(field("flavor"), "Chocolate");
}

// The surfaces are listed in the order they are looked for: the menus of the application's
// windows, then the dialogs attached to its windows, and only then a menu that only the search
// through the windows' trees finds.
TEST_F(Controls, ASheetIsListedBeforeAMenuFoundOnlyInTheWindowsTrees) {
  const auto w = window();
  const drovik_core::ProcessIdentity target{w.pid, *w.process_instance};
  const auto beta = element("row", "Beta");
  app_->command("sheet");
  struct Unsheet {
    ~Unsheet() { app_->command("unsheet"); }
  } unsheet;
  auto r = act(beta, drovik_core::Action::of(ActionKind::right_click));
  ASSERT_TRUE(r) << r.error().message() << " " << details(r.error());
  auto open = platform().wait_for_menu(target, true, deadline_ms(2000));
  ASSERT_TRUE(open) << open.error().message();
  auto surfaces = platform().list_surfaces(target, deadline_ms(3000));
  ASSERT_TRUE(surfaces) << surfaces.error().message();
  std::vector<std::string> listed;
  for (const auto& s : *surfaces) listed.push_back(s.id + " " + s.type);
  EXPECT_EQ(listed,
            (std::vector<std::string>{"focused-window sheet", "resolved/menu context_menu"}));
  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  EXPECT_TRUE(platform().wait_for_menu(target, false, deadline_ms(3000)));
}

// A dialog attached to a window that is not the focused one is not a surface of the
// application's focused window: with the sheet open over "Drovik Controls" and "Drovik Blank"
// focused, nothing is listed; with the sheet focused, it is.
TEST_F(Controls, ASheetOfAWindowThatIsNotFocusedIsNotListed) {
  const auto w = window();
  const drovik_core::ProcessIdentity target{w.pid, *w.process_instance};
  app_->command("sheet");
  struct Unsheet {
    ~Unsheet() { app_->command("unsheet"); }
  } unsheet;
  const auto listed = [&] {
    auto surfaces = platform().list_surfaces(target, deadline_ms(3000));
    EXPECT_TRUE(surfaces) << surfaces.error().message();
    std::vector<std::string> out;
    if (surfaces)
      for (const auto& s : *surfaces) out.push_back(s.id + " " + s.type);
    return out;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"focused-window sheet"}));
  ASSERT_TRUE(platform().focus_window(app_->window("Drovik Blank"), deadline_ms(5000)));
  EXPECT_EQ(listed(), std::vector<std::string>{});
}

// A ref saved from a sheet or an alert of a window is looked for only in a window proven to be
// the saved one: an id that is no window number (the ref is then found nowhere), a window that
// is not there, and a window that another process owns are refused before any dialog is
// looked for.
TEST_F(Controls, ASheetRefIsRefusedUnlessItsWindowIsTheSavedOne) {
  const auto w = window();
  struct Case {
    const char* what;
    std::string window_id;
    bool this_process;  // the ref saved with the test program's own process
    ErrorCode code;
    std::string message;
    std::string cause;  // the kind of the refusal behind a ref found nowhere
  };
  const std::vector<Case> cases = {
      {"no window number", "w-0", false, ErrorCode::stale_ref,
       "Element not found: role=button, name_chars=2, description_chars=0",
       "source_window_identity_invalid"},
      {"no such window", "w-2147483000", false, ErrorCode::window_not_found,
       "Window 'w-2147483000' not found", ""},
      {"another process's window", w.id, true, ErrorCode::window_not_found,
       "Window '" + w.id + "' identity mismatch", ""},
  };
  for (const auto kind :
       {drovik_core::SnapshotSurface::sheet, drovik_core::SnapshotSurface::alert}) {
    for (const auto& c : cases) {
      drovik_core::RefEntry entry;
      entry.pid = c.this_process ? static_cast<std::uint32_t>(::getpid()) : w.pid;
      entry.process_instance =
          c.this_process ? drovik_macos::process::token_for_pid(::getpid()).value().value()
                         : *w.process_instance;
      entry.identity.role = "button";
      entry.identity.name = "OK";
      entry.source.surface = kind;
      entry.source.window_id = c.window_id;
      auto r = platform().resolve_element_strict(entry, deadline_ms(3000));
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code(), c.code) << c.what << ": " << r.error().message();
      EXPECT_EQ(r.error().message(), c.message) << c.what;
      if (c.cause.empty()) continue;
      ASSERT_TRUE(r.error().details()) << c.what;
      EXPECT_EQ((*r.error().details())["cause"]["kind"], c.cause) << c.what;
    }
  }
}

// A snapshot of a sheet or an alert starts from the dialog, whether the window it names is the
// one the dialog is attached to or the dialog's own; a dialog of the other kind is none.
TEST_F(Controls, ASheetOrAnAlertIsFoundFromItsOwnWindowAndFromTheOneItIsAttachedTo) {
  struct Case {
    const char* open;
    const char* close;
    const char* title;
    drovik_core::SnapshotSurface kind;
    const char* role;  // the root a snapshot of the kind starts from
  };
  const Case cases[] = {
      {"sheet", "unsheet", "Drovik Sheet", drovik_core::SnapshotSurface::sheet, "dialog"},
      {"alert", "unalert", "Drovik Alert", drovik_core::SnapshotSurface::alert, "alert"},
  };
  const auto root_of = [](const drovik_core::WindowInfo& w, drovik_core::SnapshotSurface kind) {
    drovik_core::SnapshotOptions options;
    auto request = drovik_core::ObservationRequest::snapshot(options, deadline_ms(10'000));
    request.surface = kind;
    return platform().observe_tree(drovik_core::ObservationRoot::window(w), request);
  };
  for (const auto& c : cases) {
    app_->command(c.open);
    struct Close {
      const char* command;
      ~Close() { app_->command(command); }
    } close{c.close};
    app_->wait_for_windows(kWindows + 1);
    const auto dialog = app_->window(c.title);
    for (const auto& w : {window(), dialog}) {
      auto tree = root_of(w, c.kind);
      ASSERT_TRUE(tree) << c.open << " from " << w.title << ": " << tree.error().message();
      const auto& root = tree->nodes().at(tree->roots().at(0)).evidence;
      EXPECT_EQ(root.role.has_value() ? root.role.value() : "", c.role)
          << c.open << " from " << w.title;
      EXPECT_EQ(root.name.has_value() ? root.name.value() : "", c.title)
          << c.open << " from " << w.title;
    }
    // The dialog's own window is not a dialog of the other kind.
    if (c.kind == drovik_core::SnapshotSurface::alert) {
      auto sheet = root_of(dialog, drovik_core::SnapshotSurface::sheet);
      ASSERT_FALSE(sheet);
      EXPECT_EQ(sheet.error().code(), ErrorCode::element_not_found);
      EXPECT_EQ(sheet.error().message(), "No open sheet in window " + dialog.id);
    }
  }
}

// A snapshot of a sheet or an alert from a window starts from the first surface of that kind
// the surface list gives for that window, and finds none when the list gives none: an alert
// window attached to it, a dialog attached to it and not modal (an alert too), an accessible
// dialog among the window's own children (an alert). (The window under a modal dialog cannot
// take the focus the list needs; the sheet is found from it above.)
TEST_F(Controls, ASnapshotOfASheetOrAnAlertFindsWhatTheSurfaceListNamesForTheWindow) {
  struct Case {
    const char* open;
    const char* close;
    const char* window;  // the window looked at, focused so that the list is its
    const char* dialog;  // the title of the dialog's own window, if it has one
    const char* type;    // what the list names it
    const char* title;
  };
  const Case cases[] = {
      {"alert", "unalert", "Drovik Controls", "Drovik Alert", "alert", "Drovik Alert"},
      {"palette", "unpalette", "Drovik Controls", "Drovik Palette", "alert", "Drovik Palette"},
      {"panel", "unpanel", "Drovik Panel", nullptr, "alert", "Drovik Inner"},
  };
  const auto w = window();
  const drovik_core::ProcessIdentity target{w.pid, *w.process_instance};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    app_->command(c.open);
    struct Close {
      const char* command;
      ~Close() { app_->command(command); }
    } close{c.close};
    app_->wait_for_windows(kWindows + 1);
    const auto looked_at = app_->window(c.window);
    ASSERT_TRUE(platform().focus_window(looked_at, deadline_ms(5000)));
    auto listed = platform().list_surfaces(target, deadline_ms(3000));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    const auto& entry = listed->front();
    EXPECT_EQ(entry.id, c.dialog ? app_->window(c.dialog).id : "focused-window/children/0");
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(entry.title.value_or(""), c.title);
    for (const auto kind :
         {drovik_core::SnapshotSurface::sheet, drovik_core::SnapshotSurface::alert}) {
      const std::string name(drovik_core::surface_as_str(kind));
      drovik_core::SnapshotOptions options;
      auto request = drovik_core::ObservationRequest::snapshot(options, deadline_ms(10'000));
      request.surface = kind;
      auto tree = platform().observe_tree(drovik_core::ObservationRoot::window(looked_at), request);
      if (name != entry.type) {
        ASSERT_FALSE(tree) << name;
        EXPECT_EQ(tree.error().code(), ErrorCode::element_not_found) << name;
        continue;
      }
      ASSERT_TRUE(tree) << name << ": " << tree.error().message();
      const auto& root = tree->nodes().at(tree->roots().at(0)).evidence;
      EXPECT_EQ(root.name.has_value() ? root.name.value() : "", c.title) << name;
    }
  }
}

// The view shows 200 of its list's 252 pixels: the application cannot scroll an element to
// itself, so the view is scrolled toward it a tenth of its range at a time. GTK gives an
// element outside its view no position, so the element looked for shows in part.
TEST_F(Controls, ScrollingIntoViewStepsTheViewTowardTheElement) {
  const auto line = element("row", "Line 10");
  ASSERT_EQ(field("long"), "0");
  auto shown = platform().scroll_into_view(*line, deadline_ms(10'000));
  ASSERT_TRUE(shown) << shown.error().message() << " " << details(shown.error());
  EXPECT_NE(field("long"), "0");
  const auto state = platform().get_live_state(*line, deadline_ms(5000));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->offscreen, std::optional<bool>(false));

  // A row taller than its view never lies inside it: after ten steps the scroll gives up.
  const auto tall = element("row", "Tall line");
  auto unreached = platform().scroll_into_view(*tall, deadline_ms(10'000));
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(unreached.error().message(),
            "Semantic ancestor scrolling did not bring the target into view");
  EXPECT_EQ(unreached.error().delivery(), DeliveryDisposition::delivered_unverified);
}

// Without physical input a scroll moves the view's scroll bar by a tenth of its range a step,
// and reads it back.
TEST_F(Controls, AScrollShiftsTheScrollBarByTenthsOfItsRange) {
  const auto view = element("scrollarea", "Long view");
  const double before = std::stod(field("long"));
  drovik_core::Action down = drovik_core::Action::of(ActionKind::scroll);
  down.scroll = {drovik_core::ScrollDirection::down, 3};
  auto r = act(view, down);
  ASSERT_TRUE(r) << r.error().message() << " " << details(r.error());
  ASSERT_EQ(r->steps.size(), 1u);
  EXPECT_EQ(r->steps.front().label, "Scroll");
  EXPECT_EQ(r->steps.front().mechanism, drovik_core::StepMechanism::semantic_api);
  EXPECT_EQ(r->steps.front().verified, std::optional<bool>(true));
  // 12 rows of 21 pixels in 200: a range of 52, three tenths of it.
  EXPECT_NEAR(std::stod(field("long")), before + 15.6, 0.6);
  drovik_core::Action up = down;
  up.scroll.direction = drovik_core::ScrollDirection::up;
  ASSERT_TRUE(act(view, up));
  EXPECT_NEAR(std::stod(field("long")), before, 0.6);
}

// The modifiers of a wheel request are held while its lines are posted.
TEST_F(Controls, AWheelHoldsItsModifiers) {
  ASSERT_TRUE(platform().focus_window(window(), deadline_ms(5000)));
  const auto view = element("scrollarea", "Long view");
  const auto bounds = platform().get_element_bounds(*view, deadline_ms(5000));
  ASSERT_TRUE(bounds && *bounds);
  const int before = std::stoi(field("wheels"));
  drovik_core::MouseEvent wheel;
  wheel.kind.type = drovik_core::MouseEventKind::Type::wheel;
  wheel.kind.delta_y = -1;
  wheel.point = {(*bounds)->x + (*bounds)->width / 2, (*bounds)->y + (*bounds)->height / 2};
  wheel.modifiers = {drovik_core::Modifier::shift};
  auto r = platform().mouse_event(wheel, deadline_ms(3000));
  ASSERT_TRUE(r) << r.error().message();
  std::string seen;
  for (int i = 0; i < 100 && std::stoi(seen = field("wheels")) == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(std::stoi(seen), before);
  EXPECT_EQ(field("wheel_shift"), "1");
}

// The timing of one key press and of a standalone button say what they delivered and why.
TEST_F(Controls, KeyAndButtonRefusalsSayWhatTheyDelivered) {
  auto* input = Desktop::get().native().input().value();
  auto spent = drovik_core::Deadline::detached_after(0);
  ASSERT_TRUE(spent);
  auto late = drovik_macos::input::synthesize_key(*input, {"a", {}}, *spent);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::timeout);
  EXPECT_EQ(details(late.error()), R"({"delivered_chunks":0,"total_chunks":1})");
  EXPECT_EQ(late.error().delivery(), DeliveryDisposition::not_delivered);
  drovik_core::MouseEvent down;
  down.kind.type = drovik_core::MouseEventKind::Type::down;
  auto refused = platform().mouse_event(down, deadline_ms(3000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().suggestion().value_or(""),
            "Use atomic 'mouse-click' or 'drag'; spanning holds require a daemon-owned session "
            "that can release buttons after disconnect");
}

// A row outside its view has no position: a click there is refused before any input.
TEST_F(Controls, AClickOnAnElementWithoutAPlaceIsRefused) {
  ASSERT_TRUE(platform().focus_window(window(), deadline_ms(5000)));
  const auto hidden = element("row", "Line 12");
  auto r = act(hidden, drovik_core::Action::of(ActionKind::double_click), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(r.error().message(), "Element has no readable bounds");
  EXPECT_EQ(r.error().suggestion().value_or(""),
            "AX action failed and CGEvent fallback unavailable");
}

// Nothing in the window holds the focus: no key is sent, after half a second.
TEST_F(Controls, AKeyForAWindowWithoutAFocusedElementIsNotSent) {
  const auto blank = app_->window("Drovik Blank");
  ASSERT_TRUE(platform().focus_window(blank, deadline_ms(5000)));
  drovik_core::AppInfo app{blank.app_name, std::nullopt, blank.process_instance, blank.pid, 0};
  for (const bool headed : {true, false}) {
    const auto started = std::chrono::steady_clock::now();
    auto r = platform().press_key_for_app(app, {"a", {}}, {headed, headed}, deadline_ms(3000));
    ASSERT_FALSE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
    EXPECT_EQ(r.error().message(),
              "Application has no verified focused element for keyboard delivery");
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
    EXPECT_EQ(details(r.error()), R"({"physical_delivery_started":false})");
    EXPECT_EQ(r.error().suggestion().value_or(""),
              headed ? "Ensure the target field has keyboard focus before retrying, or run the "
                       "menu command without keys: find the item with 'snapshot --app <app> "
                       "--surface menubar' and click its ref."
                     : "Retry with --headed so the app can take focus, or run the menu command "
                       "without keys: find the item with 'snapshot --app <app> --surface "
                       "menubar' and click its ref.");
  }
  // A key name that is not one: refused before anything, as not delivered.
  auto unknown = platform().press_key_for_app(app, {"Return", {}}, {true, true}, deadline_ms(3000));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(unknown.error().delivery(), DeliveryDisposition::not_delivered);
}

// An application that ended leaves its elements behind: their reads and their keys say so.
TEST(ControlsEnded, TheElementsOfAnEndedApplicationAreStale) {
  auto app = TestApp::launch({"--controls"}, 2);
  const auto w = app->window("Drovik Controls");
  const auto s = snapshot(w);
  const auto refs = refs_of(s, "button", "Push");
  ASSERT_EQ(refs.size(), 1u);
  auto& platform = Desktop::get().platform();
  auto push = platform.resolve_element_strict(*refs.front(), deadline_ms(10'000));
  ASSERT_TRUE(push) << push.error().message();
  app.reset();  // asked to quit, and waited for
  auto state = platform.get_live_state(**push, deadline_ms(5000));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(state.error().message(), "Element became invalid while reading live state");
  EXPECT_EQ(state.error().delivery(), DeliveryDisposition::not_delivered);
  drovik_core::ActionRequest press;
  press.action = drovik_core::Action::of(ActionKind::press);
  press.action.key = {"a", {}};
  press.allow_focus_change = press.allow_cursor_move = true;
  auto key = platform.execute_action(**push, press, deadline_ms(5000));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(key.error().message(), "Keyboard target no longer has a valid owning process");
  EXPECT_EQ(key.error().delivery(), DeliveryDisposition::not_delivered);
}

// A window of more than 2,048 elements: the searches of a selection stop at their budget
// instead of walking it whole.
TEST(ControlsMany, SelectionSearchesStopAtTheirNodeBudget) {
  auto app = TestApp::launch({"--controls", "--many"}, 3);
  const auto w = app->window("Drovik Many");
  const auto s = snapshot(w);
  auto& platform = Desktop::get().platform();
  const auto resolve = [&](const std::string& role, const std::string& name) {
    const auto refs = refs_of(s, role, name);
    if (refs.empty()) throw std::runtime_error("no " + role + " named " + name);
    auto h = platform.resolve_element_strict(*refs.front(), deadline_ms(10'000));
    if (!h) throw std::runtime_error("resolve: " + h.error().message());
    return std::move(*h);
  };
  const auto list = resolve("listbox", "Many");
  drovik_core::ActionRequest select;
  select.action = drovik_core::Action::with_text(ActionKind::select, "Entry 1100");
  auto far = platform.execute_action(*list, select, deadline_ms(30'000));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(far.error().message(), "Select search exceeded its accessibility-node budget");
  EXPECT_EQ(far.error().details()->dump(),
            R"({"kind":"select_node_limit","limit":2048,"complete":false})");

  // The row has no menu of its own and the window no button for the selected items, which
  // the search gives up looking for at 2,048 elements.
  const auto row = resolve("row", "Entry 1");
  drovik_core::ActionRequest right;
  right.action = drovik_core::Action::of(ActionKind::right_click);
  auto menu = platform.execute_action(*row, right, deadline_ms(30'000));
  ASSERT_FALSE(menu);
  EXPECT_EQ(menu.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(menu.error().message(),
            "Selected-items menu search exceeded its accessibility-node budget");
  EXPECT_EQ(menu.error().details()->dump(),
            R"({"kind":"selected_items_menu_node_limit","limit":2048,"complete":false})");
}

}  // namespace desktop_controls_test
