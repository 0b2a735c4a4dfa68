// The scheduling actions of the "agents" tool: the rule read from the input, the name of a
// schedule's own agent, a chat setting and stopping a schedule with an agent of its own, an
// agent caller's limits and what it sees, the descriptors by caller and mode, and the offer.
#include "vok_orchestrate/tools/scheduling.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "guard_fixture.hpp"
#include "schedule_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/schedule_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;
using tools::Scheduling;

json::Value input(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::object();
}

std::vector<std::string> keys_in(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(ScheduleTools, TheRuleOfTheInputIsReadLeniently) {
  struct Case {
    std::string input;
    bool rule;
    std::optional<std::uint32_t> every;
    std::optional<std::string> tz;
  };
  const std::vector<Case> cases = {
      {R"({"every_minutes":30})", true, 30, "Europe/Paris"},
      {R"({"every_minutes":"30"})", false, std::nullopt, std::nullopt},
      {R"({"every_minutes":2.5})", false, std::nullopt, std::nullopt},
      {R"({"every_minutes":-5})", false, std::nullopt, std::nullopt},
      {R"({"date":"2026-03-01"})", false, std::nullopt, std::nullopt},
      {R"({"days":["mon"],"tz":"UTC"})", false, std::nullopt, std::nullopt},
      {R"({"at":" 09:00 ","tz":"   "})", true, std::nullopt, "Europe/Paris"},
      {R"({"cron":"0 9 * * 1","tz":" Asia/Tokyo "})", true, std::nullopt, "Asia/Tokyo"},
  };
  for (const Case& c : cases) {
    const auto w = tools::when_of(input(c.input), std::string("Europe/Paris"));
    ASSERT_EQ(w.has_value(), c.rule) << c.input;
    if (!w) continue;
    EXPECT_EQ(w->every_minutes, c.every) << c.input;
    EXPECT_EQ(w->tz, c.tz) << c.input;
  }
  EXPECT_EQ(tools::when_of(input(R"({"at":" 09:00 "})"), std::nullopt)->at, "09:00");
}

TEST(ScheduleTools, AnOwnAgentIsNamedAfterTheObjective) {
  Scheduled s;
  const Scheduling chat{.core = s.core};
  EXPECT_EQ(chat.name_for("Check the weather in Berlin every morning"), "check-the-weather");
  ASSERT_TRUE(s.core->agents().spawn_record(spec::AgentSpec("check-the-weather"), std::nullopt,
                                            std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(chat.name_for("Check the weather in Berlin every morning"), "check-the-weather-2");
  EXPECT_EQ(chat.name_for("Go to it"), "scheduled");
  EXPECT_EQ(chat.name_for("abcdefghijklmnopqrstuvw xyz"), "abcdefghijklmnopqrstuvw");
}

TEST(ScheduleTools, AChatSetsAScheduleWithAnAgentOfItsOwnAndStopsBoth) {
  Scheduled s;
  const Scheduling chat{.core = s.core, .chat = "c-1"};
  const auto made =
      chat.run("agents.schedule", input(R"({"objective":"Summarise what changed in notes/",)"
                                        R"("at":"09:00","days":["weekdays"],"if_missed":"Skip"})"));
  ASSERT_TRUE(made) << made.error().message();
  const json::Value& out = *made->output;
  EXPECT_EQ(keys_in(out), (std::vector<std::string>{"schedule", "agent", "objective", "when", "tz",
                                                    "next", "paused"}));
  EXPECT_EQ(out["agent"], "summarise-what-changed");
  EXPECT_EQ(out["when"], "every weekday at 09:00");
  EXPECT_EQ(out["next"], "Mon 09:00");
  const auto stored = s.core->schedule_table().get(out["schedule"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->own_agent);
  EXPECT_EQ(stored->if_missed, schedule::IfMissed::once);  // "Skip" is not a policy
  EXPECT_EQ(stored->task.report_to, "c-1");
  EXPECT_FALSE(stored->task.reply);

  const auto listed = chat.scheduled();
  EXPECT_NE(listed.find(stored->id + " (summarise-what-changed, every weekday at 09:00, next Mon "
                                     "09:00, scheduled): Summarise what changed in notes/"),
            std::string::npos)
      << listed;

  const auto stopped =
      chat.run("agents.unschedule", input(R"({"schedule":")" + stored->id + "\"}"));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(keys_in(*stopped->output).back(), "stopped");
  EXPECT_EQ(s.core->agents().agent_state("summarise-what-changed"), record::AgentState::Terminated);
  EXPECT_EQ(chat.scheduled(), "Nothing is scheduled.");

  const auto unknown = chat.run("agents.schedule", input(R"({"objective":"x","to":"nobody",)"
                                                         R"("every_minutes":30})"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("no agent named `nobody`. "), std::string::npos);
}

// The schedule's own agent made by a chat for "Summarise what changed in notes/".
std::string own_agent_schedule(const Scheduling& chat) {
  const auto made = chat.run(
      "agents.schedule", input(R"({"objective":"Summarise what changed in notes/","at":"09:00"})"));
  EXPECT_TRUE(made) << made.error().message();
  return made ? (*made->output)["schedule"].get<std::string>() : std::string();
}

// Stopping a schedule ends its own agent only when the agent is not busy: a task still in its
// running list (waiting for a person, say) keeps it; and an agent that cannot be ended makes
// the stop fail, with the schedule removed all the same.
TEST(ScheduleTools, StoppingAScheduleEndsItsOwnAgentOnlyWhenThatAgentIsFree) {
  {
    Scheduled s;
    const Scheduling chat{.core = s.core, .chat = "c-1"};
    const std::string id = own_agent_schedule(chat);
    (void)s.core->agents().update_agent(
        "summarise-what-changed", [](record::AgentRecord& r) { r.running.push_back("t-asking"); });
    s.core->agents().set_agent_state("summarise-what-changed", record::AgentState::Waiting);
    const auto stopped = chat.run("agents.unschedule", input(R"({"schedule":")" + id + "\"}"));
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ((*stopped->output)["stopped"], true);
    EXPECT_EQ(s.core->agents().agent_state("summarise-what-changed"), record::AgentState::Waiting);
  }
  {
    Scheduled s;
    const Scheduling chat{.core = s.core, .chat = "c-1"};
    const std::string id = own_agent_schedule(chat);
    // Admitted work of the agent that another live runtime holds.
    Sleeper other;
    record::TaskRecord held = core_task("t-held", "p", "s-1");
    held.owner = "summarise-what-changed";
    held.execution_owner = "another-runtime";
    held.pid = other.pid();
    held.pid_start = other.start();
    ASSERT_TRUE(record::save_task(s.core->store(), held));
    const auto stopped = chat.run("agents.unschedule", input(R"({"schedule":")" + id + "\"}"));
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().message().find("this agent has work in another live runtime; use "
                                             "its connection. Nothing is scheduled."),
              std::string::npos)
        << stopped.error().message();
    EXPECT_FALSE(s.core->schedule_table().get(id));
    EXPECT_NE(s.core->agents().agent_state("summarise-what-changed"),
              record::AgentState::Terminated);
  }
}

// Which agent a stop ends: only the schedule's own, and only once no other schedule names it;
// an agent given by name is left as it is. One already ended is ended again; one whose record is
// gone is ended all the same, and the failure of that is the stop's, the schedule removed.
TEST(ScheduleTools, AStopEndsOnlyAnOwnAgentNoOtherScheduleNames) {
  const std::string agent = "summarise-what-changed";
  {
    Scheduled s;
    const Scheduling chat{.core = s.core, .chat = "c-1"};
    const std::string id = own_agent_schedule(chat);
    ASSERT_TRUE(chat.run("agents.schedule", input(R"({"objective":"Tidy","to":")" + agent +
                                                  R"(","every_minutes":30})")));
    ASSERT_TRUE(scheduling::stop_schedule(*s.core, id));
    EXPECT_NE(s.core->agents().agent_state(agent), record::AgentState::Terminated);
  }
  {
    Scheduled s;
    const Scheduling chat{.core = s.core, .chat = "c-1"};
    const std::string first = own_agent_schedule(chat);
    ASSERT_TRUE(scheduling::unschedule(*s.core, first));
    const auto given = chat.run("agents.schedule", input(R"({"objective":"Tidy","to":")" + agent +
                                                         R"(","every_minutes":30})"));
    ASSERT_TRUE(given) << given.error().message();
    const std::string id = (*given->output)["schedule"].get<std::string>();
    EXPECT_FALSE(s.core->schedule_table().get(id)->own_agent);
    ASSERT_TRUE(scheduling::stop_schedule(*s.core, id));
    EXPECT_NE(s.core->agents().agent_state(agent), record::AgentState::Terminated);
  }
  {
    Scheduled s;
    const Scheduling chat{.core = s.core, .chat = "c-1"};
    const std::string id = own_agent_schedule(chat);
    ASSERT_TRUE(s.core->agents().terminate(agent));
    const auto stopped = scheduling::stop_schedule(*s.core, id);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(s.core->schedule_table().get(id));
  }
  {
    Scheduled s;
    const Scheduling chat{.core = s.core, .chat = "c-1"};
    const std::string id = own_agent_schedule(chat);
    auto ghost = *s.core->schedule_table().get(id);
    ghost.agent = "gone-agent";
    auto saved = scheduling::save_schedule(*s.core, ghost);
    ASSERT_TRUE(saved) << saved.error().message();
    s.core->schedule_table().put(*saved);
    ASSERT_FALSE(s.core->agents().agent("gone-agent"));
    const auto stopped = scheduling::stop_schedule(*s.core, id);
    const auto ended = s.core->agents().terminate("gone-agent");
    ASSERT_FALSE(ended);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), ended.error().message());
    EXPECT_FALSE(s.core->schedule_table().get(id));
    EXPECT_NE(s.core->agents().agent_state(agent), record::AgentState::Terminated);
  }
}

