// A process killed in the middle of a real task turn on the scripted model (a read under way,
// a change waiting for the person's answer, a change under way), and the next start on the
// same store: the task continues, waits for its answer, or fails for the change it cut short.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "test_driver.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/child_process.hpp"

namespace vok_orchestrate::testing {
namespace {

using core::OrchestratorBuilder;
using record::TaskRecord;
using record::TaskState;

// The reasons of the task_queued events of `task`, in order.
std::vector<std::string> crash_turn_queued(const core::Inner& core, const std::string& task) {
  std::vector<std::string> out;
  auto events = core.events().events_after(0, 1000);
  EXPECT_TRUE(events) << events.error().message();
  if (!events) return out;
  for (const event::OrchEvent& e : *events)
    if (const auto* q = std::get_if<event::kind::TaskQueued>(&e.kind); q && q->task == task)
      out.push_back(q->reason);
  return out;
}

TEST(TwoProcesses, ARealTurnKilledMidwayIsSettledByTheNextStartAsItWasLeft) {
  struct CrashTurnCase {
    std::string mode;
    TaskState settled;
    std::optional<std::string> waiting_on;
    std::optional<std::string> error;
    std::string action;
    std::vector<std::string> queued;
    TaskState finally;
  };
  const std::string cut_text =
      "interrupted: the process stopped while it ran during notes.write, which may or may not "
      "have happened. Check, then run the task again";
  const std::vector<CrashTurnCase> cases = {
      {"turn-plain",
       TaskState::Queued,
       "continues after a restart",
       std::nullopt,
       "notes.read",
       {"continues after a restart"},
       TaskState::Done},
      {"turn-asked",
       TaskState::Waiting,
       "your answer",
       std::nullopt,
       "notes.write",
       {},
       TaskState::Done},
      {"turn-cut", TaskState::Failed, std::nullopt, cut_text, "notes.write", {}, TaskState::Failed},
  };
  for (const CrashTurnCase& c : cases) {
    SCOPED_TRACE(c.mode);
    vok_sdk::testing::CleanEnv clean;
    vok_test::TempDir root;
    const vok_core::Project project = vok_core::Project::create("demo", "x");
    const std::string p = project.id.str();
    {
      // The agent made as a client makes it, with its scope; closed before the runner starts.
      auto vok = VOK_MUST(vok_sdk::testing::builder()
                              .store_root(root.path())
                              .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                              .critic(false)
                              .build());
      OrchestratorBuilder first(vok, project);
      auto made = first.restart(false).build();
      ASSERT_TRUE(made) << made.error().message();
      auto writer = (*made)->core()->agents().spawn_record(
          spec::AgentSpec("writer"), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      ASSERT_TRUE(writer) << writer.error().message();
      ASSERT_TRUE(record::save_task(*vok.engine()->store(), core_task("t-1", p)));
    }
    vok_test::ChildProcess runner(vok_test::beside_test("vok_orchestrate_test_crash_runner"),
                                  {root.path().string(), p, "t-1", c.mode});
    const std::string said = runner.line();
    if (said != "running") {
      // The turn never got under way: say how the task ended instead.
      runner.finish();
      const vok_store::Store store = vok_test::open_store(root.path());
      const auto t = record::get_task(store, "t-1");
      ASSERT_TRUE(t && *t);
      FAIL() << "the runner said \"" << said << "\"; the task is " << record::as_str((*t)->state)
             << ": " << (*t)->error.value_or("");
    }
    runner.kill();

    auto vok = VOK_MUST(vok_sdk::testing::builder()
                            .store_root(root.path())
                            .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                            .critic(false)
                            .build());
    {
      OrchestratorBuilder look(vok, project);
      auto settled = look.restart(false).build();
      ASSERT_TRUE(settled) << settled.error().message();
      const auto t = record::get_task(*vok.engine()->store(), "t-1");
      ASSERT_TRUE(t && *t);
      EXPECT_EQ((*t)->state, c.settled);
      EXPECT_EQ((*t)->waiting_on, c.waiting_on);
      EXPECT_EQ((*t)->error, c.error);
      EXPECT_EQ((*t)->attempts, 1u);
      // A call the killed turn had recorded without its outcome reads stopped.
      for (const record::ToolCallRecord& call : (*t)->tool_calls)
        if (call.action == c.action) {
          EXPECT_EQ(call.summary, "stopped: the process stopped");
        }
    }
    TestDriver driver;
    OrchestratorBuilder next(vok, project);
    next.driver(driver.driver());
    auto built = next.build();
    ASSERT_TRUE(built) << built.error().message();
    (*built)->core()->waits().wait_drivers();
    EXPECT_EQ(crash_turn_queued(*(*built)->core(), "t-1"), c.queued);
    const auto t = record::get_task(*vok.engine()->store(), "t-1");
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->state, c.finally);
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
