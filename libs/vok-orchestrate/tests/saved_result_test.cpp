// The saved result of admitted work: its stored form read back whole (object and array), a
// missing key refused, the outcome it gives back with an empty working state; on the road, the
// turn of admitted work keeps its result until the task is settled with it, a task that has one
// is settled with it without its turn running again, and another result never replaces it; work
// settled from its retained result closes its model lane too.
#include "vok_orchestrate/record/saved_result.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "one_model_lanes.hpp"
#include "read_helpers.hpp"
#include "road_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/drive/task_turn.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_runtime/folder/snapshot.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::SavedResult;
using record::TaskState;

SavedResult saved_sample() {
  SavedResult s;
  s.conversation = "0b6c2d1e-5f7a-4c3b-9d8e-1a2b3c4d5e6f";
  s.index = 3;
  s.input = "write it";
  s.answer = "Written.";
  s.steps = 4;
  s.trivial = false;
  s.cancelled = false;
  s.interrupted = false;
  s.steered = {"also the date"};
  s.ran_out = true;
  s.metrics.tool_calls = 2;
  return s;
}

TEST(SavedResult, ReadsBackWholeAsAnObjectAndAsAnArray) {
  const SavedResult s = saved_sample();
  const vok_core::json::Value object = *vok_core::json::to_value(s);
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"conversation", "index", "input", "answer", "cited",
                                            "metrics", "steps", "trivial", "cancelled",
                                            "interrupted", "steered", "ran_out"}));
  EXPECT_EQ(*from_json<SavedResult>(vok_core::json::dump(object)), s);
  vok_core::json::Value array = vok_core::json::Value::array();
  for (const auto& [key, value] : object.items()) array.push_back(value);
  EXPECT_EQ(*from_json<SavedResult>(vok_core::json::dump(array)), s);

  vok_core::json::Value short_of = object;
  short_of.erase("ran_out");
  EXPECT_EQ(value_error<SavedResult>(vok_core::json::dump(short_of)), "missing field `ran_out`");
}

// Captured while its turn runs, a result names that turn: the number the conversation gave it
// as it began, which is the conversation's count of recorded turns.
TEST(SavedResult, CapturesTheNumberOfTheTurnThatRuns) {
  for (const std::uint32_t turns : {0u, 1u, 2u, 7u}) {
    SCOPED_TRACE(turns);
    vok_runtime::session::Session conversation;
    conversation.record.turn_count = turns;
    vok_runtime::harness::HarnessOutcome outcome;
    outcome.answer = "Written.";
    const SavedResult captured = SavedResult::capture(conversation, "write it", outcome);
    EXPECT_EQ(captured.conversation, conversation.record.id.str());
    EXPECT_EQ(captured.index, turns);
    EXPECT_EQ(captured.input, "write it");
    EXPECT_EQ(captured.answer, "Written.");
  }
}

TEST(SavedResult, GivesBackTheOutcomeWithAnEmptyWorkingState) {
  const SavedResult s = saved_sample();
  vok_runtime::harness::HarnessOutcome turned = s.outcome();
  EXPECT_EQ(turned.answer, "Written.");
  EXPECT_EQ(turned.steps, 4u);
  EXPECT_TRUE(turned.ran_out);
  EXPECT_EQ(turned.steered, s.steered);
  EXPECT_EQ(turned.metrics, s.metrics);
  EXPECT_EQ(turned.state, vok_core::research::ResearchState{});
}

constexpr const char* kSavedScript = R"([
  {"tool_calls": [{"name": "notes.read", "arguments": {}}]},
  {"content": "The notes say hello."}
])";

TEST(SavedResult, AdmittedWorkKeepsItsResultUntilItIsSettledWithIt) {
  Road road(kSavedScript);
  // Admitted work runs in the conversation its admission opened.
  auto receipt = admission::admit_work(*road.core, admission::WorkTarget::agent("writer"),
                                       spec::TaskSpec("look at the notes"), "manual", "r-1");
  ASSERT_TRUE(receipt && receipt->task) << (receipt ? "no task" : receipt.error().message());
  ASSERT_TRUE(general::execute_work(*road.core, receipt->id));
  const record::TaskRecord done = road.settled(*receipt->task);
  ASSERT_EQ(done.state, TaskState::Done) << done.error.value_or("");
  EXPECT_EQ(done.result, "The notes say hello.");
  // The turn is recorded once, after its result was kept.
  auto reopened = vok_runtime::session::open(*road.core->engine(), receipt->conversation);
  ASSERT_TRUE(reopened && *reopened);
  EXPECT_EQ((*reopened)->record.turn_count, 1u);
  // Settled done with its answer, the task's retained result is cleared.
  auto kept = record::saved_result(road.core->store(), *receipt->task);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(*kept);
}

