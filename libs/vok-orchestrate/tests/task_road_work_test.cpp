// Admitted work and pictures on a task's road, through the real runner on the scripted model:
// admitted work runs in a lane of its own with the agent spec frozen at its admission, and is
// refused when its agent, its submission or its admitted model is gone; a task's pictures reach
// the model, and a picture changed since it was sent fails the task before the model is asked.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskState;

constexpr const char* kWorkReadThenAnswer = R"([
  {"tool_calls": [{"name": "notes.read", "arguments": {}}]},
  {"content": "The notes say hello."}
])";

// The one-model resolver, noting the lanes it resolves and closes; `other` makes it answer
// another model for the lanes of admitted work.
class WorkLanes final : public Lanes {
 public:
  explicit WorkLanes(std::shared_ptr<vok_model::Provider> model)
      : Lanes(4), inner_(std::move(model)) {}
  Result<core::SharedModels> resolve(std::string_view lane, std::optional<std::string> spec,
                                     const vok_os::sync::CancelToken& cancel) override {
    std::lock_guard held(mutex_);
    resolved_.emplace_back(lane);
    auto models = inner_.resolve(lane, std::move(spec), cancel);
    if (models && other_ && lane.find("/work/") != std::string_view::npos &&
        lane.find("/t-") != std::string_view::npos) {
      core::AgentModels changed = **models;
      changed.model = "another-model";
      return std::make_shared<const core::AgentModels>(std::move(changed));
    }
    return models;
  }
  void close(std::string_view lane, const vok_os::sync::CancelToken&) override {
    std::lock_guard held(mutex_);
    closed_.emplace_back(lane);
  }

  void answer_another_model() { other_ = true; }
  std::vector<std::string> resolved() const {
    std::lock_guard held(mutex_);
    return resolved_;
  }
  std::vector<std::string> closed() const {
    std::lock_guard held(mutex_);
    return closed_;
  }

 private:
  OneModelLanes inner_;
  std::atomic<bool> other_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> resolved_;
  std::vector<std::string> closed_;
};

struct WorkRoad {
  std::shared_ptr<WorkLanes> lanes;
  Road road;

  WorkRoad()
      : road(kWorkReadThenAnswer, /*gated=*/false, /*capacity=*/8,
             [this](std::shared_ptr<RoadModel> model) {
               lanes = std::make_shared<WorkLanes>(std::move(model));
               return lanes;
             }) {}

  // Work admitted for "writer": its receipt, with the task it queued.
  admission::WorkReceipt admit(const std::string& request) {
    auto receipt = admission::admit_work(*road.core, admission::WorkTarget::agent("writer"),
                                         spec::TaskSpec("look at the notes"), "manual", request);
    EXPECT_TRUE(receipt) << receipt.error().message();
    EXPECT_TRUE(receipt && receipt->task);
    return receipt ? *receipt : admission::WorkReceipt{};
  }
};

TEST(TaskRoadWork, AdmittedWorkRunsInItsOwnLaneWithTheAgentAsAdmitted) {
  WorkRoad w;
  const admission::WorkReceipt receipt = w.admit("r-1");
  const std::string task = *receipt.task;
  // Changed since the admission, the agent's current spec would stop the turn.
  ASSERT_TRUE(w.road.core->agents().update_agent(
      "writer", [](record::AgentRecord& a) { a.spec.profile_name = "since-removed"; }));

  auto started = general::execute_work(*w.road.core, receipt.id);
  ASSERT_TRUE(started) << started.error().message();
  const record::TaskRecord done = w.road.settled(task);
  EXPECT_EQ(done.state, TaskState::Done) << done.error.value_or("");
  EXPECT_EQ(done.result, "The notes say hello.");
  EXPECT_EQ(done.model, "mock-script");
  EXPECT_EQ(w.road.notes->calls(), std::vector<std::string>{"notes.read"});

  // Its lane is the work's, and the runner closed it once the driver was done.
  const std::string lane = "p/work/" + receipt.work + "/" + task;
  const auto resolved = w.lanes->resolved();
  EXPECT_NE(std::ranges::find(resolved, lane), resolved.end());
  const auto closed = w.lanes->closed();
  EXPECT_NE(std::ranges::find(closed, lane), closed.end());
  // Its calls are the work's.
  auto calls = vok_runtime::engine::work_calls(*w.road.core->engine(), *done.execution_scope, task);
  ASSERT_TRUE(calls) << calls.error().message();
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->front().action, "notes.read");
}