// A schedule's own agent is named and made under the creation lock, as every agent is, so an
// agent of that name made meanwhile by another caller is never re-specified as this one.
TEST(ScheduleTools, AnOwnAgentIsMadeUnderTheCreationLock) {
  Scheduled s;
  const Scheduling chat{.core = s.core, .chat = "c-1"};
  std::optional<bool> locked;  // whether the lock was held while the agent's models resolved
  s.resolver->on_resolve = [&](std::string_view lane) {
    if (lane == "p/summarise-what-changed")
      locked = !s.core->owners().creation_lock().try_lock().has_value();
  };
  const std::string id = own_agent_schedule(chat);
  EXPECT_EQ(s.core->schedule_table().get(id)->agent, "summarise-what-changed");
  EXPECT_EQ(locked, true);
  // Released once made: the next creation goes on.
  EXPECT_TRUE(s.core->owners().creation_lock().try_lock().has_value());
}

TEST(ScheduleTools, AnAgentCallerSchedulesOnlyItselfAtMostHourlyAndSeesWhatItSet) {
  Scheduled s;
  const std::string said_in = s.chat();  // its runs report there
  const Scheduling writer{.core = s.core, .chat = said_in, .agent = "writer"};
  struct Case {
    std::string input;
    std::string says;
  };
  const std::vector<Case> refused = {
      {R"({"objective":"x","every_minutes":30,"to":"writer"})",
       "runs set from a chat are at most once an hour"},
      {R"({"objective":"x","every_minutes":60,"to":"other"})",
       "you may schedule work for yourself (`writer`), or leave `to` out for an agent of its own"},
      {R"({"objective":"x"})", "say when: at (HH:MM, with days or a date), every_minutes, or cron"},
      {R"({"every_minutes":60})", "an objective is required"},
      {R"({"objective":"x","every_minutes":4})", "every_minutes must be at least 5"},
      {R"({"objective":"x","at":"07:00","date":"2026-01-05","once":true})",
       "has passed; give a time still to come"},
  };
  for (const Case& c : refused) {
    const auto r = writer.run("agents.schedule", input(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos)
        << c.input << ": " << r.error().message();
  }
  const auto mine = writer.run("agents.schedule",
                               input(R"({"objective":"check in","at":"09:00","to":"writer"})"));
  ASSERT_TRUE(mine) << mine.error().message();
  // A schedule a chat set on it (its task does not reply to it) is not the agent's to see.
  const Scheduling chat{.core = s.core, .chat = s.chat()};
  const auto theirs =
      chat.run("agents.schedule", input(R"({"objective":"other","at":"10:00","to":"writer"})"));
  ASSERT_TRUE(theirs) << theirs.error().message();
  ASSERT_EQ(writer.visible().size(), 1u);
  EXPECT_EQ(writer.visible()[0].id, (*mine->output)["schedule"].get<std::string>());
  const std::string other = (*theirs->output)["schedule"].get<std::string>();
  const auto hidden = writer.run("agents.unschedule", input(R"({"schedule":")" + other + "\"}"));
  ASSERT_FALSE(hidden);
  EXPECT_NE(hidden.error().message().find("no schedule " + other + ". Scheduled: "),
            std::string::npos)
      << hidden.error().message();
  // Paused through the tool, with `paused` true in its own place.
  const auto paused =
      chat.run("agents.unschedule", input(R"({"pause":true,"schedule":")" + other + "\"}"));
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(keys_in(*paused->output).back(), "paused");
  EXPECT_EQ((*paused->output)["paused"], true);
  // A change that runs it now answers the run and the state.
  const auto ran = chat.run(
      "agents.schedule", input(R"({"schedule":")" + other + R"(","resume":true,"run_now":true})"));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE((*ran->output).contains("run"));
  EXPECT_EQ((*ran->output)["state"], "running");
}

