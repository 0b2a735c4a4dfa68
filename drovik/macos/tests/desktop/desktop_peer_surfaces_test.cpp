// The surface reads and the single reads they stand on, against answers no toolkit gives on
// demand, from an accessible application of the test's own (fake_peer.hpp), registered with
// the registry where a case needs this process's windows: texts over the single-text bound,
// deadlines that have passed or pass during a read, child lists that fail or are too long,
// selections before the text's start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/live.hpp"
#include "drovik_macos/system/surfaces.hpp"
#include "fake_peer.hpp"
#include "shifted_clock.hpp"
#include "support.hpp"

namespace desktop_peer_surfaces_test {

using namespace drovik_test;
using drovik_core::ErrorCode;
using drovik_macos::atspi::CallStatus;
using drovik_macos::atspi::kSingleTextBytes;
using drovik_macos::atspi::Role;
using drovik_macos::atspi::State;
namespace json = vok_core::json;

FakePeer::Object object_of(Role role, std::vector<std::string> children = {}) {
  FakePeer::Object o;
  o.role = static_cast<std::uint32_t>(role);
  o.states = {State::enabled, State::sensitive, State::visible, State::showing};
  o.children = std::move(children);
  return o;
}

// This process's application: a window holding an open menu (a menu that shows, with an item
// that shows), the menu's item list as `items` (paths; only the first is an object).
std::map<std::string, FakePeer::Object> menu_window(std::vector<std::string> items = {"/m/item"}) {
  auto window = object_of(Role::window, {"/m"});
  window.parent = FakePeer::kRoot;
  auto menu = object_of(Role::menu, std::move(items));
  menu.parent = "/w";
  auto item = object_of(Role::menu_item);
  item.parent = "/m";
  return {{FakePeer::kRoot, object_of(Role::application, {"/w"})},
          {"/w", window},
          {"/m", menu},
          {"/m/item", item}};
}

drovik_core::ProcessIdentity this_process() {
  return {static_cast<drovik_core::ProcessId>(::getpid()),
          drovik_macos::process::token_for_pid(::getpid()).value().value()};
}

void expect_details(const drovik_core::AdapterError& e, const json::Value& want,
                    const std::string& what) {
  const json::Value* details = e.details();
  ASSERT_TRUE(details) << what;
  EXPECT_EQ(*details, want) << what << ": " << details->dump();
}

// One text of a single read is kept whole up to the bound and not at all beyond it: the
// read answers over_bound and no text, never the text cut short.
TEST(PeerSurfaces, ASingleTextReadKeepsAtMostItsBound) {
  auto d = Desktop::get().connections();
  for (const std::size_t size : {kSingleTextBytes, kSingleTextBytes + 1}) {
    auto o = object_of(Role::label);
    o.name = std::string(size, 'n');
    o.description = std::string(size, 'd');
    auto peer = FakePeer::start({{"/t", o}});
    ASSERT_TRUE(peer);
    const bool within = size <= kSingleTextBytes;
    const auto want = within ? CallStatus::ok : CallStatus::over_bound;
    auto name = d.bus->name(peer->ref("/t"), deadline_ms(3000));
    EXPECT_EQ(name.status, want) << size;
    EXPECT_EQ(name.value.size(), within ? size : 0u) << size;
    auto description = d.bus->description(peer->ref("/t"), deadline_ms(3000));
    EXPECT_EQ(description.status, want) << size;
    EXPECT_EQ(description.value.size(), within ? size : 0u) << size;
    auto props = d.bus->properties(peer->ref("/t"), deadline_ms(3000));
    EXPECT_EQ(props.status, want) << size;
    EXPECT_EQ(props.value.name.size(), within ? size : 0u) << size;
  }
  EXPECT_EQ(drovik_macos::atspi::call_status_name(CallStatus::over_bound), "over_bound");
}

// A selection is a range from the text's start: an offset before it (a negative one) answers
// no selection and the text is not read; a caret the toolkit does not place (-1) answers none
// too. A selection made backwards is the same range.
TEST(PeerSurfaces, ASelectionBeforeTheTextsStartIsNone) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int32_t, std::int32_t>> selections;
    std::int32_t caret;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
    int text_reads;
  };
  const std::vector<Case> cases = {
      {"both offsets negative", {{-1, -1}}, 0, std::nullopt, 0},
      {"a negative end", {{2, -1}}, 0, std::nullopt, 0},
      {"a negative start", {{-3, 4}}, 0, std::nullopt, 0},
      {"made backwards", {{4, 1}}, 0, std::pair<std::uint64_t, std::uint64_t>{1, 4}, 1},
      {"no caret", {}, -1, std::nullopt, 0},
      {"a caret", {}, 2, std::pair<std::uint64_t, std::uint64_t>{2, 2}, 1},
  };
  auto d = Desktop::get().connections();
  for (const auto& c : cases) {
    auto o = object_of(Role::entry);
    o.text = "abcdefgh";
    o.selections = c.selections;
    o.caret = c.caret;
    auto peer = FakePeer::start({{"/t", o}});
    ASSERT_TRUE(peer);
    auto sel = drovik_macos::live::text_selection(d, peer->ref("/t"), deadline_ms(3000));
    ASSERT_TRUE(sel) << c.what << ": " << sel.error().message();
    ASSERT_EQ(sel->has_value(), c.want.has_value()) << c.what;
    if (c.want) {
      EXPECT_EQ((*sel)->start, c.want->first) << c.what;
      EXPECT_EQ((*sel)->end, c.want->second) << c.what;
    }
    EXPECT_EQ(peer->asked("/t", "GetText"), c.text_reads) << c.what;
  }
}

