// control's own rules, against an orchestrator that answers from a script and notes every
// call: the emptiness checks (nothing is called before them), the unknown board item, when a
// stopped schedule's agent is ended with it, the schedule texts, and which outcome a run
// started now gives. The commands over a real orchestrator are in e2e/agent_commands_e2e_test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vok_interact/orchestration/control.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/roles/absent.hpp"

namespace vok_interact::orchestration {
namespace {

namespace orch = vok_orchestrate;

// Overrides just the roles these tests need. The rest keeps the answers of the absent base, which
// the last test relies on. The roles refer back to this object and share its fields, so a test
// sets a field and the next call answers from it.
class ScriptedTeam final : public orch::AbsentOrchestrator {
 public:
  // Notes in the order of the calls. Agent lookups and the `list`, `pause`, `resume` and `run_now`
  // of schedules write nothing here, so the expected lists do not show them.
  std::vector<std::string> calls;
  std::vector<orch::ScheduleFacts> listed;      // what the schedules' list answers
  // Has to be set before a schedule is stopped, paused or resumed, as those dereference it without
  // a check.
  std::optional<orch::ScheduleFacts> schedule;  // what the schedule operations answer
  std::optional<orch::record::AgentRecord> known;
  std::optional<orch::board::WorkItem> item;
  // Decides what a run started now turns out to be: set, the run id is a task; unset, it is not.
  std::optional<orch::record::TaskRecord> started_task;
  // Returned by `message`, and shows up as the flag in the message outcome.
  bool live = false;
  std::vector<std::string> requests;  // the request keys of the admitted work

  ScriptedTeam() : AbsentOrchestrator("p") {}
  orch::TeamRole& team() override { return team_; }
  orch::BoardRole& work() override { return work_; }
  orch::ThreadsRole& threads() override { return threads_; }
  orch::SchedulesRole& schedules() override { return schedules_; }
  orch::AdmissionRole& admission() override { return admission_; }

