// An action request whose caller went away: its fence cancels the request and drains what it
// began, and a drain that fails is reported as an error.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "vok_host/state.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_tools/commit_fence.hpp"

namespace vok_host {
namespace {

using vok_os::log::Level;

// The drain runs on a thread of its own: the events seen once `want` of them are there, or by
// the deadline.
std::vector<vok_os::log::Event> drain_events(const vok_os::log::Capture& capture,
                                             std::size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<vok_os::log::Event> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen.clear();
    for (auto& e : capture.events())
      if (e.message == "Could not drain an interrupted action request") seen.push_back(e);
    if (seen.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return seen;
}

TEST(ActionRequestFence, ADroppedRequestWhoseDrainFailsIsReportedOnceAsAnError) {
  vok_os::log::Capture capture;
  vok_runtime::cancel::CancelToken token;
  auto lifecycle = std::make_shared<vok_tools::TurnLifecycle>();
  lifecycle->identity = "write";
  lifecycle->start = [] { return vok_tools::Status{}; };
  lifecycle->cancelled = [] {
    return vok_tools::Status(
        std::unexpected(vok_tools::AdapterError::bad_input("write", "disk gone")));
  };
  lifecycle->finished = [] { return vok_tools::Status{}; };
  ASSERT_TRUE(token.register_lifecycle(lifecycle));
  { ActionRequestFence fence(token); }
  EXPECT_TRUE(token.is_cancelled());
  const auto seen = drain_events(capture, 1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].level, Level::error);
  EXPECT_EQ(seen[0].target, "vok_host");
  ASSERT_EQ(seen[0].fields.size(), 1U);
  EXPECT_EQ(seen[0].fields[0].first, "error");
  EXPECT_NE(seen[0].fields[0].second.find("disk gone"), std::string::npos);
}

TEST(ActionRequestFence, ADisarmedFenceCancelsNothing) {
  vok_runtime::cancel::CancelToken token;
  {
    ActionRequestFence fence(token);
    fence.disarm();
  }
  EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
}  // namespace vok_host
