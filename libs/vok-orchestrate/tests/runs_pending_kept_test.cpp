// Which changes awaiting approval the engine's start-up recovery leaves to a run: those of a
// step turn of a run that can still go on, and those of an unfinished task of such a run;
// nothing else, and a record that cannot be judged stays pending.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/runs/pending_kept.hpp"
#include "vok_runtime/engine/engine.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_store::records::RecordTransaction;

TEST(PendingKept, OnlyTheChangesOfARunThatCanStillGoOnAreLeftToIt) {
  Automated a;
  automation::Draft d = result_draft();
  d.steps.insert(
      d.steps.begin(),
      automation::Step{
          .id = "think", .name = "Think", .action = automation::action::Agent{.prompt = "think"}});
  a.save(d);
  const RunRecord open = a.admitted("r-open");
  RunRecord interrupted = a.admitted("r-interrupted");
  RunRecord cancelled = a.admitted("r-cancelled");
  interrupted.phase = RunPhase::interrupted;
  cancelled.phase = RunPhase::cancelled;
  ASSERT_TRUE(a.in_tx([&](RecordTransaction& tx) -> Status {
    for (RunRecord* r : {&interrupted, &cancelled}) VOK_TRY(automation::save_run(tx, *r, kStart));
    // A run whose record this program cannot read.
    VOK_TRY(tx.put_record(automation::kRunKind, "ar-unread", vok_core::json::Value::array()));
    return {};
  }));
  const auto task = [&](const std::string& id, std::optional<std::string> run,
                        record::TaskState state) {
    record::TaskRecord t = core_task(id);
    t.run = std::move(run);
    t.state = state;
    a.folder.save(t);
  };
  task("t-step", open.id, record::TaskState::Running);
  task("t-done", open.id, record::TaskState::Done);
  task("t-of-ended", cancelled.id, record::TaskState::Waiting);
  task("t-plain", std::nullopt, record::TaskState::Running);

  struct Case {
    std::optional<std::string> work;
    bool kept;
  };
  const std::vector<Case> cases = {
      {open.id + "/think", true},
      {interrupted.id + "/think", true},  // taken up again once it is executed
      {cancelled.id + "/think", false},
      {open.id + "/elsewhere", false},  // no such step
      {"ar-gone/think", false},
      {"ar-unread/think", true},  // cannot be judged: failing it could not be undone
      {"t-step", true},
      {"t-done", false},
      {"t-of-ended", false},
      {"t-plain", false},  // a task of no run: its person answers in the chat
      {"t-gone", false},
      {std::nullopt, false},  // a chat's change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work.value_or("(no work)"));
    vok_core::Invocation call = vok_core::Invocation::create(
        "notes.write", vok_core::RiskTier::Mutate, vok_core::json::Value::object());
    call.work = c.work;
    EXPECT_EQ(runs::run_resumes_pending(*a.folder.engine, open.steps[0].scope, call), c.kept);
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