// A surface's title is its name, else its description, each a single text: one over the
// bound fails the listing as the surface read of the name; the menu's item count is the
// length of its child list.
TEST(PeerSurfaces, AMenuTitleOverTheBoundFailsTheListing) {
  struct Case {
    const char* what;
    std::string name;
    std::string description;
    std::optional<std::string> title;  // none: the listing fails for the name
  };
  const std::vector<Case> cases = {
      {"named", "Recent", "", "Recent"},
      {"described", "", "Open recent", "Open recent"},
      {"named at the bound", std::string(kSingleTextBytes, 'R'), "",
       std::string(kSingleTextBytes, 'R')},
      {"named over the bound", std::string(kSingleTextBytes + 1, 'R'), "", std::nullopt},
  };
  auto d = Desktop::get().connections();
  for (const auto& c : cases) {
    auto objects = menu_window({"/m/item", "/m/other"});
    objects.at("/m").name = c.name;
    objects.at("/m").description = c.description;
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto listed = drovik_macos::surfaces::list_surfaces(d, this_process(), deadline_ms(5000));
    if (!c.title) {
      ASSERT_FALSE(listed) << c.what;
      EXPECT_EQ(listed.error().code(), ErrorCode::action_failed) << c.what;
      EXPECT_EQ(listed.error().message(), "Accessibility surface read failed for name");
      expect_details(
          listed.error(),
          json::Value{{"attribute", "name"}, {"status", "over_bound"}, {"kind", "surface_read"}},
          c.what);
      continue;
    }
    ASSERT_TRUE(listed) << c.what << ": " << listed.error().message();
    ASSERT_EQ(listed->size(), 1u) << c.what;
    EXPECT_EQ(listed->front().id, "app/children/0") << c.what;
    EXPECT_EQ(listed->front().type, "context_menu") << c.what;
    EXPECT_EQ(listed->front().title, c.title) << c.what;
    EXPECT_EQ(listed->front().item_count, std::optional<std::uint64_t>(2)) << c.what;
  }
}

