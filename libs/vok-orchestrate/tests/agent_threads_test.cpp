// An agent's conversations as the interface lists them, read from the store: which are its
// threads, their titles from the person's first request in each, the task running in each
// and whether it asks; the JSON form; the look-ups beside the listing.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/sessions.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskRecord;
using record::TaskState;
using vok_runtime::session::SessionRecord;

// Checks how an agent's conversations are found, titled and described from stored sessions and
// tasks. This fixture writes both kinds of record for one agent, Ada: chat() puts sessions under
// her scope and request() saves tasks she owns, while her default conversation and running list
// are changed through the live core. The listing then reads everything back through the engine.
// The later tests call the smaller look-ups, some of them on records held in memory alone.
// Conversations must be written in the order a test relies on, since that order decides the
// listing.
struct ThreadsFolder {
  AgentsCore c;
  record::AgentRecord ada = c.spawn("Ada");

  // Stores a conversation of Ada's scope (the listing's order is the order of these writes,
  // newest first).
  SessionRecord chat(const std::string& id, std::uint32_t turns,
                     const std::function<void(SessionRecord&)>& edit = {}) {
    // The session belongs to the agent's own scope and not to project `p`; that is what ties it to
    // Ada.
    SessionRecord r = SessionRecord::empty(vok_core::SessionId(id), vok_core::ProjectId(ada.scope),
                                           {}, std::nullopt);
    // A recognisable stored title lets a test tell it from one taken out of a request.
    r.title = "stored " + id;
    r.turn_count = turns;
    if (edit) edit(r);
    auto value = vok_core::json::to_value(r);
    EXPECT_TRUE(value);
    EXPECT_TRUE(c.folder.store->sessions().put(id, ada.scope, *value));
    return r;
  }
  // Stores a person's request to Ada.
  TaskRecord request(const std::string& id, std::optional<std::string> thread,
                     const std::string& objective, std::uint64_t created_ms,
                     const std::function<void(TaskRecord&)>& edit = {}) {
    TaskRecord t = core_task(id);
    t.owner = "Ada";
    t.thread = std::move(thread);
    t.objective = objective;
    t.created_ms = created_ms;
    // The edit runs last, so a test can override anything set above, the owner included.
    if (edit) edit(t);
    c.folder.save(t);
    return t;
  }
};

TEST(AgentThreads, ListsTheAgentsOwnConversationsNewestFirstWithTitlesAndWhatRunsInThem) {
  ThreadsFolder f;
  const SessionRecord main = f.chat("s-main", 0);  // the default one is listed without turns
  // No turns and not the default conversation, so it is left out, as are the background, work item
  // and managed ones below.
  f.chat("s-empty", 0);
  f.chat("s-background", 3, [](SessionRecord& r) { r.background = true; });
  f.chat("s-work", 2, [](SessionRecord& r) { r.work_item = "w-1"; });
  f.chat("s-managed", 2, [](SessionRecord& r) { r.execution_managed = true; });
  const SessionRecord plan = f.chat("s-plan", 2);
  const SessionRecord later = f.chat("s-later", 1);
  (void)f.c.core->agents().update_agent("Ada", [](record::AgentRecord& a) {
    // Makes s-main the default conversation, to which requests without a thread belong. Of the
    // running ids, t-gone has no stored task and is passed over without an error.
    a.session = "s-main";
    a.running = {"t-later", "t-gone", "t-main", "t-other-later"};
  });

  // Exactly at the title limit of 60 characters, so it must come back whole and without an
  // ellipsis.
  const std::string sixty(60, 's');
  // The title is the first line, trimmed, which gives `Plan the launch`. The request of time 20 in
  // the same thread does not replace it.
  f.request("t-plan", "s-plan", " Plan the launch \r\nwith details", 10);
  f.request("t-plan-2", "s-plan", "A later request", 20);
  // The earliest request of the default conversation, but blank, so the title comes from t-main
  // instead.
  f.request("t-blank", std::nullopt, "   ", 5);
  f.request("t-main", std::nullopt, std::string(59, 'm') + " xy", 30,
            [](TaskRecord& t) { t.state = TaskState::Running; });
  f.request("t-later", "s-later", sixty, 40, [](TaskRecord& t) {
    t.state = TaskState::Running;
    // An open question on the running task is what sets `asking` for the thread.
    t.question = record::Question::ask({}, 41);
  });
  // A second running task in the same thread: the first of the running list is the one shown.
  f.request("t-other-later", "s-later", "another", 50,
            [](TaskRecord& t) { t.state = TaskState::Running; });
  // Not the person's: a task of a work conversation, and one from another agent.
  f.request("t-work", "s-work", "work", 1, [](TaskRecord& t) { t.conversation = "s-work"; });
  f.request("t-delegated", "s-background", "from Bo", 1,
            [](TaskRecord& t) { t.origin = record::Origin::by_agent("Bo", "t-x"); });

  const auto listed = threads::agent_threads(*f.c.folder.engine, "p", "Ada");
  ASSERT_TRUE(listed) << listed.error().message();
  const std::vector<threads::AgentThread> expected{
      {.id = "s-later",
       .title = sixty,
       .updated_at = later.updated_at,
       .turns = 1,
       .running = "t-later",
       .asking = true},
      {.id = "s-plan", .title = "Plan the launch", .updated_at = plan.updated_at, .turns = 2},
      {.id = "s-main",
       .title = std::string(59, 'm') + "…",  // 62 characters: the first 60, blanks trimmed
       .updated_at = main.updated_at,
       .turns = 0,
       .running = "t-main",
       .is_default = true},
  };
  EXPECT_EQ(*listed, expected);

  // The JSON form: every key, in order, "default" for the default conversation.
  const auto written = threads::to_json(*listed);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->size(), 3u);
  // Entry 1 is s-plan, where nothing runs, so it shows that a key without a value is written as
  // null and not dropped.
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*written)[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "updated_at", "turns", "running",
                                            "asking", "default"}));
  EXPECT_TRUE((*written)[1]["running"].is_null());
  EXPECT_TRUE((*written)[2]["default"].get<bool>());
  EXPECT_TRUE((*written)[0]["updated_at"].is_string());

  // The title of the latest conversation with turns does not pass over a background one.
  f.chat("s-background", 3, [](SessionRecord& r) { r.background = true; });
  // The person's tasks are read once and handed in, so the title look-up works on that list.
  const auto tasks = threads::person_tasks(*f.c.folder.engine, "p");
  ASSERT_TRUE(tasks);
  const auto latest =
      threads::latest_thread_title(*f.c.folder.engine, *f.c.core->agents().agent("Ada"), *tasks);
  ASSERT_TRUE(latest) << latest.error().message();
  // The stored title is used because the one request in this conversation came from another agent
  // and does not name it.
  EXPECT_EQ(*latest, std::optional<std::string>("stored s-background"));
}