// An agent sees the schedules of the agents it made for them, and no other own agent's: the
// one a chat made, or one another agent made.
TEST(ScheduleTools, AnAgentCallerSeesTheSchedulesOfTheAgentsItMade) {
  Scheduled s;
  ASSERT_TRUE(s.core->agents().spawn_record(spec::AgentSpec("reader"), std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt));
  const Scheduling writer{.core = s.core, .chat = s.chat(), .agent = "writer"};
  const Scheduling reader{.core = s.core, .chat = s.chat(), .agent = "reader"};
  const Scheduling chat{.core = s.core, .chat = s.chat()};
  const auto schedule = [](const Scheduling& by, std::string_view objective) {
    const auto made = by.run("agents.schedule", input(R"({"objective":")" + std::string(objective) +
                                                      R"(","every_minutes":60})"));
    EXPECT_TRUE(made) << made.error().message();
    return made ? (*made->output)["schedule"].get<std::string>() : std::string();
  };
  const std::string writers = schedule(writer, "Tidy the notes folder");
  const std::string readers = schedule(reader, "Read the news");
  schedule(chat, "Water the plants");
  const auto made = core::made_by(s.core->agents().lines(), "writer");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(s.core->agents().agent(made[0])->spec.parent, "writer");
  const auto ids = [](const Scheduling& by) {
    std::vector<std::string> out;
    for (const auto& r : by.visible()) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(writer), std::vector<std::string>{writers});
  EXPECT_EQ(ids(reader), std::vector<std::string>{readers});
  EXPECT_EQ(ids(chat).size(), 3u);
}