 private:
  // Holds a reference to the team that owns it, so the team has to stay where it was built.
  struct Team final : orch::AbsentTeam {
    explicit Team(ScriptedTeam& s) : s(s) {}
    // A missing item is noted as "-", and `report_to` is not noted at all. The id is the same each
    // time, so two submits are told apart by their notes and not by their results.
    orch::Result<std::string> submit(std::string agent, orch::spec::TaskSpec spec) override {
      s.calls.push_back("submit " + agent + " " + spec.objective +
                        " item=" + spec.item.value_or("-"));
      return std::string("t-new");
    }
    orch::TeamControlRole& control() override { return control_; }
    std::optional<orch::record::AgentRecord> agent(std::string_view) override { return s.known; }
    // Noted even when it finds nothing, so a test can see that control asked for a task before
    // anything else.
    std::optional<orch::record::TaskRecord> task(std::string_view id) override {
      s.calls.push_back("task " + std::string(id));
      return s.started_task;
    }
    // Hides the request type `Control` inside `Team` only. The tests below use that type under the
    // same name.
    struct Control final : orch::AbsentTeamControl {
      explicit Control(ScriptedTeam& s) : s(s) {}
      orch::Status terminate(std::string_view agent) override {
        s.calls.push_back("terminate " + std::string(agent));
        return {};
      }
      ScriptedTeam& s;
    };
    ScriptedTeam& s;
    // Declared after `s` because it is initialised from it, and members are initialised in the
    // order of their declaration.
    Control control_{s};
  };
  struct Threads final : orch::AbsentThreads {
    explicit Threads(ScriptedTeam& s) : s(s) {}
    // The unnamed optional argument is neither noted nor checked.
    orch::Result<bool> message(std::string from, std::string agent, std::optional<std::string>,
                               std::string text, std::string context) override {
      s.calls.push_back("message " + from + " " + agent + " [" + text + "] [" + context + "]");
      return s.live;
    }
    ScriptedTeam& s;
  };
  struct Admission final : orch::AbsentAdmission {
    explicit Admission(ScriptedTeam& s) : s(s) {}
    // The note holds only the first eight characters of the request key, and `requests` holds it
    // whole. The tests use the latter to show that nothing was admitted.
    orch::Result<orch::admission::WorkReceipt> admit_started(
        const orch::admission::WorkTarget& target, const orch::spec::TaskSpec& spec,
        std::string_view origin, std::string_view request) override {
      const auto* agent = target.as_agent();
      s.calls.push_back("admit_started " + (agent ? agent->name : std::string("?")) + " " +
                        spec.objective + " item=" + spec.item.value_or("-") + " " +
                        std::string(origin) + " " + std::string(request.substr(0, 8)));
      s.requests.emplace_back(request);
      orch::admission::WorkReceipt r;
      r.id = "wr-1";
      r.task = "t-admitted";
      return r;
    }
    ScriptedTeam& s;
  };
  struct Work final : orch::AbsentBoard {
    explicit Work(ScriptedTeam& s) : s(s) {}
    // Does not compare ids: once `item` is set it is the answer for any id, and while it is unset
    // no item exists.
    std::optional<orch::board::WorkItem> work_item(std::string_view id) override {
      s.calls.push_back("work_item " + std::string(id));
      return s.item;
    }
    ScriptedTeam& s;
  };
  struct Schedules final : orch::AbsentSchedules {
    explicit Schedules(ScriptedTeam& s) : s(s) {}
    std::vector<orch::ScheduleFacts> list() override { return s.listed; }
    orch::Result<orch::ScheduleFacts> stop(std::string_view id) override {
      s.calls.push_back("stop " + std::string(id));
      return *s.schedule;
    }
    orch::Result<orch::ScheduleFacts> pause(std::string_view) override { return *s.schedule; }
    orch::Result<orch::ScheduleFacts> resume(std::string_view) override { return *s.schedule; }
    // Gives the same id whatever the schedule. Whether it stands for a task or an automation run
    // is settled by the lookups that follow.
    orch::Result<std::string> run_now(std::string_view) override { return std::string("r-1"); }
    orch::Result<orch::AutomationRun> automation_run(std::string_view id) override {
      s.calls.push_back("automation_run " + std::string(id));
      return orch::AutomationRun{.id = std::string(id), .work = "w-1", .conversation = "c-1"};
    }
    ScriptedTeam& s;
  };
  Team team_{*this};
  Admission admission_{*this};
  Work work_{*this};
  Threads threads_{*this};
  Schedules schedules_{*this};
};

// The objective is 61 characters long, just enough to be clipped: it comes out as 59 characters
// and an ellipsis, 60 in all. No next run is set, which gives the text that ends after "next ".
orch::ScheduleFacts control_schedule(bool own_agent, std::string agent = "reporter") {
  return orch::ScheduleFacts{.id = "s-1",
                             .agent = std::move(agent),
                             .objective = std::string(61, 'o'),
                             .says = "every day at 02:00",
                             .next_label = std::nullopt,
                             .own_agent = own_agent};
}

// Turns any outcome into one string to compare: an error gets a prefix, a text stands as it is,
// and the other kinds share one marker. Tests that care which kind it is compare `kind` directly.
std::string control_line(const Result<ControlOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().message();
  const auto* text = std::get_if<ControlOutcome::Text>(&outcome->kind);
  return text ? text->text : "(not a text)";
}

TEST(Control, EmptyTextsAreRefusedBeforeAnythingIsAsked) {
  ScriptedTeam team;
  // Spaces and tabs alone count as empty.
  EXPECT_EQ(control_line(control(team, request::Task{orch::spec::TaskSpec(" \t "), "bob"})),
            "error: a task needs an objective");
  EXPECT_EQ(control_line(control(team, request::Message{"bob", "  ", std::nullopt})),
            "error: a message needs text");
  EXPECT_TRUE(team.calls.empty());
  // No length limit applies: a long objective and long messages go through.
  const std::string long_text(8001, 'x');
  // The marker means success here, since a submitted task is a task outcome and not a text.
  EXPECT_EQ(control_line(control(team, request::Task{orch::spec::TaskSpec(long_text), "bob"})),
            "(not a text)");
  EXPECT_TRUE(control(team, request::Message{"bob", long_text, std::nullopt}));
  EXPECT_TRUE(control(team, request::ContextMessage{"bob", long_text, "", {}}));
  // One submit and two messages, one of them with its text but an empty context.
  EXPECT_EQ(team.calls.size(), 3U);
  team.calls.clear();
  // A message with context is sent as it is, and says where it went.
  team.live = true;
  // The other way round from above: the text is empty but the context is not, which is enough for
  // the message to go out.
  const auto sent = control(team, request::ContextMessage{"bob", "", "the notes", std::nullopt});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, ControlOutcome::Kind(ControlOutcome::Message{"bob", true}));
  EXPECT_EQ(team.calls, std::vector<std::string>{"message user bob [] [the notes]"});
}

TEST(Control, GivingAnItemSubmitsItsTitleForTheItem) {
  ScriptedTeam team;
  // The board is asked first, and a missing item ends the request there, so the one call noted is
  // the lookup.
  EXPECT_EQ(control_line(control(team, request::GiveItem{"w-404", "bob"})),
            "error: no board item `w-404`");
  EXPECT_EQ(team.calls, std::vector<std::string>{"work_item w-404"});
  team.calls.clear();
  orch::board::WorkItem w;
  w.id = "w-1";
  w.title = "Draft the guide";
  team.item = w;
  const auto given = control(team, request::GiveItem{"w-1", "bob"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->kind, ControlOutcome::Kind(ControlOutcome::Task{"t-new"}));
  // The item's title becomes the objective, and its id goes along in the task so that the two stay
  // linked.
  EXPECT_EQ(team.calls,
            (std::vector<std::string>{"work_item w-1", "submit bob Draft the guide item=w-1"}));
}

// The person's task and a given item are submitted as they are, each request anew: the same
// request twice submits two tasks, and nothing is admitted (no receipt, no request key).
TEST(Control, TheSameTaskOrItemTwiceSubmitsTwoTasks) {
  ScriptedTeam team;
  orch::board::WorkItem w;
  w.id = "w-1";
  w.title = "Draft the guide";
  team.item = w;
  orch::spec::TaskSpec reporting("look it up");
  // A task that reports to a chat takes the same path as a plain one, so its expected note differs
  // only in the objective.
  reporting.report_to = "s-chat";
  const struct {
    Control request;
    std::vector<std::string> calls;  // of one request
  } cases[] = {
      {request::Task{orch::spec::TaskSpec("count the stock"), "bob"},
       {"submit bob count the stock item=-"}},
      {request::Task{reporting, "bob"}, {"submit bob look it up item=-"}},
      {request::GiveItem{"w-1", "bob"}, {"work_item w-1", "submit bob Draft the guide item=w-1"}},
  };
  for (const auto& c : cases) {
    team.calls.clear();
    // The expected calls are those of one request written twice. For a given item that includes
    // the lookup, so the board is read again on the second request.
    std::vector<std::string> twice = c.calls;
    twice.insert(twice.end(), c.calls.begin(), c.calls.end());
    for (int i = 0; i < 2; ++i) {
      const auto started = control(team, c.request);
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(started->kind, ControlOutcome::Kind(ControlOutcome::Task{"t-new"}));
    }
    EXPECT_EQ(team.calls, twice);
  }
  // `requests` is not cleared between the cases, so this covers all of them at once.
  EXPECT_TRUE(team.requests.empty());
}

// Stopping a schedule is the orchestrator's stop (which ends the schedule's own agent when
// nothing else needs it), said with the schedule's clipped objective.
TEST(Control, StoppingAScheduleIsTheOrchestratorsStop) {
  ScriptedTeam team;
  team.schedule = control_schedule(true);
  EXPECT_EQ(control_line(control(team, request::StopSchedule{"s-1"})),
            "reporter no longer runs \"" + std::string(59, 'o') + "…\"");
  // The schedule has its own agent, yet no "terminate" is noted: control leaves the ending of that
  // agent to `stop`.
  EXPECT_EQ(team.calls, std::vector<std::string>{"stop s-1"});
}

TEST(Control, ScheduleTextsQuoteTheClippedObjective) {
  ScriptedTeam team;
  team.schedule = control_schedule(false);
  const std::string quoted = "\"" + std::string(59, 'o') + "…\"";
  EXPECT_EQ(control_line(control(team, request::PauseSchedule{"s-1"})), "paused " + quoted);
  EXPECT_EQ(control_line(control(team, request::ResumeSchedule{"s-1"})),
            quoted + " runs every day at 02:00, next ");  // no next run: nothing after "next "
  team.schedule->next_label = "tomorrow 02:00";
  // Runs of blanks become one space, and a text this short is quoted whole, with no ellipsis.
  team.schedule->objective = "recount   the stock";
  EXPECT_EQ(control_line(control(team, request::ResumeSchedule{"s-1"})),
            "\"recount the stock\" runs every day at 02:00, next tomorrow 02:00");
}

TEST(Control, ARunStartedNowIsATaskOrAnExecution) {
  ScriptedTeam team;
  // The id from `run_now` is looked up as a task first. As there is none, the automation run of
  // that id supplies the work and the conversation of the outcome.
  const auto execution = control(team, request::RunSchedule{"s-1"});
  ASSERT_TRUE(execution);
  EXPECT_EQ(execution->kind, ControlOutcome::Kind(ControlOutcome::Execution{"r-1", "w-1", "c-1"}));
  EXPECT_EQ(team.calls, (std::vector<std::string>{"task r-1", "automation_run r-1"}));
  team.calls.clear();
  team.started_task = orch::record::TaskRecord{};
  const auto task = control(team, request::RunSchedule{"s-1"});
  ASSERT_TRUE(task);
  EXPECT_EQ(task->kind, ControlOutcome::Kind(ControlOutcome::Task{"r-1"}));
  // Once the task is found, the automation run is not asked for.
  EXPECT_EQ(team.calls, std::vector<std::string>{"task r-1"});
}

TEST(Control, AnOrchestratorWithoutTheKindFailsNamingWhatIsMissing) {
  ScriptedTeam team;  // overrides none of these
  // The failures come back as the outcome's error, and each message names the id or name that was
  // asked for.
  EXPECT_EQ(control_line(control(team, request::Cancel{"t-1"})), "error: no task `t-1`");
  EXPECT_EQ(control_line(control(team, request::Pause{"bob"})), "error: no agent named `bob`");
  EXPECT_EQ(control_line(control(team, request::RemoveItem{"w-1"})), "error: no board item `w-1`");
  EXPECT_EQ(control_line(control(team, request::RemoveBoard{"b-1"})), "error: no board `b-1`");
}

}  // namespace
}  // namespace vok_interact::orchestration
