// Report back and threads: a finished task's outcome posted once into the chat that asked,
// also late after a restart; a waiting chat turn takes it instead; which thread and chat a
// task belongs to; which conversation may be a thread; the root of a conversation chain.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/sessions.hpp"

namespace vok_orchestrate::core {
namespace {

using record::TaskRecord;
using record::TaskState;
using testing::AgentsCore;
using vok_runtime::session::PostKind;

std::string report_chat(AgentsCore& c, const std::string& project = "p", std::uint32_t turns = 0) {
  auto r = vok_runtime::session::SessionRecord::empty(
      vok_core::SessionId::create(), vok_core::ProjectId(project),
      vok_runtime::session::CarryPolicy{}, std::nullopt);
  r.turn_count = turns;
  EXPECT_TRUE(c.folder.store->sessions().create(r.id.str(), project, *vok_core::json::to_value(r)));
  return r.id.str();
}

std::vector<vok_runtime::session::Post> report_posts(AgentsCore& c, const std::string& chat) {
  auto got = vok_runtime::session::posts(*c.folder.engine, chat, 0, 100);
  EXPECT_TRUE(got) << got.error().message();
  std::vector<vok_runtime::session::Post> out;
  if (got)
    for (auto& e : *got) out.push_back(std::move(e.post));
  return out;
}

// A finished task of "Ada" that reports to `chat`.
TaskRecord report_task(const std::string& id, const std::string& chat, TaskState state,
                       std::optional<std::string> result, std::optional<std::string> error,
                       bool reply = false) {
  TaskRecord t = testing::core_task(id);
  t.owner = "Ada";
  t.objective = "check the build";
  t.report_to = chat;
  t.state = state;
  t.result = std::move(result);
  t.error = std::move(error);
  t.reply = reply;
  t.reported = false;
  return t;
}

TEST(ReportBack, PostsEachOutcomeAsItsKindSays) {
  struct Case {
    std::string name;
    TaskState state;
    std::optional<std::string> result;
    std::optional<std::string> error;
    bool reply;
    std::optional<std::tuple<std::string, bool, PostKind>> post;  // none: nothing posted
  };
  const std::vector<Case> cases = {
      {"done",
       TaskState::Done,
       "all green",
       {},
       false,
       std::tuple{"all green", true, PostKind::Result}},
      {"a reply without an answer",
       TaskState::Done,
       "  ",
       {},
       true,
       std::tuple{"It finished without an answer.", false, PostKind::Message}},
      {"no answer, no reply",
       TaskState::Done,
       {},
       {},
       false,
       std::tuple{"", true, PostKind::Result}},
      {"failed",
       TaskState::Failed,
       {},
       "it broke",
       false,
       std::tuple{"it broke", false, PostKind::Result}},
      {"failed without a text",
       TaskState::Failed,
       {},
       {},
       false,
       std::tuple{"", false, PostKind::Result}},
      {"a secret",
       TaskState::Done,
       "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789",
       {},
       false,
       std::tuple{"key [redacted]", true, PostKind::Result}},
      {"cancelled", TaskState::Cancelled, "half", {}, false, std::nullopt},
  };
  for (const Case& k : cases) {
    AgentsCore c;
    const std::string chat = report_chat(c);
    TaskRecord t = report_task("t-1", chat, k.state, k.result, k.error, k.reply);
    c.folder.save(t);
    c.core->tasks().add_task(t);
    c.core->chats().report_back(t);
    const auto posts = report_posts(c, chat);
    if (!k.post) {
      EXPECT_TRUE(posts.empty()) << k.name;
      EXPECT_FALSE(c.core->tasks().task("t-1")->reported) << k.name;
      continue;
    }
    ASSERT_EQ(posts.size(), 1u) << k.name;
    EXPECT_EQ(posts[0].from, "Ada") << k.name;
    EXPECT_EQ(posts[0].title, "check the build") << k.name;
    EXPECT_EQ(posts[0].text, std::get<0>(*k.post)) << k.name;
    EXPECT_EQ(posts[0].ok, std::get<1>(*k.post)) << k.name;
    EXPECT_EQ(posts[0].kind, std::get<2>(*k.post)) << k.name;
    EXPECT_TRUE(c.core->tasks().task("t-1")->reported) << k.name;
    EXPECT_TRUE(c.folder.stored("t-1")->reported) << k.name;
  }
}

TEST(ReportBack, TheTitleIsTheObjectiveClipped) {
  AgentsCore c;
  const std::string chat = report_chat(c);
  TaskRecord t = report_task("t-1", chat, TaskState::Done, "ok", {});
  t.objective = std::string(90, 'x');
  c.core->tasks().add_task(t);
  c.core->chats().report_back(t);
  EXPECT_EQ(report_posts(c, chat).at(0).title, std::string(80, 'x') + "…");
}

TEST(ReportBack, AFinishedTaskIsPostedOnceAlsoLateAfterARestart) {
  std::optional<AgentsCore> c(std::in_place);
  c->spawn("Ada");
  const std::string chat = report_chat(*c, "p", 2);
  const auto id = c->core->runs().create_run("Ada", spec::TaskSpec("sum it").with_report_to(chat),
                                             record::Origin::external(), {}, {});
  ASSERT_TRUE(id);
  c->driver.script(*id, [](Inner&, const std::string&, const vok_os::sync::CancelToken&) {
    return Final{.result = "42", .state = TaskState::Done};
  });
  auto feed = c->core->events().subscribe();
  ASSERT_TRUE(c->core->runs().start(*id));
  const auto posted = testing::next_event<event::kind::Posted>(feed);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->task, *id);
  EXPECT_EQ(posted->session, chat);
  c->core->waits().wait_drivers();
  ASSERT_EQ(report_posts(*c, chat).size(), 1u);
  // Announced as stored: after the chat's newest turn.
  EXPECT_EQ(posted->post, report_posts(*c, chat).at(0));
  EXPECT_EQ(posted->post.after, 1u);
  EXPECT_EQ(c->core->agents().agent("Ada")->tasks_done, 1u);

