// Window ids, window records as engine records, and the bridge from accessible frames to X11
// windows.
#include <gtest/gtest.h>

#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/apps.hpp"
#include "drovik_macos/system/windows.hpp"
#include "vok_core/json/value.hpp"

namespace windows_test {

using namespace drovik_macos;
using drovik_core::Rect;

TEST(WindowIds, ParseAndWrite) {
  EXPECT_EQ(x11::parse_window_number("w-42"), 42);
  EXPECT_EQ(x11::parse_window_number("w-+42"), 42);
  EXPECT_EQ(x11::parse_window_number("w-0042"), 42);
  EXPECT_EQ(x11::parse_window_number("w-9223372036854775807"), 9223372036854775807LL);
  for (const char* bad :
       {"w-0", "w--42", "w-", "w-+", "w-4 2", "W-42", "42", "w-12x", "w-9223372036854775808", ""})
    EXPECT_FALSE(x11::parse_window_number(bad)) << bad;
  EXPECT_EQ(x11::window_id(4242), "w-4242");
}

x11::WindowRecord record(std::int64_t number, std::string title, Rect frame, Rect client) {
  x11::WindowRecord r;
  r.number = number;
  r.title = std::move(title);
  r.bounds = frame;
  r.client = client;
  r.pid = 100;
  r.owner_name = "app";
  r.instance = "linux-proc-v1:x:1";
  r.on_screen = true;
  return r;
}

TEST(WindowRecords, AsEngineRecords) {
  auto r = record(7, "Main", {0, 0, 100, 50}, {1, 20, 98, 29});
  r.minimized = true;
  r.on_screen = false;
  auto w = x11::into_window_info(r, true, true);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, "w-7");
  EXPECT_EQ(w->title, "Main");
  EXPECT_EQ(w->app_name, "app");
  EXPECT_EQ(w->pid, 100u);
  EXPECT_EQ(w->process_instance, "linux-proc-v1:x:1");
  EXPECT_EQ(w->bounds, (Rect{0, 0, 100, 50}));
  EXPECT_TRUE(w->is_focused);
  EXPECT_TRUE(w->accessible);
  EXPECT_EQ(w->visible, false);
  EXPECT_EQ(w->platform_flag, true);
  r.title.reset();
  EXPECT_EQ(x11::into_window_info(r, false, false)->title, "app");
}

TEST(WindowFilters, KeepWhatTheyName) {
  EXPECT_TRUE(x11::WindowFilter::everything().keeps(1));
  EXPECT_TRUE(x11::WindowFilter::of_pid(5).keeps(5));
  EXPECT_FALSE(x11::WindowFilter::of_pid(5).keeps(6));
  EXPECT_TRUE(x11::WindowFilter::of_pids({1, 2}).keeps(2));
  EXPECT_FALSE(x11::WindowFilter::of_pids({}).keeps(2));
}

atspi::Frame frame(std::string name, std::optional<Rect> extents) {
  atspi::Frame f;
  f.name = std::move(name);
  f.extents = extents;
  return f;
}

TEST(WindowBridge, ByTitleAndGeometry) {
  const std::vector<x11::WindowRecord> records = {
      record(1, "Main", {0, 0, 100, 50}, {1, 20, 98, 29}),
      record(2, "Other", {200, 0, 100, 50}, {201, 20, 98, 29})};
  EXPECT_EQ(*windows::frame_window_number(frame("Main", Rect{0, 0, 100, 50}), records), 1);
  // The client area serves as well (a toolkit that reports it instead of the frame).
  EXPECT_EQ(*windows::frame_window_number(frame("Other", Rect{201, 20, 98, 29}), records), 2);
  EXPECT_FALSE(*windows::frame_window_number(frame("Main", Rect{5, 5, 10, 10}), records));
  // A frame named otherwise than its window is still placed by its geometry.
  EXPECT_EQ(*windows::frame_window_number(frame("", Rect{200, 0, 100, 50}), records), 2);
  EXPECT_FALSE(*windows::frame_window_number(frame("Nothing", std::nullopt), records));
  // Without extents the title alone decides.
  EXPECT_EQ(*windows::frame_window_number(frame("Main", std::nullopt), records), 1);
}