TEST(TaskRoadWork, AdmittedWorkWhoseAgentSubmissionOrModelIsGoneFailsWithoutATurn) {
  struct Case {
    const char* error;
    std::function<void(WorkRoad&, const admission::WorkReceipt&)> change;
  };
  const std::vector<Case> cases = {
      {"the selected agent is unavailable",
       [](WorkRoad& w, const admission::WorkReceipt&) {
         auto stored = w.road.core->agents().agent("writer");
         ASSERT_TRUE(stored);
         stored->state = record::AgentState::Suspended;
         ASSERT_TRUE(record::save_agent(*w.road.store, *stored));
       }},
      {"the selected agent is missing",
       [](WorkRoad& w, const admission::WorkReceipt&) {
         ASSERT_TRUE(w.road.store->records().remove(record::kAgentKind,
                                                    record::AgentRecord::record_id("p", "writer")));
       }},
      {"the work submission is missing",
       [](WorkRoad& w, const admission::WorkReceipt& r) {
         ASSERT_TRUE(w.road.store->records().remove(admission::kSubmissionKind, r.id));
       }},
      {"the admitted model selection is unavailable",
       [](WorkRoad& w, const admission::WorkReceipt&) { w.lanes->answer_another_model(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WorkRoad w;
    const admission::WorkReceipt receipt = w.admit("r-1");
    c.change(w, receipt);
    ASSERT_TRUE(w.road.core->runs().start(*receipt.task));
    const record::TaskRecord done = w.road.settled(*receipt.task);
    EXPECT_EQ(done.state, TaskState::Failed);
    EXPECT_EQ(done.error, c.error);
    EXPECT_EQ(done.attempts, 0u);
    EXPECT_EQ(w.road.model->calls(), 0);
  }
}

// The person's side of a work turn is its objective, and its context after a blank line unless
// the context is only white space (any of Unicode's, not only ASCII's).
TEST(TaskRoadWork, AWorkTurnRecordsItsObjectiveAndAContextThatIsNotBlank) {
  struct Case {
    const char* context;
    const char* input;
  };
  const std::vector<Case> cases = {
      {"", "look at the notes"},
      {" \t\r\n", "look at the notes"},
      {"\f\v", "look at the notes"},
      {"\u00a0\u3000\u2028", "look at the notes"},
      {" the notes of May ", "look at the notes\n\n the notes of May "},
      {"\u00a0x", "look at the notes\n\n\u00a0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    WorkRoad w;
    auto receipt = admission::admit_work(
        *w.road.core, admission::WorkTarget::agent("writer"),
        spec::TaskSpec("look at the notes").with_context(c.context), "manual", "r-1");
    ASSERT_TRUE(receipt && receipt->task) << (receipt ? "" : receipt.error().message());
    ASSERT_TRUE(general::execute_work(*w.road.core, receipt->id));
    const record::TaskRecord done = w.road.settled(*receipt->task);
    ASSERT_EQ(done.state, TaskState::Done) << done.error.value_or("");
    ASSERT_TRUE(done.conversation);
    auto turns = w.road.store->sessions().list_turn_texts(*done.conversation, 1);
    ASSERT_TRUE(turns && turns->size() == 1u);
    EXPECT_EQ(turns->front().input, c.input);
  }
}

const std::string kRoadPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";

TEST(TaskRoadWork, ATasksPicturesReachTheModelOnlyUnchanged) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    Road road(kWorkReadThenAnswer);
    const auto agent = road.core->agents().agent("writer");
    ASSERT_TRUE(agent);
    auto folder = vok_runtime::workspace::workspace_dir(*road.store, agent->scope);
    ASSERT_TRUE(folder) << folder.error().message();
    std::ofstream(*folder / "a.png", std::ios::binary) << kRoadPng;
    auto images = record::admit_images(*folder, {"a.png"});
    ASSERT_TRUE(images) << images.error().message();
    if (changed) {  // the same size, other bytes
      std::string other = kRoadPng;
      other.back() = 'X';
      std::ofstream(*folder / "a.png", std::ios::binary | std::ios::trunc) << other;
    }
    const record::TaskRecord done =
        road.settled(road.run("t1", [&](record::TaskRecord& t) { t.images = *images; }));
    if (changed) {
      EXPECT_EQ(done.state, TaskState::Failed);
      EXPECT_EQ(done.error, "The picture a.png changed or was removed after it was sent.");
      EXPECT_EQ(road.model->calls(), 0);
    } else {
      EXPECT_EQ(done.state, TaskState::Done) << done.error.value_or("");
      EXPECT_EQ(road.model->pictures(), 1u);
    }
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
