// The entry checks of launches, window operations and scrolls, from tables of cases, and the
// composed operations that ask them before the platform is (the fake desktop records every
// call it is asked).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drovik_core/adapter/checks.hpp"
#include "drovik_core/perform/post_action.hpp"
#include "fake_desktop.hpp"
#include "manual_clock.hpp"
#include "vok_core/json/value.hpp"

namespace checks_test {

using namespace drovik_core;
using namespace drovik_fake;

TEST(LaunchIdentifier, BundleFormAndNameForm) {
  struct Case {
    std::string_view identifier;
    bool bundle;
  };
  for (const Case& c :
       {Case{"Safari", false}, Case{"Safari.app", false}, Case{"com.apple.Safari", true},
        Case{"org.gnome.Calculator", true}, Case{"my app.v2", false}, Case{".app", false},
        Case{"a.app.x", true}, Case{"x.APP", true}})
    EXPECT_EQ(checks::looks_like_bundle_id(c.identifier), c.bundle) << c.identifier;
}

TEST(LaunchIdentifier, RefusedBeforeAnythingIsListed) {
  struct Case {
    std::string identifier;
    bool ok;
  };
  const Case cases[] = {
      {"gtk3-widget-factory", true},
      {"Text Editor", true},
      {"Caf\u00e9", true},
      {"com.example.Editor_2-beta", true},
      {"my app.v2!", true},  // a name (it holds a space), so any printable text
      {"", false},
      {"com.example..Editor", false},
      {"..", false},
      {"/usr/bin/xterm", false},
      {"bin/xterm", false},
      {"com.example.Editor!", false},
      {"com.example.\u00c9diteur", false},
      {"Text\tEditor", false},
      {std::string("Nul\0l", 5), false},
      {"Del\x7f", false},
      {"Next\u0085Line", false},
      {"Ill\xc3", false},
      {"Last\u00a0Space", true},
  };
  for (const Case& c : cases) {
    auto r = checks::launch_identifier(c.identifier);
    EXPECT_EQ(r.has_value(), c.ok) << c.identifier;
    if (r || c.ok) continue;
    EXPECT_EQ(r.error().code(), ErrorCode::invalid_args);
    EXPECT_EQ(r.error().message(),
              "Invalid app identifier: use a bare app name or bundle identifier");
    EXPECT_EQ(r.error().suggestion(),
              "Use an app name like 'Safari' or bundle ID like 'com.apple.Safari'.");
    EXPECT_EQ((*r.error().details())["app_name"], c.identifier);
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
  }
}

LaunchOptions with(std::size_t arguments, std::size_t environment, std::size_t bytes_each = 1) {
  LaunchOptions o;
  for (std::size_t i = 0; i < arguments; ++i) o.arguments.push_back(std::string(bytes_each, 'a'));
  for (std::size_t i = 0; i < environment; ++i)
    o.environment.emplace("K" + std::to_string(i), std::string(bytes_each, 'v'));
  return o;
}

TEST(LaunchLimits, CountsAndBytesAtTheirLimits) {
  constexpr std::string_view kCount =
      "Launch argument or environment entry count exceeds the supported limit";
  constexpr std::string_view kBytes = "Launch argument and environment data exceeds one MiB";
  struct Case {
    std::string what;
    LaunchOptions options;
    std::string_view refusal;  // empty: accepted
  };
  LaunchOptions one_mib;
  one_mib.arguments = {std::string(1'048'576 - 3, 'a')};
  one_mib.environment = {{"K", "vv"}};  // key and value bytes count too
  LaunchOptions over = one_mib;
  over.environment["K"] = "vvv";
  const Case cases[] = {
      {"nothing", LaunchOptions{}, ""},
      {"256 arguments and 256 entries", with(256, 256), ""},
      {"257 arguments", with(257, 0), kCount},
      {"257 entries", with(0, 257), kCount},
      {"exactly one MiB", one_mib, ""},
      {"one byte more", over, kBytes},
  };
  for (const Case& c : cases) {
    auto r = checks::launch_limits(c.options);
    EXPECT_EQ(r.has_value(), c.refusal.empty()) << c.what;
    if (r) continue;
    EXPECT_EQ(r.error().message(), c.refusal) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::invalid_args);
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
  }
}

