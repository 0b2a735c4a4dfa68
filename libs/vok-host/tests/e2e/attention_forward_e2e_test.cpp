// The attention forwarder on an opened host whose projects have real orchestrators: an agent
// made or changed names its conversation ("sessions"), a question asked brings the notifier's
// look and "attention", an answered one is closed ("approval_closed") before its "attention",
// and a finished task names its owner's conversation.
#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_os/log.hpp"

namespace vok_host::testing {
namespace {

// The events after the first one that `is_start` picks, kinds and the sessions they name.
std::vector<std::string> from(const std::vector<Json>& events,
                              const std::function<bool(const Json&)>& is_start) {
  std::vector<std::string> out;
  bool started = false;
  for (const auto& e : events) {
    started = started || is_start(e);
    if (!started) continue;
    const std::string kind = e.value("kind", "");
    if (kind == "sessions") {
      out.push_back("sessions " + e.value("session", "(all)"));
    } else if (kind == "approval_closed") {
      out.push_back("approval_closed " + e["id"].dump());
    } else if (kind == "attention") {
      out.push_back("attention");
    }
  }
  return out;
}

TEST(HostAttentionForwarding, OrchestratorEventsKeepTheListsInStep) {
  TeamHost t;
  Subscriber feed(*t.f.host);
  const std::string here = t.project();
  const std::string ana = "sessions agent:" + here + ":ana";
  const auto looks = t.f.notices().notifier().asked();

  t.spawn(here, "ana", "Ana");
  auto seen = feed.wait([&](const std::vector<Json>& events) {
    return std::ranges::any_of(events, [&](const Json& e) {
      return e.value("kind", "") == "sessions" && e.value("session", "") == ana.substr(9);
    });
  });
  // A new agent changes its entry only: nothing waits for the person.
  EXPECT_EQ(from(seen, [](const Json& e) { return e.value("kind", "") == "sessions"; }),
            std::vector<std::string>{ana});
  EXPECT_EQ(t.f.notices().notifier().asked(), looks);

  AskingTask asking(t.factory->last(), "t-ask", "ana");
  const std::string closed = "approval_closed \"" + asking.question + "\"";
  auto orchestrator = t.orchestrator(here);
  ASSERT_TRUE(orchestrator->team().answer_question(
      "t-ask", asking.question, vok_runtime::approval::ApprovalDecision::AllowOnce));
  EXPECT_EQ(asking.join(), vok_runtime::approval::ApprovalDecision::AllowOnce);
  seen = feed.wait([&](const std::vector<Json>& events) {
    return std::ranges::any_of(
               events, [&](const Json& e) { return e.value("kind", "") == "approval_closed"; }) &&
           Subscriber::count(events, "attention") >= 2;
  });
  // The question asked, then answered: its close comes before the attention that follows it.
  const auto after_spawn =
      from(seen, [&](const Json& e) { return e.value("kind", "") == "attention"; });
  const auto closed_at = std::ranges::find(after_spawn, closed);
  ASSERT_NE(closed_at, after_spawn.end()) << ::testing::PrintToString(after_spawn);
  ASSERT_NE(closed_at + 1, after_spawn.end());
  EXPECT_EQ(*(closed_at + 1), "attention");
  EXPECT_EQ(after_spawn.front(), "attention");
  EXPECT_GE(t.f.notices().notifier().asked(), looks + 2);
}

TEST(HostAttentionForwarding, AFinishedTaskNamesItsOwnersConversation) {
  TeamHost t;
  const std::string here = t.project();
  t.spawn(here, "ana", "Ana");
  Subscriber feed(*t.f.host);
  const auto core = t.factory->last();
  namespace record = vok_orchestrate::record;
  record::TaskRecord task;
  task.id = "t-done";
  task.project = here;
  task.owner = "ana";
  task.objective = "Tidy";
  task.created_ms = 1;
  task.state = record::TaskState::Running;
  ASSERT_TRUE(record::save_task(core->store(), task));
  ASSERT_TRUE(core->tasks().add_task(task));
  // The task's end as the core tells it.
  core->events().emit(vok_orchestrate::event::kind::TaskFinished{.task = "t-done",
                                                                 .state = record::TaskState::Done,
                                                                 .result = "tidy",
                                                                 .error = std::nullopt,
                                                                 .usage = {},
                                                                 .run_ms = 5});
  const auto seen = feed.wait(
      [](const std::vector<Json>& events) { return Subscriber::count(events, "attention") >= 1; });
  const auto told = from(seen, [](const Json&) { return true; });
  const auto attention = std::ranges::find(told, "attention");
  ASSERT_NE(attention, told.end());
  EXPECT_NE(std::find(told.begin(), attention, "sessions agent:" + here + ":ana"), attention)
      << ::testing::PrintToString(told);
}

TEST(HostAttentionForwarding, EachChatWatchingTheTeamGetsItsOwnCopy) {
  TeamHost t;
  const std::string here = t.project();
  using vok_core::resource::ResourceKind;
  vok_core::resource::ResourceRef first, second;
  first.location = {.runtime = "", .project = here, .session = "s-first"};
  first.kind = ResourceKind::Project;
  first.id = "orch";
  second = first;
  second.location.session = "s-second";
  t.f.resources().subscribers().subscribe(ResourceKind::Project, here, "orch", first);
  t.f.resources().subscribers().subscribe(ResourceKind::Project, here, "orch", second);
  Subscriber feed(*t.f.host);
  t.spawn(here, "ana", "Ana");
  const auto seen = feed.wait([](const std::vector<Json>& events) {
    return std::ranges::count_if(events, [](const Json& e) {
             return e.value("kind", "") == "orch" && e.contains("session");
           }) >= 2;
  });
  std::vector<std::pair<std::string, Json>> copies;
  for (const auto& e : seen)
    if (e.value("kind", "") == "orch" && e.contains("session"))
      copies.emplace_back(e["session"].get<std::string>(), e["ref"]);
  ASSERT_EQ(copies.size(), 2U);
  EXPECT_EQ(copies[0].first, "s-first");
  EXPECT_EQ(copies[1].first, "s-second");
  EXPECT_EQ(copies[0].second, *vok_core::json::to_value(first));
  EXPECT_EQ(copies[1].second, *vok_core::json::to_value(second));
  // Each copy is the event as the followed project's forwarder words it, plus its watcher.
  const auto copy = std::ranges::find_if(
      seen, [](const Json& e) { return e.value("kind", "") == "orch" && e.contains("session"); });
  EXPECT_EQ((*copy)["event"].value("type", ""), "agent_spawned");
  for (const char* member : {"line", "tone", "activity"}) EXPECT_TRUE(copy->contains(member));
}

// A change of an automation's run names the run's conversation, read from the stored run,
// before the attention that follows; a run not stored names none, and one that does not read
// is logged, the attention still following.
TEST(HostAttentionForwarding, ARunsChangeNamesItsConversation) {
  TeamHost t;
  const std::string here = t.project();
  ASSERT_TRUE(t.orchestrator(here));
  const auto core = t.factory->last();
  vok_orchestrate::automation::Run run;
  run.id = "run-1";
  run.project = here;
  run.automation = "a-1";
  run.conversation = "c-run-1";
  ASSERT_TRUE(
      t.store().records().put("automation_run", "run-1", here, *vok_core::json::to_value(run)));
  ASSERT_TRUE(t.store().records().put("automation_run", "run-bad", here, Json{{"id", 3}}));
  vok_os::log::Capture logged;
  const auto told = [&](const std::string& id) {
    Subscriber feed(*t.f.host);
    core->events().emit(vok_orchestrate::event::kind::Automation{.automation = "a-1", .run = id});
    const auto seen = feed.wait([](const std::vector<Json>& events) {
      return Subscriber::count(events, "attention") >= 1;
    });
    return from(seen, [](const Json&) { return true; });
  };
  EXPECT_EQ(told("run-1"), (std::vector<std::string>{"sessions c-run-1", "attention"}));
  EXPECT_EQ(told("run-gone"), (std::vector<std::string>{"attention"}));
  EXPECT_EQ(told("run-bad"), (std::vector<std::string>{"attention"}));
  EXPECT_TRUE(std::ranges::any_of(logged.events(), [](const vok_os::log::Event& e) {
    return e.message == "could not refresh execution attention";
  }));
}

}  // namespace
}  // namespace vok_host::testing