TEST(AgentThreads, RefusesAnAgentOfAnotherProjectAndADamagedRunningTask) {
  ThreadsFolder f;
  // Ada exists, but in `p`, and Nobody exists nowhere. Both give the same error, so the answer
  // does not reveal that the agent lives in another project.
  for (const char* project : {"q", "p"}) {
    const auto listed =
        threads::agent_threads(*f.c.folder.engine, project, project[0] == 'q' ? "Ada" : "Nobody");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().is<OrchError::UnknownAgent>()) << listed.error().debug();
  }
  (void)f.c.core->agents().update_agent("Ada",
                                        [](record::AgentRecord& a) { a.running = {"t-bad"}; });
  // A record that is there but does not read as a task. Unlike an id with no record, which is
  // skipped, it fails the whole listing.
  ASSERT_TRUE(f.c.folder.store->records().put(record::kTaskKind, "t-bad", "p",
                                              vok_core::json::Value{{"id", "t-bad"}}));
  const auto listed = threads::agent_threads(*f.c.folder.engine, "p", "Ada");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is<OrchError::Json>()) << listed.error().debug();
}

TEST(AgentThreads, FirstObjectivesNameEachConversationByItsFirstRequest) {
  record::AgentRecord ada;
  ada.name = "Ada";
  const auto task = [](std::optional<std::string> thread, std::string objective,
                       std::string owner = "Ada") {
    TaskRecord t = core_task("t");
    t.owner = std::move(owner);
    t.thread = std::move(thread);
    t.objective = std::move(objective);
    return t;
  };
  // Without a default conversation, requests without a thread name nothing.
  std::vector<TaskRecord> tasks{task(std::nullopt, "in the main chat"),
                                task("s-1", "  "),
                                task("s-1", "first\nsecond"),
                                task("s-1", "later"),
                                task("s-2", "Bo's", "Bo"),
                                task("s-3", std::string(61, 'x'))};
  EXPECT_EQ(
      threads::first_objectives(ada, tasks),
      (std::map<std::string, std::string>{{"s-1", "first"}, {"s-3", std::string(60, 'x') + "…"}}));
  // With a default conversation set, the same request without a thread now names it.
  ada.session = "s-main";
  EXPECT_EQ(threads::first_objectives(ada, tasks).at("s-main"), "in the main chat");
}

TEST(AgentChatScope, NamesTheScopeOfALiveAgentsOwnConversationOnly) {
  ThreadsFolder f;
  f.chat("s-plan", 1);
  f.chat("s-work", 1, [](SessionRecord& r) { r.work_item = "w-1"; });
  // Separates a failed read, which fails the test, from a successful look-up that finds no scope.
  const auto scope_of = [&](std::string_view project, std::string_view conversation) {
    auto found = threads::agent_chat_scope(*f.c.folder.engine, project, conversation);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
  };
  EXPECT_EQ(scope_of("p", "s-plan"), std::optional<std::string>(f.ada.scope));
  EXPECT_EQ(scope_of("p", "s-work"), std::nullopt);
  EXPECT_EQ(scope_of("p", "s-none"), std::nullopt);
  EXPECT_EQ(scope_of("q", "s-plan"), std::nullopt);
  // Nothing about the conversation changes here; ending its agent is enough to make the look-up
  // find none.
  ASSERT_TRUE(f.c.core->agents().terminate("Ada"));
  EXPECT_EQ(scope_of("p", "s-plan"), std::nullopt);
}

TEST(TurnChat, IsTheTasksThreadElseTheAgentsConversation) {
  record::AgentRecord ada;
  ada.name = "Ada";
  TaskRecord t = core_task("t");
  EXPECT_EQ(threads::turn_chat(t, ada), std::nullopt);
  ada.session = "s-main";
  EXPECT_EQ(threads::turn_chat(t, ada), std::optional<std::string>("s-main"));
  t.thread = "s-side";
  EXPECT_EQ(threads::turn_chat(t, ada), std::optional<std::string>("s-side"));
  // A true result means the agent was not refused: without a program model it may have several
  // threads.
  EXPECT_TRUE(threads::refuse_program(ada));
  ada.spec = spec::AgentSpec("Ada").with_model("agent:codex");
  const auto refused = threads::refuse_program(ada);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Ada runs on an agent program, one conversation");
}

}  // namespace
}  // namespace vok_orchestrate::testing