// Every deadline failure of the surface code is the surface deadline's error: a deadline
// that has passed before anything is asked (no call made), one that passes while the
// process's windows are read, a frame name over the bound the surface read of the name.
TEST(PeerSurfaces, TheProcesssWindowsAreReadUnderTheSurfaceDeadline) {
  auto d = Desktop::get().connections();
  const pid_t pid = ::getpid();
  const auto deadline_error = [](const drovik_core::AdapterError& e, const std::string& what) {
    EXPECT_EQ(e.code(), ErrorCode::timeout) << what << ": " << e.message();
    EXPECT_EQ(e.message(), "Accessibility surface resolution exceeded its absolute deadline")
        << what;
    EXPECT_EQ(e.suggestion(), "The target application may be busy or unresponsive") << what;
    EXPECT_EQ(e.details(), nullptr) << what;
  };
  {
    auto peer = FakePeer::start(menu_window());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto menu = drovik_macos::surfaces::menu_for_pid(d, pid, deadline_ms(0));
    ASSERT_FALSE(menu);
    deadline_error(menu.error(), "menu, passed");
    auto focused = drovik_macos::surfaces::focused_frame(d, pid, deadline_ms(0));
    ASSERT_FALSE(focused);
    deadline_error(focused.error(), "focused, passed");
    auto listed = drovik_macos::surfaces::list_surfaces(d, this_process(), deadline_ms(0));
    ASSERT_FALSE(listed);
    deadline_error(listed.error(), "list, passed");
    EXPECT_EQ(peer->asked(FakePeer::kRoot, "GetChildren"), 0);
    EXPECT_EQ(peer->asked("/w", "GetRole"), 0);
  }
  {
    ShiftedClock clock;
    auto objects = menu_window();
    objects.at(FakePeer::kRoot).while_asked["GetChildren"] = [&clock] {
      clock.jump(std::chrono::seconds(10));
    };
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto menu = drovik_macos::surfaces::menu_for_pid(d, pid, deadline_ms(3000));
    ASSERT_FALSE(menu);
    deadline_error(menu.error(), "menu, passing while the windows are read");
    EXPECT_EQ(peer->asked(FakePeer::kRoot, "GetChildren"), 1);
  }
  {
    auto objects = menu_window();
    objects.at("/w").name = std::string(kSingleTextBytes + 1, 'W');
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto frames = drovik_macos::atspi::frames_of(*d.bus, pid, deadline_ms(3000));
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().code(), ErrorCode::action_failed);
    EXPECT_EQ(frames.error().message(),
              "Accessible window name of pid " + std::to_string(pid) + " is over its bound");
    auto menu = drovik_macos::surfaces::menu_for_pid(d, pid, deadline_ms(3000));
    ASSERT_FALSE(menu);
    EXPECT_EQ(menu.error().code(), ErrorCode::action_failed);
    EXPECT_EQ(menu.error().message(), "Accessibility surface read failed for name");
    expect_details(
        menu.error(),
        json::Value{{"attribute", "name"}, {"status", "over_bound"}, {"kind", "surface_read"}},
        "frame name over the bound");
  }
}

// The surfaces a window owns are the focused window's: the window itself when it is a dialog
// or an alert, and the alerts and dialogs among its own children, each titled by its name,
// else its description. Another window's alert is not listed.
TEST(PeerSurfaces, TheFocusedWindowsOwnSurfacesAreListed) {
  const auto window = [](Role role, bool active, std::vector<std::string> children) {
    auto o = object_of(role, std::move(children));
    o.parent = FakePeer::kRoot;
    if (active) o.states.push_back(State::active);
    return o;
  };
  const auto alert = [](const char* parent, const char* name, const char* description) {
    auto o = object_of(Role::alert);
    o.parent = parent;
    o.name = name;
    o.description = description;
    return o;
  };
  struct Case {
    const char* what;
    std::map<std::string, FakePeer::Object> objects;
    std::vector<std::string> listed;  // "id type title"
  };
  auto panel = object_of(Role::panel);
  panel.parent = "/w";
  auto settings = window(Role::dialog, true, {});
  settings.name = "Settings";
  const std::vector<Case> cases = {
      {"an alert among the focused window's children",
       {{FakePeer::kRoot, object_of(Role::application, {"/w", "/o"})},
        {"/w", window(Role::frame, true, {"/w/panel", "/w/alert"})},
        {"/w/panel", panel},
        {"/w/alert", alert("/w", "", "No network")},
        {"/o", window(Role::frame, false, {"/o/alert"})},
        {"/o/alert", alert("/o", "Elsewhere", "")}},
       {"focused-window/children/1 alert No network"}},
      {"a focused dialog that is not modal",
       {{FakePeer::kRoot, object_of(Role::application, {"/w"})}, {"/w", settings}},
       {"focused-window alert Settings"}},
  };
  auto d = Desktop::get().connections();
  for (const auto& c : cases) {
    auto peer = FakePeer::start(c.objects);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto listed = drovik_macos::surfaces::list_surfaces(d, this_process(), deadline_ms(5000));
    ASSERT_TRUE(listed) << c.what << ": " << listed.error().message();
    std::vector<std::string> got;
    for (const auto& s : *listed) got.push_back(s.id + " " + s.type + " " + s.title.value_or("-"));
    EXPECT_EQ(got, c.listed) << c.what;
  }
}