// The listing names the ten that run soonest, in control order, and counts the rest; a change
// that moves one (a pause, a new rule) moves it in the next listing. An agent caller's listing
// counts only what it sees.
TEST(ScheduleTools, TheListingFollowsTheControlOrderAsSchedulesChange) {
  Scheduled s;
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < 12; ++i) ids.push_back(s.every(30 + 7 * i).id);
  const Scheduling chat{.core = s.core, .chat = "c-1"};
  // The ids the listing names, in its order.
  const auto listed_ids = [](std::string text) {
    std::vector<std::string> out;
    text = text.substr(std::string_view("Scheduled: ").size());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find("; ", at), text.size());
      const std::string item = text.substr(at, end - at);
      if (item.starts_with("s-")) out.push_back(item.substr(0, item.find(' ')));
      at = end + 2;
    }
    return out;
  };
  // The first ten of the control order of every schedule.
  const auto soonest = [&] {
    std::vector<ScheduleRecord> all = s.core->schedule_table().all();
    schedule::sort_control_order(all);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < all.size() && i < 10; ++i) out.push_back(all[i].id);
    return out;
  };
  std::string text = chat.scheduled();
  EXPECT_EQ(listed_ids(text), soonest()) << text;
  EXPECT_EQ(listed_ids(text).front(), ids[0]) << text;
  EXPECT_TRUE(text.ends_with("; and 2 more.")) << text;
  const auto described = chat.actions(false, true);
  ASSERT_EQ(described.size(), 1u);
  EXPECT_TRUE(described[0].summary.ends_with(text)) << described[0].summary;

  // The soonest paused (no next run: last of all), the latest made the soonest.
  ASSERT_TRUE(scheduling::pause_schedule(*s.core, ids[0]));
  ASSERT_TRUE(scheduling::change_schedule(*s.core, ids[11],
                                          ScheduleChange{.when = When{.every_minutes = 5}}));
  text = chat.scheduled();
  EXPECT_EQ(listed_ids(text), soonest()) << text;
  EXPECT_EQ(listed_ids(text).front(), ids[11]) << text;
  EXPECT_TRUE(text.ends_with("; and 2 more.")) << text;
  EXPECT_EQ(chat.visible().size(), 12u);
  EXPECT_EQ(chat.visible().back().id, ids[0]);
  EXPECT_EQ(chat.listing(3).count, 12u);

  // The agent sees none of these (a chat set them on it, for no reply).
  const Scheduling writer{.core = s.core, .chat = s.chat(), .agent = "writer"};
  EXPECT_EQ(writer.scheduled(), "Nothing is scheduled.");
  EXPECT_EQ(writer.listing(10).count, 0u);
  EXPECT_FALSE(writer.find("agents.unschedule", ids[1]));
  EXPECT_TRUE(chat.find("agents.unschedule", ids[1]));
}