TEST(WindowBridge, TwoLookAlikeWindowsLeaveTheBridgeUnavailable) {
  const std::vector<x11::WindowRecord> records = {
      record(1, "Swap", {0, 0, 100, 50}, {1, 20, 98, 29}),
      record(2, "Swap", {0, 0, 100, 50}, {1, 20, 98, 29})};
  auto n = windows::frame_window_number(frame("Swap", Rect{0, 0, 100, 50}), records);
  ASSERT_FALSE(n);
  // Without extents, the title alone cannot tell them apart either.
  EXPECT_FALSE(windows::frame_window_number(frame("Swap", std::nullopt), records));
  EXPECT_EQ(n.error().code(), drovik_core::ErrorCode::action_not_supported);
  EXPECT_TRUE(windows::is_bridge_unavailable(n.error()));
  EXPECT_EQ((*n.error().details())["kind"], "resolution_window_bridge_unavailable");
  EXPECT_FALSE(windows::is_bridge_unavailable(windows::not_exposed("w-1")));
}

TEST(WindowRecordChecks, AClaimMustNameTheSameInstanceApplicationAndTitle) {
  auto live = record(1, "Main", {0, 0, 10, 10}, {0, 0, 10, 10});
  drovik_core::WindowInfo claim;
  claim.id = "w-1";
  claim.pid = 100;
  claim.process_instance = "linux-proc-v1:other:1";
  auto e = windows::verify_window_record(claim, live);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Window 'w-1' identity mismatch");
  claim.process_instance.reset();
  EXPECT_FALSE(windows::verify_window_record(claim, live));
}

TEST(WindowErrors, Texts) {
  EXPECT_EQ(windows::invalid_window_id("x").message(), "Invalid window id: 'x'");
  EXPECT_EQ(windows::window_not_found("w-3").message(), "Window 'w-3' not found");
  const auto ne = windows::not_exposed("w-3");
  EXPECT_EQ(ne.message(), "Window 'w-3' exists but is not exposed through accessibility");
  EXPECT_EQ((*ne.details())["kind"], "window_without_accessibility_element");
}

// The global inventory's timeout carries what the last retryable failure said, every key
// present (null when not said).
TEST(GlobalTimeout, CarriesTheLastFailure) {
  const auto none = windows::global_timeout(3, std::nullopt);
  EXPECT_EQ(none.code(), drovik_core::ErrorCode::timeout);
  EXPECT_EQ(none.message(),
            "Global application window inventory did not stabilize before deadline");
  EXPECT_EQ(none.suggestion(), "The target application may be busy or unresponsive");
  EXPECT_EQ(none.details()->dump(),
            R"({"kind":"global_window_inventory_unstable","attempts":3,"last_code":null,)"
            R"("last_kind":null,"skipped":null,"last_operation":null,"last_status":null,)"
            R"("last_failure_field":null,"last_failure_index":null,"last_failure_pid":null,)"
            R"("complete":false,"retryable":true})");
  EXPECT_EQ(none.retry(), drovik_core::RetryDisposition::safe);

  const auto bare = windows::global_timeout(
      1, drovik_core::AdapterError(drovik_core::ErrorCode::app_unresponsive, "busy"));
  EXPECT_EQ((*bare.details())["last_code"], "APP_UNRESPONSIVE");
  EXPECT_TRUE((*bare.details())["last_kind"].is_null());

  const auto detailed = windows::global_timeout(
      2,
      drovik_core::AdapterError(drovik_core::ErrorCode::app_unresponsive, "churn")
          .with_details(vok_core::json::Value{
              {"kind", "global_window_owner_churn"}, {"failure_index", 3}, {"status", "moved"}}));
  EXPECT_EQ((*detailed.details())["last_kind"], "global_window_owner_churn");
  EXPECT_EQ((*detailed.details())["last_failure_index"], 3);
  EXPECT_EQ((*detailed.details())["last_status"], "moved");
}

