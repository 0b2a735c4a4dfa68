// What becomes of a task whose turn cannot be recorded: the start, the failure, the stopped
// turn or the kept result of admitted work refused by the store. An ordinary task's outcome
// stands (the recording is only logged); admitted work, whose records are its result, fails
// with what could not be kept (a stopped one is settled as its stop says, whatever of it was
// kept).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskState;

constexpr const char* kAnswer = R"([{"content": "Answered."}])";

// The store refuses every turn a conversation records from now on; with `starts`, also the
// start of a turn (its placeholder, which names its process).
void refuse_turns(Road& road, bool starts) {
  const std::string when = starts ? "" : "WHEN json_extract(NEW.json, '$.pid') IS NULL ";
  ASSERT_EQ(vok_test::run_sql(road.dir.path() / "meta.db",
                              "CREATE TRIGGER refuse_turn BEFORE INSERT ON session_turns " + when +
                                  "BEGIN SELECT RAISE(ABORT, 'turns refused'); END;"),
            "");
}

// The store refuses the results admitted work keeps.
void refuse_results(Road& road) {
  ASSERT_EQ(vok_test::run_sql(road.dir.path() / "meta.db",
                              "CREATE TRIGGER refuse_result BEFORE INSERT ON records "
                              "WHEN NEW.kind = 'orch_work_result' "
                              "BEGIN SELECT RAISE(ABORT, 'results refused'); END;"),
            "");
}

// Admitted work of "writer", started; its task.
std::string admitted_work(Road& road) {
  auto receipt = admission::admit_work(*road.core, admission::WorkTarget::agent("writer"),
                                       spec::TaskSpec("look at the notes"), "manual", "r-1");
  EXPECT_TRUE(receipt && receipt->task) << (receipt ? "no task" : receipt.error().message());
  if (!receipt || !receipt->task) return "";
  EXPECT_TRUE(general::execute_work(*road.core, receipt->id));
  return *receipt->task;
}

// One attempt only, so that the outcome of the first turn is the task's.
void one_attempt(record::TaskRecord& t) {
  t.max_attempts = 1;
}

TEST(TurnRecording, AnOrdinaryTasksOutcomeStandsWhatEverOfItsTurnCannotBeRecorded) {
  struct Case {
    const char* name;
    bool starts;   // the start is refused too
    int failures;  // the model fails this many calls first
    bool stopped;  // the task is cancelled while its turn runs
    TaskState state;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {"the start", true, 0, false, TaskState::Done, "Answered."},
      {"the failed turn", false, 1, false, TaskState::Failed, std::nullopt},
      {"the stopped turn", false, 0, true, TaskState::Cancelled, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(kAnswer);
    refuse_turns(road, c.starts);
    road.model->fail_first(c.failures);
    if (c.stopped) road.model->hold();
    const std::string id = road.run("t-1", one_attempt);
    if (c.stopped) {
      road.model->wait_calls(1);
      ASSERT_TRUE(core::Control{*road.core}.cancel(id));
    }
    const record::TaskRecord done = road.settled(id);
    EXPECT_EQ(done.state, c.state) << done.error.value_or("no error");
    EXPECT_EQ(done.result, c.result);
    // A failed turn fails with the model's error, not the store's.
    if (c.failures > 0) {
      ASSERT_TRUE(done.error);
      EXPECT_NE(done.error->find("the model is away"), std::string::npos) << *done.error;
      EXPECT_EQ(done.error->find("refused"), std::string::npos) << *done.error;
    }
  }
}

TEST(TurnRecording, AdmittedWorkFailsWithWhatOfItsTurnCouldNotBeKept) {
  struct Case {
    const char* name;
    std::function<void(Road&)> refuse;
    int failures;
    std::string error;  // what the task's error says
  };
  const std::vector<Case> cases = {
      {"the start", [](Road& r) { refuse_turns(r, true); }, 0, "could not record the turn start: "},
      {"the failed turn", [](Road& r) { refuse_turns(r, false); }, 1,
       "; the failed turn could not be saved: "},
      {"the answer", refuse_results, 0,
       "the answer is retained but its conversation could not be saved: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(kAnswer);
    c.refuse(road);
    road.model->fail_first(c.failures);
    const std::string task = admitted_work(road);
    ASSERT_FALSE(task.empty());
    const record::TaskRecord done = road.settled(task);
    EXPECT_EQ(done.state, TaskState::Failed);
    ASSERT_TRUE(done.error);
    EXPECT_NE(done.error->find(c.error), std::string::npos) << *done.error;
    EXPECT_EQ(done.attempts, 1u) << "failed at once, not retried";
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