// The listing is made once per change of the schedules and read again between changes: it
// follows a schedule added, paused and removed, and the state of a listed schedule's last run,
// which changes without the schedule.
TEST(ScheduleTools, TheListingFollowsTheSchedulesAndTheirLastRuns) {
  Scheduled s;
  const Scheduling chat{.core = s.core, .chat = "c-1"};
  const auto word = [](schedule::ScheduleState state) {
    return fmt::format(", {}): ", schedule::state_word(state));
  };
  EXPECT_EQ(chat.scheduled(), "Nothing is scheduled.");
  const ScheduleRecord r = s.every(30);
  std::string text = chat.scheduled();
  EXPECT_NE(text.find(r.id + " (writer, "), std::string::npos) << text;
  EXPECT_NE(text.find(word(schedule::ScheduleState::scheduled)), std::string::npos) << text;
  EXPECT_EQ(chat.scheduled(), text);
  const auto changes = s.core->schedule_table().changes();
  EXPECT_EQ(chat.scheduled(), text);
  EXPECT_EQ(s.core->schedule_table().changes(), changes);  // reading changes nothing

  // A run of it, then finished without a change of the schedule.
  record::TaskRecord run = core_task("r-1");
  run.schedule = r.id;
  run.state = record::TaskState::Running;
  ASSERT_TRUE(s.core->tasks().add_task(run));
  ScheduleRecord with_run = *s.core->schedule_table().get(r.id);
  with_run.last_task = run.id;
  s.core->schedule_table().put(with_run);
  text = chat.scheduled();
  EXPECT_NE(text.find(word(schedule::ScheduleState::running)), std::string::npos) << text;
  ASSERT_TRUE(s.core->tasks().update_task(
      run.id, [](record::TaskRecord& t) { t.state = record::TaskState::Done; }));
  text = chat.scheduled();
  EXPECT_NE(text.find(word(schedule::ScheduleState::succeeded)), std::string::npos) << text;

  ASSERT_TRUE(scheduling::pause_schedule(*s.core, r.id));
  text = chat.scheduled();
  EXPECT_NE(text.find(word(schedule::ScheduleState::paused)), std::string::npos) << text;
  const ScheduleRecord other = s.every(45);
  text = chat.scheduled();
  EXPECT_NE(text.find(other.id + " ("), std::string::npos) << text;
  ASSERT_TRUE(scheduling::unschedule(*s.core, r.id));
  text = chat.scheduled();
  EXPECT_EQ(text.find(r.id), std::string::npos) << text;
  EXPECT_NE(text.find(other.id + " ("), std::string::npos) << text;
  ASSERT_TRUE(scheduling::unschedule(*s.core, other.id));
  EXPECT_EQ(chat.scheduled(), "Nothing is scheduled.");
}