// A surface's child list is read whole or not at all: one that fails otherwise than refused
// or gone is asked again, three times in all, and then incomplete, with what its reads met;
// one longer than 4,096 children is incomplete; one refused is the read's failure.
TEST(PeerSurfaces, AChildListThatCannotBeReadWholeIsIncomplete) {
  struct Case {
    const char* what;
    std::function<void(std::map<std::string, FakePeer::Object>&)> edit;
    std::optional<ErrorCode> code;  // none: listed
    std::string message;
    int root_reads;  // the listing's own, then the windows' read once it goes on
    // An incomplete read's outcome and its failed reads (could not complete, failed).
    json::Value status = json::Value();
    std::uint64_t cannot_complete = 0, native_failures = 0;
    // What the reads saw of the list: its length and what a read keeps of it.
    std::uint64_t total = 0, loaded = 0;
  };
  const std::string incomplete = "Accessibility surface read was incomplete for children";
  const auto items = [](std::size_t n) {
    std::vector<std::string> paths{"/m/item"};
    for (std::size_t i = 1; i < n; ++i) paths.push_back("/m/" + std::to_string(i));
    return paths;
  };
  const std::vector<Case> cases = {
      {"failed twice, then read",
       [](auto& objects) { objects.at(FakePeer::kRoot).fails_first["GetChildren"] = 2; },
       std::nullopt, "", 4},
      {"failing every time",
       [](auto& objects) { objects.at(FakePeer::kRoot).fails_first["GetChildren"] = 3; },
       ErrorCode::app_unresponsive, incomplete, 3, json::Value(), 0, 3},
      {"no answer in time, then failing",
       [](auto& objects) {
         objects.at(FakePeer::kRoot).times_out_first["GetChildren"] = 1;
         objects.at(FakePeer::kRoot).fails_first["GetChildren"] = 2;
       },
       ErrorCode::app_unresponsive, incomplete, 3, json::Value("cannot_complete"), 1, 2},
      {"a menu of 4,096 items", [&](auto& objects) { objects.at("/m").children = items(4096); },
       std::nullopt, "", 2},
      {"a menu of 4,097 items", [&](auto& objects) { objects.at("/m").children = items(4097); },
       ErrorCode::app_unresponsive, incomplete, 1, json::Value(), 0, 0, 4097, 4096},
      {"refused",
       [](auto& objects) {
         objects.at(FakePeer::kRoot).fails["GetChildren"] =
             "org.freedesktop.DBus.Error.AccessDenied";
       },
       ErrorCode::perm_denied, "Accessibility surface read failed for children", 1},
  };
  auto d = Desktop::get().connections();
  for (const auto& c : cases) {
    auto objects = menu_window();
    c.edit(objects);
    auto peer = FakePeer::start(std::move(objects));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->embed());
    auto listed = drovik_macos::surfaces::list_surfaces(d, this_process(), deadline_ms(5000));
    EXPECT_EQ(peer->asked(FakePeer::kRoot, "GetChildren"), c.root_reads) << c.what;
    if (!c.code) {
      ASSERT_TRUE(listed) << c.what << ": " << listed.error().message();
      EXPECT_EQ(listed->size(), 1u) << c.what;
      continue;
    }
    ASSERT_FALSE(listed) << c.what;
    EXPECT_EQ(listed.error().code(), *c.code) << c.what << ": " << listed.error().message();
    EXPECT_EQ(listed.error().message(), c.message) << c.what;
    if (*c.code == ErrorCode::app_unresponsive)
      expect_details(
          listed.error(),
          json::Value{{"kind", "surface_array_incomplete"},
                      {"attribute", "children"},
                      {"complete", false},
                      {"total_count", c.total},
                      {"loaded_count", c.loaded},
                      {"count_changed", false},
                      {"status", c.status},
                      {"read_health", json::Value{{"cannot_complete", c.cannot_complete},
                                                  {"native_read_failures", c.native_failures},
                                                  {"deadline_exhausted", std::uint64_t{0}}}}},
          c.what);
  }
}

}  // namespace desktop_peer_surfaces_test
