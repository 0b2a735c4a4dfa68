// What the task runner writes to the log when a step around the driver cannot be done, and
// that the task is settled all the same: the work lane of a task whose submission is gone, and
// a work item that cannot follow the task's end.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "vok_os/log.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskState;
using vok_os::log::Level;

// The first event logged with `message`, or none.
std::optional<vok_os::log::Event> logged(const vok_os::log::Capture& log,
                                         std::string_view message) {
  const auto events = log.events();
  const auto it = std::ranges::find(events, message, &vok_os::log::Event::message);
  if (it == events.end()) return std::nullopt;
  return *it;
}

std::string field(const vok_os::log::Event& e, std::string_view name) {
  for (const auto& [key, value] : e.fields)
    if (key == name) return value;
  return "";
}

TEST(RunnerLogs, AWorkLaneWhoseSubmissionIsGoneIsAnErrorAndTheTaskIsSettled) {
  Road road(R"([{"content": "Answered."}])");
  const vok_os::log::Capture log;
  const std::string id = road.run("w-1", [](record::TaskRecord& t) { t.submission = "s-gone"; });
  const record::TaskRecord done = road.settled(id);
  EXPECT_EQ(done.state, TaskState::Failed);
  const auto event = logged(log, "could not find the model lane to close");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, Level::error);
  EXPECT_EQ(field(*event, "task"), id);
  EXPECT_EQ(field(*event, "error"), "the work submission is missing");
}

TEST(RunnerLogs, AWorkItemThatCannotFollowTheEndIsAnErrorAndTheTaskIsSettled) {
  Road road(R"([{"content": "Answered."}])");
  // The item the task works on is stored in a form no reader takes.
  ASSERT_TRUE(road.store->records().put(board::kWorkKind, "w-bad", "p",
                                        vok_core::json::Value{{"title", 1}}));
  const vok_os::log::Capture log;
  const std::string id = road.run("t-1", [](record::TaskRecord& t) { t.item = "w-bad"; });
  const record::TaskRecord done = road.settled(id);
  EXPECT_EQ(done.state, TaskState::Done);
  const auto event = logged(log, "could not update its work item");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, Level::error);
  EXPECT_EQ(field(*event, "task"), id);
  EXPECT_FALSE(field(*event, "error").empty());
}

}  // namespace
}  // namespace vok_orchestrate::testing