TEST(LaunchBudget, TheTimeoutCapsTheDeadlineAndASpentBudgetNamesTheApp) {
  ManualClock clock;
  const Deadline caller = *Deadline::detached_after(10'000);
  LaunchOptions o;
  o.timeout_ms = 2000;
  auto capped = checks::launch_budget("Editor", o, caller);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->remaining(), std::chrono::milliseconds(2000));
  o.timeout_ms = 0;  // the caller's deadline unchanged
  EXPECT_EQ(checks::launch_budget("Editor", o, caller)->remaining(),
            std::chrono::milliseconds(10'000));
  o.timeout_ms = std::numeric_limits<std::uint64_t>::max();  // never later than the caller's
  EXPECT_EQ(checks::launch_budget("Editor", o, caller)->remaining(),
            std::chrono::milliseconds(10'000));
  clock.advance(std::chrono::milliseconds(10'000));
  auto spent = checks::launch_budget("Editor", o, caller);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().code(), ErrorCode::timeout);
  EXPECT_EQ(spent.error().details()->dump(), R"({"app_name":"Editor"})");
  EXPECT_EQ(spent.error().delivery(), DeliveryDisposition::not_delivered);
}

TEST(WindowOpCheck, PositionsAndSizesInRange) {
  constexpr std::string_view kPosition =
      "Window coordinates must be finite and within -1000000..=1000000";
  constexpr std::string_view kSize =
      "Window width and height must be finite, positive, and at most 1000000";
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    WindowOp op;
    std::string_view refusal;
  };
  const Case cases[] = {
      {{WindowOp::Move{1'000'000, -1'000'000}}, ""},
      {{WindowOp::Move{0, 0}}, ""},
      {{WindowOp::Move{1'000'000.5, 0}}, kPosition},
      {{WindowOp::Move{0, -1'000'000.5}}, kPosition},
      {{WindowOp::Move{nan, 0}}, kPosition},
      {{WindowOp::Move{0, inf}}, kPosition},
      {{WindowOp::Resize{1'000'000, 1}}, ""},
      {{WindowOp::Resize{0.5, 0.5}}, ""},
      {{WindowOp::Resize{0, 10}}, kSize},
      {{WindowOp::Resize{10, -1}}, kSize},
      {{WindowOp::Resize{1'000'000.5, 10}}, kSize},
      {{WindowOp::Resize{nan, 10}}, kSize},
      {{WindowOp::Resize{10, inf}}, kSize},
      {{WindowOp::Minimize{}}, ""},
      {{WindowOp::Maximize{}}, ""},
      {{WindowOp::Restore{}}, ""},
  };
  for (const Case& c : cases) {
    auto r = checks::window_op(c.op);
    EXPECT_EQ(r.has_value(), c.refusal.empty()) << c.op.action_name();
    if (r) continue;
    EXPECT_EQ(r.error().message(), c.refusal);
    EXPECT_EQ(r.error().code(), ErrorCode::invalid_args);
    EXPECT_EQ(r.error().details(), nullptr);
    EXPECT_EQ(r.error().retry(), RetryDisposition::unknown);
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::unknown);
  }
}

TEST(ScrollCheck, OneToAThousandWholeSteps) {
  for (const double ok : {1.0, 2.0, 1000.0}) EXPECT_EQ(*checks::scroll_amount(ok), ok);
  for (const double bad :
       {0.0, -1.0, 1000.5, 1001.0, 2.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = checks::scroll_amount(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Scroll amount must be between 1 and 1000");
    EXPECT_EQ(r.error().code(), ErrorCode::invalid_args);
  }
}

TEST(ScrollCheck, APartialScrollSaysHowFarItGot) {
  const AdapterError plain = checks::partial_scroll_error("AXIncrement", 2, 5, nullptr);
  EXPECT_EQ(plain.message(), "AXIncrement stopped after 2 of 5 requested scroll steps");
  EXPECT_EQ(plain.code(), ErrorCode::action_failed);
  EXPECT_EQ(plain.details()->dump(),
            R"({"action_may_have_completed":true,"completed_steps":2,"requested_steps":5})");
  EXPECT_EQ(plain.suggestion(),
            "Inspect the current scroll position before deciding whether to retry.");
  EXPECT_EQ(plain.delivery(), DeliveryDisposition::delivered_unverified);
  EXPECT_EQ(plain.retry(), RetryDisposition::unknown);

  const AdapterError source = AdapterError(ErrorCode::timeout, "Operation exceeded its deadline")
                                  .with_suggestion("dropped")
                                  .with_details(json::Value{{"retryable", true}});
  const AdapterError timed = checks::partial_scroll_error("XTestWheel", 2, 5, &source);
  EXPECT_EQ(timed.message(), "XTestWheel stopped after 2 of 5 requested scroll steps");
  EXPECT_EQ(timed.code(), ErrorCode::timeout);
  EXPECT_EQ(timed.details()->dump(),
            R"({"action_may_have_completed":true,"completed_steps":2,"requested_steps":5,)"
            R"("source_code":"TIMEOUT","source_message":"Operation exceeded its deadline"})");
  EXPECT_EQ(timed.suggestion(),
            "Inspect the current scroll position before deciding whether to retry.");
  EXPECT_EQ(timed.retry(), RetryDisposition::unknown);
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

TEST(ComposedChecks, RefusedRequestsNeverReachThePlatform) {
  Desk desk;
  const auto deadline = *Deadline::detached_after(1000);
  LaunchOptions many = with(300, 0);
  EXPECT_EQ(desk.d.launch_app("/bin/sh", {}, deadline).error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(desk.d.launch_app("Editor", many, deadline).error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(desk.d.count("launch_app"), 0u);
  (void)desk.d.launch_app("Editor", {}, deadline);
  ASSERT_EQ(desk.d.count("launch_app"), 1u);
  // The platform launches under the options' budget.
  LaunchOptions quick;
  quick.timeout_ms = 300;
  desk.d.clear_calls();
  (void)desk.d.launch_app("Editor", quick, deadline);
  ASSERT_EQ(desk.d.calls().size(), 1u);
  ASSERT_TRUE(desk.d.calls()[0].expires);
  EXPECT_LT(*desk.d.calls()[0].expires, deadline.expires());

  const WindowInfo w = desk.window();
  desk.d.clear_calls();
  auto moved = desk.d.window_op(w, {WindowOp::Move{std::nan(""), 0}}, deadline);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "Window coordinates must be finite and within -1000000..=1000000");
  EXPECT_EQ(desk.d.window_op(w, {WindowOp::Resize{0, 10}}, deadline).error().code(),
            ErrorCode::invalid_args);
  EXPECT_EQ(desk.d.count("window_op"), 0u);
  (void)desk.d.window_op(w, {WindowOp::Move{10, 10}}, deadline);
  EXPECT_EQ(desk.d.count("window_op"), 1u);

  const int list = desk.d.add(desk.d.window_root(desk.w), el("list", "Rows"));
  for (const double amount : {0.0, 1001.0}) {
    ActionRequest scroll;
    scroll.action = Action::of(ActionKind::scroll);
    scroll.action.scroll = ScrollAmount{ScrollDirection::down, amount};
    auto r = post_action::execute_verified_action(desk.d, *desk.d.handle(list), scroll, deadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Scroll amount must be between 1 and 1000");
  }
  EXPECT_EQ(desk.d.count("execute_action"), 0u);
}

}  // namespace checks_test
