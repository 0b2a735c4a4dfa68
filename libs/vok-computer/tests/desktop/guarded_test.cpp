// The guarded platform on a real desktop: once the job's caller stops waiting (its live flag
// cleared), every operation that would change the desktop answers the refusal without
// reaching the platform, while reads, pictures and hit tests still answer; a few operations
// have fixed answers.
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "desktop/guarded.hpp"

namespace {

using namespace vok_computer;
namespace dc = drovik_core;

void expect_refused(const dc::AdapterError& e) {
  EXPECT_EQ(e.code(), dc::ErrorCode::policy_denied);
  EXPECT_EQ(e.message(), "Computer authorization expired before native dispatch");
  EXPECT_EQ(e.delivery(), dc::DeliveryDisposition::not_delivered);
}

TEST(Guarded, ALostAuthorityRefusesEveryChangeButNotTheReads) {
  auto& platform = drovik_test::Desktop::get().platform();
  desktop::Authority authority{OperationPermit{std::make_shared<std::atomic<std::uint64_t>>(0),
                                               std::make_shared<std::atomic<bool>>(true), 0},
                               std::make_shared<std::atomic<bool>>(true), std::nullopt};
  desktop::guard::Guarded guards(platform, authority);
  const dc::Platform& guarded = guards.platform();
  const auto d = drovik_test::deadline_ms(5000);
  ASSERT_TRUE(guarded.inventory.list_windows({}, d));  // answered while the authority holds

  authority.live->store(false);
  dc::MouseEvent move;
  move.kind.type = dc::MouseEventKind::Type::move;
  move.point = {5, 5};
  auto moved = guarded.input.mouse_event(move, d);
  ASSERT_FALSE(moved);
  expect_refused(moved.error());
  dc::KeyCombo key;
  key.key = "a";
  auto pressed = guarded.input.key_event(key, true);
  ASSERT_FALSE(pressed);
  expect_refused(pressed.error());
  auto launched = guarded.processes.launch_app("gtk3-widget-factory", dc::LaunchOptions{}, d);
  ASSERT_FALSE(launched);
  expect_refused(launched.error());
  auto cleared = guarded.input.clear_clipboard(d);
  ASSERT_FALSE(cleared);
  expect_refused(cleared.error());
  auto closed = guarded.processes.close_app(
      {"drovik_test_app", std::nullopt, std::string("t"), 1, 0}, false, d);
  ASSERT_FALSE(closed);
  expect_refused(closed.error());

  // Reads and pictures still answer.
  EXPECT_TRUE(guarded.inventory.list_windows({}, d));
  EXPECT_TRUE(guarded.capture.screenshot(dc::ScreenshotTarget{}, d));
  EXPECT_TRUE(guarded.input.keyboard_needs_window_activation());
  auto shell = guarded.inventory.resolve_shell_surface(dc::SnapshotSurface::dock, d);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().code(), dc::ErrorCode::platform_not_supported);
}

}  // namespace