// A schedule shows the state of its latest execution in the words of the listing, in the
// listing and in the answer of a change alike: a task schedule's last task, an automation
// schedule's last run as stored (read again as the run moves on; a run that cannot be read
// shows "failed").
TEST(ScheduleTools, AScheduleShowsTheStateOfItsLastExecutionInTheListingsWords) {
  Guarded g;
  const Scheduling chat{.core = g.core, .chat = "c-1"};
  const auto shown = [&](const std::string& id) {
    const std::string text = chat.scheduled();
    const std::size_t at = text.find(id + " (");
    if (at == std::string::npos) return std::string("(not listed) ") + text;
    const std::size_t colon = text.find("): ", at);
    const std::size_t comma = text.rfind(", ", colon);
    return text.substr(comma + 2, colon - comma - 2);
  };

  ScheduleRecord asking = g.every(30);
  record::TaskRecord t = core_task("t-ask");
  t.schedule = asking.id;
  t.state = record::TaskState::Running;
  t.question = record::Question::ask(vok_runtime::approval::ApprovalRequest{}, 1);
  ASSERT_TRUE(g.core->tasks().add_task(t));
  asking.last_task = t.id;
  scheduling::keep_schedule(*g.core, asking);
  EXPECT_EQ(shown(asking.id), "waiting for your answer");
  const auto changed =
      chat.run("agents.schedule", input(R"({"schedule":")" + asking.id + R"(","overlap":true})"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ((*changed->output)["state"], "waiting for your answer");

  automation::Run run = g.make_run("ar-1", automation::Authority{}, {});
  run.phase = automation::RunPhase::waiting_approval;
  g.store_run(run);
  ScheduleRecord automated = g.every(45);
  automated.target = "a-1";
  automated.last_task = run.id;
  g.core->schedule_table().put(automated);
  EXPECT_EQ(shown(automated.id), "waiting for your answer");
  run.phase = automation::RunPhase::completed;
  g.store_run(run);
  EXPECT_EQ(shown(automated.id), "succeeded");
  automated.last_task = "ar-gone";
  g.core->schedule_table().put(automated);
  EXPECT_EQ(shown(automated.id), "failed");
}

TEST(ScheduleTools, DescriptorsFollowTheCallerAndTheMode) {
  Scheduled s;
  using vok_core::action::RiskTier;
  const auto chat = Scheduling{.core = s.core, .chat = "c-1"}.actions(true, true);
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].name, "agents.schedule");
  EXPECT_EQ(chat[0].risk, RiskTier::Mutate);
  EXPECT_EQ(chat[1].risk, RiskTier::Observe);
  EXPECT_TRUE(chat[0].summary.ends_with("Today: Mon 2026-01-05 (UTC).")) << chat[0].summary;
  EXPECT_NE(chat[0].summary.find("; its result is posted in this chat."), std::string::npos);
  const auto unattended =
      Scheduling{.core = s.core, .agent = "writer", .unattended = true}.actions(true, false);
  ASSERT_EQ(unattended.size(), 1u);
  EXPECT_EQ(unattended[0].risk, RiskTier::Observe);
  EXPECT_TRUE(chat[1].summary.ends_with("Nothing is scheduled.")) << chat[1].summary;

  // A task without a chat is offered what its tool patterns allow, unattended.
  record::AgentRecord agent = *s.core->agents().agent("writer");
  agent.spec.tools = {"agents.schedule"};
  record::TaskRecord task = core_task("t-1");
  const auto offer = tools::schedule_offer(*s.core, task, agent);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->schedule);
  EXPECT_FALSE(offer->unschedule);
  EXPECT_TRUE(offer->unattended);
  agent.spec.tools = {"files.*"};
  EXPECT_FALSE(tools::schedule_offer(*s.core, task, agent));

  // A task of a chat: the chat's mode decides. "manual" offers what is allowed, not
  // unattended; "plan" offers nothing; a chat that no longer exists counts as none.
  const auto chat_in = [&](std::string id, vok_core::ExecutionMode mode) {
    auto chat = vok_runtime::session::start_named(*s.folder.engine, vok_core::SessionId(id),
                                                  vok_core::ProjectId(std::string("p")));
    EXPECT_TRUE(chat) << chat.error().message();
    if (chat && mode != chat->record.execution_mode) {
      EXPECT_TRUE(
          chat->set_execution_mode(*s.folder.engine, chat->record.execution_mode_revision, mode));
    }
    return id;
  };
  agent.spec.tools = {"agents.unschedule"};
  task.thread = chat_in("s-manual", vok_core::ExecutionMode::Manual);
  const auto manual = tools::schedule_offer(*s.core, task, agent);
  ASSERT_TRUE(manual);
  EXPECT_FALSE(manual->schedule);
  EXPECT_TRUE(manual->unschedule);
  EXPECT_FALSE(manual->unattended);
  task.thread = chat_in("s-planning", vok_core::ExecutionMode::Plan);
  EXPECT_FALSE(tools::schedule_offer(*s.core, task, agent));
  task.thread = chat_in("s-auto", vok_core::ExecutionMode::Auto);
  ASSERT_TRUE(tools::schedule_offer(*s.core, task, agent));
  EXPECT_TRUE(tools::schedule_offer(*s.core, task, agent)->unattended);
  // Without a thread the agent's own chat decides.
  task.thread.reset();
  agent.session = "s-planning";
  EXPECT_FALSE(tools::schedule_offer(*s.core, task, agent));
  // A chat that is gone is no chat, also when its id begins another chat's: the other chat's
  // mode does not decide.
  agent.session = "s-plan";
  const auto gone = tools::schedule_offer(*s.core, task, agent);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->unattended);
}

}  // namespace
}  // namespace vok_orchestrate::testing
