// The engine's safety rules and the operation table: blocked key combinations and protected
// processes from their tables, refused by the operation sets before the platform is asked
// (the fake desktop records every call it is asked), and the table of the 68 operations.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "drovik_core/perform/post_action.hpp"
#include "drovik_core/safety/key_combos.hpp"
#include "drovik_core/safety/protected_processes.hpp"
#include "fake_desktop.hpp"
#include "vok_core/json/value.hpp"

namespace safety_test {

using namespace drovik_core;
using namespace drovik_fake;
namespace json = vok_core::json;

constexpr std::string_view kMacCombos[] = {"cmd+q", "cmd+shift+q", "cmd+alt+esc", "ctrl+cmd+q",
                                           "cmd+shift+delete"};

KeyCombo combo(std::string key, std::vector<Modifier> mods) {
  return KeyCombo{std::move(key), std::move(mods)};
}

TEST(KeyCombos, CanonicalPartsSortAliasAndKeepTheLastKey) {
  using P = safety::CanonicalCombo;
  EXPECT_EQ(safety::canonical_parts("Shift+Command+Q"), (P{{"cmd", "shift"}, "q"}));
  EXPECT_EQ(safety::canonical_parts("option+control+Escape"), (P{{"alt", "ctrl"}, "esc"}));
  EXPECT_EQ(safety::canonical_parts("cmd+cmd+enter"), (P{{"cmd"}, "return"}));
  EXPECT_EQ(safety::canonical_parts("a+b+backspace"), (P{{}, "delete"}));
  EXPECT_EQ(safety::canonical_parts("cmd+"), (P{{"cmd"}, ""}));
  EXPECT_EQ(safety::canonical_parts("\u00c4+ctrl"), (P{{"ctrl"}, "\u00e4"}));
}

TEST(KeyCombos, TheBlockedTableDecidesAndExtraModifiersNeverUnblock) {
  using enum Modifier;
  struct Case {
    KeyCombo combo;
    std::optional<std::string_view> entry;
  };
  const Case cases[] = {
      {combo("Q", {cmd}), "cmd+q"},
      {combo("q", {}), std::nullopt},
      {combo("ESCAPE", {cmd, alt}), "cmd+alt+esc"},
      {combo("escape", {cmd, alt, shift}), "cmd+alt+esc"},
      {combo("backspace", {cmd, shift}), "cmd+shift+delete"},
      {combo("q", {cmd, shift}), "cmd+q"},
      {combo("q", {ctrl, cmd}), "cmd+q"},
      {combo("q", {cmd, alt}), "cmd+q"},
      {combo("q", {ctrl}), std::nullopt},
      {combo("q", {alt}), std::nullopt},
      {combo("q", {cmd, cmd}), "cmd+q"},
      {combo("delete", {shift}), std::nullopt},
      {combo("delete", {cmd}), std::nullopt},
      {combo("", {cmd}), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(safety::blocked_entry(c.combo, kMacCombos), c.entry) << safety::combo_text(c.combo);
}

TEST(KeyCombos, TheRefusalSaysNothingWasSent) {
  const AdapterError e = safety::blocked_combo_error(combo("q", {Modifier::ctrl, Modifier::cmd}));
  EXPECT_EQ(e.code(), ErrorCode::policy_denied);
  EXPECT_EQ(e.message(), "Key combination 'ctrl+cmd+q' is blocked");
  EXPECT_EQ(e.delivery(), DeliveryDisposition::not_delivered);
  EXPECT_EQ(e.retry(), RetryDisposition::unsafe);
  EXPECT_EQ(e.details()->dump(), R"({"kind":"blocked_key_combination","combination":"ctrl+cmd+q",)"
                                 R"("physical_delivery_started":false,"retryable":false})");
}

TEST(ProtectedProcesses, WholeNamesAndDotPartsInAnyCase) {
  constexpr std::string_view kNames[] = {"loginwindow", "windowserver", "dock", "launchd",
                                         "finder"};
  for (const std::string_view name : {"Finder", "DOCK", "WindowServer", "loginwindow", "launchd",
                                      "com.apple.dock", "com.apple.Finder.helper"})
    EXPECT_TRUE(safety::is_protected_name(name, kNames)) << name;
  for (const std::string_view name : {"Docker", "docks", "com.example.dockyard", "", "."})
    EXPECT_FALSE(safety::is_protected_name(name, kNames)) << name;
}

struct Desk {
  FakeDesktop d;
  int app = d.add_app("Editor", 42, "tok-42");
  int w = d.add_window(app, "w-1", "Untitled", Rect{0, 0, 800, 600});

  WindowInfo window() {
    auto list = d.list_windows({}, *Deadline::detached_after(1000));
    EXPECT_TRUE(list && !list->empty());
    return list->front();
  }
};

TEST(Rules, CloseRefusesAProtectedProcessBeforeThePlatformIsAsked) {
  Desk desk;
  const auto deadline = *Deadline::detached_after(1000);
  for (const AppInfo& app :
       {AppInfo{"Finder", {}, "tok", 7, 0}, AppInfo{"Helper", "com.apple.dock", "tok", 8, 0}}) {
    auto report = desk.d.close_app(app, false, deadline);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code(), ErrorCode::invalid_args);
    EXPECT_EQ(report.error().suggestion(),
              "Target a regular application; session-critical processes are never closed.");
  }
  EXPECT_EQ(desk.d.close_app({"Finder", {}, "tok", 7, 0}, false, deadline).error().message(),
            "'Finder' is a protected system process and cannot be closed");
  EXPECT_EQ(desk.d.close_app({"Helper", "com.apple.dock", "tok", 8, 0}, false, deadline)
                .error()
                .message(),
            "'com.apple.dock' is a protected system process and cannot be closed");
  EXPECT_EQ(desk.d.count("close_app"), 0u);
  // An ordinary application reaches the platform.
  (void)desk.d.close_app({"Docker", {}, "tok", 9, 0}, false, deadline);
  EXPECT_EQ(desk.d.count("close_app"), 1u);
}

TEST(Rules, KeysForAnAppOrAWindowRefuseBlockedCombinationsBeforeSending) {
  Desk desk;
  const auto deadline = *Deadline::detached_after(1000);
  const AppInfo app{"Editor", {}, "tok-42", 42, 0};
  auto refused = desk.d.press_key_for_app(app, combo("q", {Modifier::cmd}), {}, deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::policy_denied);
  auto by_window =
      press_key_for_window(desk.d, desk.window(), combo("Q", {Modifier::cmd}), {}, deadline);
  ASSERT_FALSE(by_window);
  EXPECT_EQ(by_window.error().message(), "Key combination 'cmd+Q' is blocked");
  EXPECT_EQ(desk.d.count("press_key_for_app"), 0u);
  (void)desk.d.press_key_for_app(app, combo("s", {Modifier::cmd}), {}, deadline);
  EXPECT_EQ(desk.d.count("press_key_for_app"), 1u);
}

TEST(Rules, AnElementPressOfABlockedCombinationNeverReachesThePlatform) {
  Desk desk;
  const int button = desk.d.add(desk.d.window_root(desk.w), el("button", "Save"));
  for (const ActionKind kind : {ActionKind::press, ActionKind::key_down, ActionKind::key_up}) {
    ActionRequest request;
    request.action = Action::of(kind);
    request.action.key = combo("q", {Modifier::cmd, Modifier::shift});
    auto r = post_action::execute_verified_action(desk.d, *desk.d.handle(button), request,
                                                  *Deadline::detached_after(1000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::policy_denied);
  }
  EXPECT_EQ(desk.d.count("execute_action"), 0u);
}

TEST(Rules, KeysForAWindowNeedItsExactFocus) {
  Desk desk;
  const auto deadline = *Deadline::detached_after(1000);
  const KeyCombo s = combo("s", {Modifier::cmd});
  WindowInfo w = desk.window();
  struct Case {
    std::string what;
    WindowInfo window;
  };
  WindowInfo no_token = w;
  no_token.process_instance = "";
  WindowInfo other_instance = w;
  other_instance.process_instance = "tok-other";
  WindowInfo other_window = w;
  other_window.id = "w-2";
  for (const Case& c : {Case{"empty token", no_token}, Case{"other instance", other_instance},
                        Case{"other window", other_window}}) {
    auto r = press_key_for_window(desk.d, c.window, s, {}, deadline);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::stale_ref) << c.what;
    EXPECT_EQ(r.error().message(),
              "The named window's exact focus could not be confirmed, so no key was sent");
    EXPECT_EQ((*r.error().details())["window_id"], c.window.id);
    EXPECT_EQ((*r.error().details())["physical_delivery_started"], false);
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
    EXPECT_EQ(r.error().suggestion().value_or(""),
              "Retry with --headed so the named window is brought forward first, or name the "
              "active window");
  }
  auto headed = press_key_for_window(desk.d, no_token, s, {true, true}, deadline);
  ASSERT_FALSE(headed);
  EXPECT_EQ(headed.error().suggestion().value_or(""),
            "Ensure the named window remains active before retrying; a sibling window or another "
            "application's menu can hold the keyboard");
  EXPECT_EQ(desk.d.count("press_key_for_app"), 0u);
  (void)press_key_for_window(desk.d, w, s, {}, deadline);
  EXPECT_EQ(desk.d.count("press_key_for_app"), 1u);
}

TEST(OperationTable, SixtyEightRowsInTheSetsOrder) {
  const auto rows = platform_operations();
  ASSERT_EQ(rows.size(), 68u);
  std::size_t per_set[4] = {};
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ++per_set[static_cast<int>(rows[i].set)];
    EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
    if (i > 0) {
      EXPECT_LE(rows[i - 1].set, rows[i].set) << rows[i].name;
    }
    EXPECT_EQ(rows[i].offer == OperationOffer::unoffered, !rows[i].answer.empty()) << rows[i].name;
  }
  EXPECT_EQ(per_set[0], 22u);
  EXPECT_EQ(per_set[1], 8u);
  EXPECT_EQ(per_set[2], 35u);
  EXPECT_EQ(per_set[3], 3u);
  std::vector<std::string_view> unoffered;
  for (const OperationRow& row : rows)
    if (row.offer == OperationOffer::unoffered) unoffered.push_back(row.name);
  EXPECT_EQ(unoffered,
            (std::vector<std::string_view>{
                "confirm_pointer_receiver", "physical_pointer_refusal", "run_cursor_overlay_child",
                "unknown_accessibility_means_unsupported", "subscribe_wait", "open_system_surface",
                "open_session", "check_notification_support"}));
  EXPECT_EQ(find_operation("close_app")->offer, OperationOffer::composed);
  EXPECT_EQ(find_operation("nothing"), nullptr);
  const AdapterError e = not_offered("launch_app");
  EXPECT_TRUE(errors::is_not_supported(e, "launch_app"));
  EXPECT_EQ(e.delivery(), DeliveryDisposition::not_delivered);
}

// The operations a platform may leave out answer, on a platform that does not offer them, as
// the table records: the not-supported error under their own name, or the neutral answer.
TEST(OperationTable, TheOperationsAPlatformMayLeaveOutAnswerWithoutIt) {
  FakeDesktop desk;
  const Platform p = desk;
  const Deadline deadline = *Deadline::detached_after(5000);
  using Check = std::function<std::optional<AdapterError>()>;
  auto error_of = [](const auto& r) -> std::optional<AdapterError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::pair<std::string_view, Check> refused[] = {
      {"confirm_pointer_receiver", [&] { return error_of(p.live.confirm_pointer_receiver({})); }},
      {"run_cursor_overlay_child", [&] { return error_of(p.access.run_cursor_overlay_child()); }},
      {"open_system_surface",
       [&] { return error_of(p.windows.open_system_surface({}, deadline)); }},
      {"open_session", [&] { return error_of(p.windows.open_session({})); }},
      {"check_notification_support",
       [&] { return error_of(p.notifications.check_notification_support({})); }},
  };
  for (const auto& [name, run] : refused) {
    const auto e = run();
    ASSERT_TRUE(e) << name;
    EXPECT_TRUE(errors::is_not_supported(*e, name)) << name;
    EXPECT_EQ(e->code(), ErrorCode::platform_not_supported) << name;
    EXPECT_EQ(e->message(), std::string(name) + " is not supported on this platform");
    EXPECT_EQ(find_operation(name)->offer, OperationOffer::unoffered) << name;
  }
  EXPECT_FALSE(p.input.physical_pointer_refusal({}));
  EXPECT_FALSE(p.access.unknown_accessibility_means_unsupported());
  EXPECT_FALSE(p.windows.subscribe_wait({}));
}

}  // namespace safety_test