TEST(SavedResult, ATaskWithASavedResultIsSettledWithItWithoutItsTurn) {
  Road road(kSavedScript);
  SavedResult s = saved_sample();
  auto stored =
      road.store->records().put(record::kSavedResultKind, "w2", "p", *vok_core::json::to_value(s));
  ASSERT_TRUE(stored) << stored.error().message();
  const record::TaskRecord done =
      road.settled(road.run("w2", [](record::TaskRecord& t) { t.submission = "s-2"; }));
  // Its conversation is gone, so the task fails with the retained answer, and no turn runs.
  EXPECT_EQ(done.state, TaskState::Failed);
  EXPECT_EQ(done.result, "Written.");
  EXPECT_EQ(done.error,
            "the answer is retained but its conversation could not be saved: the work "
            "conversation was deleted");
  EXPECT_EQ(done.attempts, 0u);
  EXPECT_EQ(road.model->calls(), 0);

  // One that cannot be read fails the task, again without a turn.
  ASSERT_TRUE(road.store->records().put(record::kSavedResultKind, "w3", "p",
                                        vok_core::json::Value{{"answer", 1}}));
  const record::TaskRecord broken =
      road.settled(road.run("w3", [](record::TaskRecord& t) { t.submission = "s-3"; }));
  EXPECT_EQ(broken.state, TaskState::Failed);
  ASSERT_TRUE(broken.error);
  EXPECT_TRUE(broken.error->starts_with("could not read the retained result: ")) << *broken.error;
  EXPECT_EQ(road.model->calls(), 0);
}

// Lanes of the one model that note each lane closed and whether the task's program run record
// was still stored when it closed.
class SavedResultLanes final : public Lanes {
 public:
  explicit SavedResultLanes(std::shared_ptr<vok_model::Provider> model)
      : model_(std::move(model)) {}
  Result<core::SharedModels> resolve(std::string_view, std::optional<std::string>,
                                     const vok_os::sync::CancelToken&) override {
    return lane_models(model_);
  }
  void close(std::string_view lane, const vok_os::sync::CancelToken&) override {
    const std::string task(lane.substr(lane.rfind('/') + 1));
    const bool left = store && store->records().get("orch_worker", task).value_or(std::nullopt);
    std::lock_guard held(mutex);
    closed.emplace_back(lane, left);
  }

  std::shared_ptr<vok_store::Store> store;
  std::mutex mutex;
  using Closed = std::pair<std::string, bool>;  // the lane, its task's run record left
  std::vector<Closed> closed;

 private:
  std::shared_ptr<vok_model::Provider> model_;
};

// Work whose retained result is restored, or cannot be read, closes its lane all the same, once
// what a program's run left for the task is gone.
TEST(SavedResult, WorkSettledFromItsRetainedResultClosesItsLaneAfterTheLeftovers) {
  for (const bool readable : {true, false}) {
    std::shared_ptr<SavedResultLanes> lanes;
    Road road(kSavedScript, false, 8, [&](std::shared_ptr<RoadModel> model) {
      lanes = std::make_shared<SavedResultLanes>(std::move(model));
      return lanes;
    });
    lanes->store = road.store;
    auto receipt = admission::admit_work(*road.core, admission::WorkTarget::agent("writer"),
                                         spec::TaskSpec("look at the notes"), "manual", "r-1");
    ASSERT_TRUE(receipt && receipt->task) << (receipt ? "no task" : receipt.error().message());
    const std::string& task = *receipt->task;
    const vok_core::json::Value kept =
        readable ? *vok_core::json::to_value(saved_sample()) : vok_core::json::Value{{"answer", 1}};
    ASSERT_TRUE(road.store->records().put(record::kSavedResultKind, task, "p", kept));
    ASSERT_TRUE(road.store->records().put("orch_worker", task, "p", vok_core::json::Value{}));
    // The run's work folder with a readable snapshot: its leftovers go with the recording.
    const std::filesystem::path folder = road.dir.path() / "work" / task;
    std::filesystem::create_directories(folder / "empty");
    ASSERT_TRUE(vok_runtime::folder::Before::take(folder / "empty", folder / "before")
                    .save(folder / "before.json"));
    ASSERT_TRUE(general::execute_work(*road.core, receipt->id));
    (void)road.settled(task);
    EXPECT_EQ(road.model->calls(), 0) << readable;
    std::lock_guard held(lanes->mutex);
    const std::string lane = fmt::format("p/work/{}/{}", receipt->work, task);
    const auto closed = std::ranges::find(lanes->closed, lane, &SavedResultLanes::Closed::first);
    ASSERT_NE(closed, lanes->closed.end()) << readable;
    EXPECT_FALSE(closed->second) << "closed before the leftovers went";
    EXPECT_FALSE(std::filesystem::exists(folder)) << readable;
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