// Window records against the owners read around them: each names its owner's very run.
TEST(RecordGenerations, EachRecordNamesItsOwnersRun) {
  const std::string boot = *process::boot_id();
  const std::string run = "linux-proc-v1:" + boot + ":500";
  const std::string other = "linux-proc-v1:" + boot + ":900";
  auto a = record(1, "Main", {0, 0, 10, 10}, {0, 0, 10, 10});
  a.instance = run;
  auto b = record(2, "Second", {0, 0, 10, 10}, {0, 0, 10, 10});
  b.instance = run;
  const std::vector<drovik_core::AppInfo> owners = {{"app", std::nullopt, run, 100, 0}};
  EXPECT_TRUE(windows::validate_record_generations({a, b}, owners));

  const auto phase = [&](std::vector<x11::WindowRecord> records,
                         const std::vector<drovik_core::AppInfo>& with) {
    auto r = windows::validate_record_generations(records, with);
    if (r) return std::string("valid");
    EXPECT_EQ(r.error().message(), "Window owner identity changed during global inventory");
    EXPECT_EQ(r.error().retry(), drovik_core::RetryDisposition::safe);
    return (*r.error().details())["phase"].get<std::string>();
  };
  auto missing = b;
  missing.instance.reset();
  EXPECT_EQ(phase({a, missing}, owners), "process_instance_missing");
  auto conflict = b;
  conflict.instance = other;
  EXPECT_EQ(phase({a, conflict}, owners), "process_instance_conflict");
  auto stranger = b;
  stranger.pid = 101;
  EXPECT_EQ(phase({a, stranger}, owners), "owner_not_eligible");
  EXPECT_EQ(phase({a}, {{"app", std::nullopt, other, 100, 0}}), "process_generation_changed");
}

// The applications an inventory narrowed to a query covers, read before and after its windows:
// the same when the same runs match, whatever else about them or the other owners changed.
TEST(OwnerSelection, TheSameRunsMatchingTheQueryAreTheSameSelection) {
  using drovik_core::AppInfo;
  const std::vector<AppInfo> first = {{"Editor", "org.editor", "run-1", 100, 0},
                                      {"Mail", std::nullopt, "run-2", 200, 0},
                                      {"Editor", std::nullopt, std::nullopt, 300, 0}};
  struct Case {
    const char* what;
    std::vector<AppInfo> second;
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", first, true},
      {"a matching application renamed, still matching",
       {{"editor", "org.editor", "run-1", 100, 0}, first[1], first[2]},
       true},
      {"a matching application's bundle id changed",
       {{"Editor", "org.other", "run-1", 100, 0}, first[1], first[2]},
       true},
      {"in another order", {first[2], first[1], first[0]}, true},
      {"another application started",
       {first[0], first[1], first[2], {"Files", {}, "r", 400, 0}},
       true},
      {"another application quit", {first[0], first[2]}, true},
      {"a matching application quit", {first[1], first[2]}, false},
      {"a matching application started",
       {first[0], first[1], first[2], {"Editor", {}, "run-4", 400, 0}},
       false},
      {"a matching pid runs again",
       {{"Editor", "org.editor", "run-9", 100, 0}, first[1], first[2]},
       false},
      {"an instance appeared", {first[0], first[1], {"Editor", {}, "run-3", 300, 0}}, false},
      {"renamed out of the query",
       {{"Notes", "org.editor", "run-1", 100, 0}, first[1], first[2]},
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows::same_selection(first, c.second, "editor"), c.same) << c.what;
}

// A listed name keeps tab and line feed and loses every other control character.
TEST(ListedNames, ControlCharactersAreRemoved) {
  EXPECT_EQ(drovik_macos::process::clean_name("Mail\r"), "Mail");
  EXPECT_EQ(drovik_macos::process::clean_name("a\tb\nc"), "a\tb\nc");
  EXPECT_EQ(drovik_macos::process::clean_name(std::string("x\0y\x7f\x1b", 5)), "xy");
  EXPECT_EQ(drovik_macos::process::clean_name("caf\xc3\xa9\xc2\x85\xc2\x9f\xc2\xa0"),
            "caf\xc3\xa9\xc2\xa0");
}

}  // namespace windows_test