  // A crash between the post and the save of `reported`: the next start reports again and
  // adds nothing.
  TaskRecord stored = *c->folder.stored(*id);
  ASSERT_TRUE(stored.reported);
  stored.reported = false;
  c->folder.save(stored);
  std::shared_ptr<vok_store::Store> store = c->folder.store;
  EngineHandle engine = c->folder.engine;
  c->core.reset();
  for (int restart = 0; restart < 2; ++restart) {
    testing::TestDriver driver;
    auto again =
        *Inner::make(CoreSettings{.engine = engine, .project = "p", .driver = driver.driver()});
    const auto tasks = record::load_tasks(*store, "p");
    ASSERT_TRUE(tasks);
    for (const auto& t : tasks->records) again->tasks().add_task(t);
    again->chats().report_late(*id);
    auto gone = *record::get_task(*store, *id);
    EXPECT_TRUE(gone->reported);
  }
  auto posts = vok_runtime::session::posts(*engine, chat, 0, 100);
  EXPECT_EQ(posts->size(), 1u);
}

TEST(ReportBack, AnUnreachableChatLeavesTheTaskUnreported) {
  AgentsCore c;
  TaskRecord t = report_task("t-1", "no-such-chat", TaskState::Done, "ok", {});
  c.core->tasks().add_task(t);
  c.core->chats().report_back(t);
  EXPECT_FALSE(c.core->tasks().task("t-1")->reported);
}

TEST(ChatWait, AWaitingTurnTakesTheResultAndAnAbandonedWaitPostsIt) {
  AgentsCore c;
  const std::string chat = report_chat(c);
  TaskRecord t = report_task("t-1", chat, TaskState::Done, "ok", {});
  c.core->tasks().add_task(t);
  c.core->chats().add_chat_wait("t-1", chat);
  c.core->chats().add_chat_wait("t-1", chat);
  c.core->chats().report_back(t);  // a turn waits: nothing is posted
  EXPECT_TRUE(report_posts(c, chat).empty());
  c.core->chats().end_chat_wait("t-1", chat,
                                false);  // one of two waits ends; the other still holds
  EXPECT_TRUE(report_posts(c, chat).empty());
  c.core->chats().end_chat_wait("t-1", chat, false);
  EXPECT_EQ(report_posts(c, chat).size(), 1u);

  TaskRecord u = report_task("t-2", chat, TaskState::Done, "taken", {});
  c.core->tasks().add_task(u);
  c.core->chats().add_chat_wait("t-2", chat);
  c.core->chats().took(u, chat);
  c.core->chats().end_chat_wait("t-2", chat, true);
  c.core->chats().report_late("t-2");
  EXPECT_EQ(report_posts(c, chat).size(), 1u);  // the result it took is never posted
  EXPECT_TRUE(c.core->tasks().task("t-2")->reported);
}

TEST(Threads, ATaskRunsInAThreadOnlyWhenItIsTheAgentsOwn) {
  AgentsCore c;
  c.spawn("Ada");
  (void)c.core->agents().update_agent("Ada", [](record::AgentRecord& a) { a.session = "main"; });
  const auto make = [&](std::string id, std::optional<std::string> thread, bool conversation) {
    c.task(id, "Ada");
    (void)c.core->tasks().update_task(id, [&](TaskRecord& r) {
      r.thread = thread;
      if (conversation) r.conversation = "elsewhere";
    });
  };
  make("t-own", "side", false);
  make("t-main", "main", false);
  make("t-conv", "side", true);
  make("t-none", std::nullopt, false);
  EXPECT_EQ(c.core->tasks().task_thread("t-own"), "side");
  EXPECT_EQ(c.core->tasks().task_thread("t-main"), std::nullopt);
  EXPECT_EQ(c.core->tasks().chat_of_turn("t-main"), "main");
  EXPECT_EQ(c.core->tasks().task_thread("t-conv"), std::nullopt);
  EXPECT_EQ(c.core->tasks().chat_of_turn("t-none"), "main");
  EXPECT_EQ(c.core->tasks().task_thread("t-gone"), std::nullopt);
  EXPECT_EQ(core::thread_lane("p", "Ada", "side"), "p/Ada/thread/side");
}

TEST(Threads, OnlyAnUntiedConversationOfTheAgentsOwnScopeIsItsThread) {
  AgentsCore c;
  const auto ada = c.spawn("Ada");
  const auto bo = c.spawn("Bo");
  const std::string own = report_chat(c, ada.scope);
  EXPECT_TRUE(check_thread(*c.core, ada, own));
  EXPECT_EQ(check_thread(*c.core, bo, own).error().message(),
            "that conversation is not one of Bo's");
  EXPECT_EQ(check_thread(*c.core, ada, "missing").error().message(),
            "that conversation is not one of Ada's");
  record::AgentRecord program = ada;
  program.spec.model = "agent:codex";
  EXPECT_EQ(check_thread(*c.core, program, own).error().message(),
            "Ada runs on an agent program, one conversation");
}

TEST(Threads, TheRootFollowsHandOffsAndContinuations) {
  AgentsCore c;
  const auto add = [&](std::string id, record::Origin origin,
                       std::optional<std::string> continues) {
    TaskRecord t = testing::core_task(id);
    t.origin = std::move(origin);
    t.continues = std::move(continues);
    c.core->tasks().add_task(t);
  };
  add("t-a", record::Origin::external(), std::nullopt);
  add("t-b", record::Origin::by_agent("A", "t-a"), std::nullopt);
  add("t-c", record::Origin::external(), "t-b");
  add("t-self", record::Origin::external(), "t-self");
  add("t-x", record::Origin::external(), "t-y");
  add("t-y", record::Origin::external(), "t-x");
  auto state = c.core->live().lock();
  EXPECT_EQ(core::conversation_root(*state, "t-c"), "t-a");
  EXPECT_EQ(core::conversation_root(*state, "t-self"), "t-self");
  EXPECT_EQ(core::conversation_root(*state, "t-x").error().message(), "cyclic conversation origin");
  EXPECT_EQ(core::conversation_root(*state, "t-none").error().message(), "no task `t-none`");
}

}  // namespace
}  // namespace vok_orchestrate::core
