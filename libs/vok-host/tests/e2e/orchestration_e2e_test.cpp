// The team through the host, on a real orchestrator of the window's project (the task runner
// on the scripted model): a task made by command asks before its change, its question reaches
// the feed and "hello", "approve" with the question's text id (from a paired device of the
// owner's) lets it finish; the orchestrator's events reach the feed as "orch" and
// "orch_text", an agent's result for a chat as "post", also for a task the page gives an
// agent for its chat; the stop waits for a running task.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "host_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_host::testing {
namespace {

using vok_os::sync::CancelToken;

// A paired browser or phone of the owner's.
const vok_server::HostCaller kDevice{.via = vok_server::HostCaller::Via::server,
                                     .scope = vok_server::CallerScope::device,
                                     .owner = "web:device",
                                     .device = "owner \u203a phone",
                                     .origin = {}};

// The window's project gets the real orchestrator; the files tool is on, so a task's change
// asks.
void with_team(vok_interact::interaction::App& app, const std::filesystem::path&) {
  app.builder = std::move(*app.builder).features({.files = true});
  app = std::move(app).with_orchestrate(
      std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
}

vok_interact::interaction::SharedOrchestrator orchestrator_of(Host& host) {
  return registry(host).cur()->about().orchestrator;
}

std::string command(Host& host, std::string_view line) {
  return answer_of(host, "command", Json{{"line", line}});
}

// The first "orch" event whose orchestrator event is of `type` (and names `task` when one is
// given), or null.
Json orch_of(const std::vector<Json>& seen, std::string_view type, std::string_view task = {}) {
  for (const auto& e : seen)
    if (e.value("kind", "") == "orch" && e["event"].value("type", "") == type &&
        (task.empty() || e["event"].value("task", "") == task))
      return e;
  return Json();
}

// The numbered "approval" of the task's question, as the window's approver was asked it.
Json approval_of(const std::vector<Json>& seen, std::string_view task) {
  for (const auto& e : seen)
    if (e.value("kind", "") == "approval" && e["request"].value("task", "") == task) return e;
  return Json();
}

// The task the reply of "/task" started.
std::string started_task(const std::string& reply) {
  const auto at = reply.find("started task ");
  if (at == std::string::npos) return {};
  const auto from = at + std::string_view("started task ").size();
  return reply.substr(from, reply.find('"', from) - from);
}

TEST(HostOrchestration, ATaskAsksAndAPairedDeviceAnswersItByItsQuestionsId) {
  HostFixture f({step("", call("files.write", Json{{"path", "notes.md"}, {"text", "short\n"}})),
                 step("Noted for the team.")},
                {}, with_team);
  Subscriber sub(*f.host);
  const auto o = orchestrator_of(*f.host);
  ASSERT_TRUE(o);
  const std::string project = o->project();
  EXPECT_EQ(command(*f.host, "/agent new bob"),
            R"({"report":{"blocks":[{"type":"text","text":"bob is ready","tone":"success"}]}})");
  const std::string task = started_task(command(*f.host, "/task bob keep the notes short"));
  ASSERT_FALSE(task.empty());

  // The question reaches the feed as the orchestrator's event, worded, and as the approval
  // the project's gate asked the person, which names the task's project.
  const auto seen = sub.wait([&](const std::vector<Json>& s) {
    return !orch_of(s, "asked", task).is_null() && !approval_of(s, task).is_null();
  });
  const Json asked = orch_of(seen, "asked", task);
  ASSERT_FALSE(asked.is_null());
  EXPECT_TRUE(asked["line"].is_string());
  EXPECT_EQ(asked["tone"].is_string(), true);
  const std::string question = asked["event"]["question"];
  const Json approval = approval_of(seen, task);
  ASSERT_FALSE(approval.is_null());
  EXPECT_EQ(approval["project"], (Json{{"id", project}, {"name", "vok"}}));
  EXPECT_EQ(approval["request"]["agent"], "bob");

  // "hello" lists the question once: as the open approval, so the kept question of the task
  // is left out; without that approval the kept question is the task's entry.
  auto hello = call_host(*f.host, "hello", Json::object(), kDevice);
  ASSERT_TRUE(hello) << hello.error().chain();
  const Json& approvals = (*hello)["approvals"];
  ASSERT_EQ(approvals.size(), 1U) << approvals.dump();
  EXPECT_EQ(approvals[0]["id"], approval["id"]);
  EXPECT_EQ(f.notices().kept_questions(approvals), Json::array());
  const Json kept = f.notices().kept_questions(Json::array());
  ASSERT_EQ(kept.size(), 1U) << kept.dump();
  EXPECT_EQ(kept[0]["id"], question);
  EXPECT_EQ(kept[0]["request"]["task"], task);
  EXPECT_EQ(kept[0]["request"]["action"], "files.write");
  EXPECT_EQ(kept[0]["line"], approval["line"]);
  EXPECT_EQ(kept[0]["title"], approval["title"]);
  // The gate's copy holds its grants for the agent; the kept question offers the same four.
  ASSERT_EQ(kept[0]["choices"].size(), 4U);
  EXPECT_EQ(kept[0]["choices"][0]["decision"], "allow_once");
  EXPECT_TRUE(kept[0]["session"].is_null());
  EXPECT_TRUE(kept[0]["chat"].is_null());
  EXPECT_EQ(kept[0]["project"], (Json{{"id", project}, {"name", "vok"}}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : kept[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "request", "line", "title", "choices", "session",
                                            "chat", "project"}));

  // A paired device of the owner's answers it by the question's id: both forms close, and
  // the task finishes with its change made.
  EXPECT_EQ(
      answer_of(*f.host, "approve", Json{{"id", question}, {"decision", "allow_once"}}, kDevice),
      "{}");
  const auto closes_of = [&](const std::vector<Json>& events, const Json& id) {
    return std::ranges::count_if(events, [&](const Json& e) {
      return e.value("kind", "") == "approval_closed" && e["id"] == id;
    });
  };
  // "approve" closed the question before it answered: the feed holds the close already.
  const auto replayed = f.host->replay_after(approval["seq"].get<std::uint64_t>());
  ASSERT_TRUE(replayed);
  std::vector<Json> backlog;
  for (const auto& e : *replayed) backlog.push_back(*e);
  EXPECT_GE(closes_of(backlog, question), 1);
  const auto done = sub.wait(
      [&](const std::vector<Json>& s) { return !orch_of(s, "task_finished", task).is_null(); });
  // Its own close only: the attention forwarder, which hears the orchestrator's "answered"
  // before the task finishes, leaves out a question "approve" closed.
  EXPECT_EQ(closes_of(done, question), 1);
  EXPECT_EQ(closes_of(done, approval["id"]), 1);
  const Json finished = orch_of(done, "task_finished", task);
  EXPECT_EQ(finished["event"]["state"], "done");
  EXPECT_EQ(finished["event"]["result"], "Noted for the team.");
  EXPECT_EQ(o->team().task(task)->state, vok_orchestrate::record::TaskState::Done);

  // Answered once: a second answer finds no question waiting, and "hello" lists none.
  EXPECT_EQ(answer_of(*f.host, "approve", Json{{"id", question}, {"decision", "deny"}}),
            "that question is no longer waiting");
  hello = call_host(*f.host, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["approvals"], Json::array());
  EXPECT_EQ(f.notices().task_project(task), (Json{{"id", project}, {"name", "vok"}}));
  EXPECT_TRUE(f.notices().task_project("t-unknown").is_null());
  EXPECT_TRUE(f.notices().task_project(std::nullopt).is_null());
}

TEST(HostOrchestration, AnAgentsStreamedTextReachesTheFeedUnnumbered) {
  HostFixture f({step("Short notes help everyone.")}, {}, with_team);
  Subscriber sub(*f.host);
  ASSERT_EQ(command(*f.host, "/agent new bob").find("bob is ready") != std::string::npos, true);
  const std::string task = started_task(command(*f.host, "/task bob say why notes help"));
  ASSERT_FALSE(task.empty());
  const auto seen = sub.wait(
      [&](const std::vector<Json>& s) { return !orch_of(s, "task_finished", task).is_null(); });
  std::string text;
  for (const auto& e : seen) {
    if (e.value("kind", "") != "orch_text") continue;
    EXPECT_FALSE(e.contains("seq")) << e.dump();
    EXPECT_EQ(e["task"], task);
    EXPECT_EQ(e["agent"], "bob");
    text += e.value("text", "");
  }
  // The answer's text, streamed piece by piece (the review after it may stream its own).
  EXPECT_TRUE(text.starts_with("Short notes help everyone.")) << text;
  // The text pieces are no "orch" events.
  EXPECT_TRUE(std::ranges::none_of(seen, [](const Json& e) {
    return e.value("kind", "") == "orch" && e["event"].contains("event") &&
           e["event"]["event"].value("type", "") == "text_delta";
  }));
}

// The chat hands bob the work without waiting; bob's result is posted into the chat.
TEST(HostOrchestration, AResultIsPostedIntoTheChatThatHandedTheWorkOn) {
  HostFixture f(
      {R"({"when":{"words":["ask bob"]},"tool_calls":[{"name":"agents.delegate","arguments":)"
       R"({"to":"bob","objective":"say why short notes help","wait":false}}]})",
       R"({"when":{"after_tool":true},"content":"Bob is on it."})",
       R"({"content":"Short notes are read."})"},
      {}, with_team);
  Subscriber sub(*f.host);
  ASSERT_NE(command(*f.host, "/agent new bob").find("bob is ready"), std::string::npos);
  const std::string chat = shown_session(*f.host);
  ASSERT_EQ(answer_of(*f.host, "send", Json{{"text", "Ask bob why short notes help"}}),
            R"({"started":true})");
  const auto seen =
      sub.wait([](const std::vector<Json>& s) { return Subscriber::count(s, "post") >= 1; });
  const Json post = last_of(seen, "post");
  ASSERT_FALSE(post.is_null());
  EXPECT_EQ(post["session"], chat);
  EXPECT_EQ(post["post"]["from"], "bob") << post.dump();
  EXPECT_NE(post["post"].dump().find("Short notes are read."), std::string::npos) << post.dump();
  // A post is no "orch" event.
  EXPECT_TRUE(orch_of(seen, "posted").is_null());
}

// "submit_task" on the window's project, as the page sends an "@agent" message of the chat.
Result<Value> submit_task_for(Host& host, const std::string& agent, Json task) {
  const Json location = (*call_host(host, "summary"))["location"];
  return call_host(
      host, "resource",
      Json{{"ref", Json{{"location", location}, {"kind", "project"}, {"id", ""}}},
           {"operation", Json{{"kind", "submit_task"},
                              {"input", Json{{"agent", agent}, {"task", std::move(task)}}}}}});
}

// A task the page gives bob for its chat starts at once, and bob's result is posted into that
// chat once.
TEST(HostOrchestration, ATaskGivenForAChatStartsAndItsResultIsPostedThereOnce) {
  // Bob's turn makes its answer, reviews and settles it: each of its model calls reads the same.
  const std::string answer = step("Short notes are read.");
  HostFixture f({answer, answer, answer}, {}, with_team);
  Subscriber sub(*f.host);
  const auto o = orchestrator_of(*f.host);
  ASSERT_TRUE(o);
  ASSERT_NE(command(*f.host, "/agent new bob").find("bob is ready"), std::string::npos);
  const std::string chat = shown_session(*f.host);
  auto started = submit_task_for(
      *f.host, "bob", Json{{"objective", "say why short notes help"}, {"report_to", chat}});
  ASSERT_TRUE(started) << started.error().chain();
  const std::string task = (*started)["task"].get<std::string>();
  const auto seen = sub.wait([&](const std::vector<Json>& s) {
    return Subscriber::count(s, "post") >= 1 && !orch_of(s, "task_finished", task).is_null();
  });
  const Json post = last_of(seen, "post");
  ASSERT_FALSE(post.is_null());
  EXPECT_EQ(post["session"], chat);
  EXPECT_EQ(post["post"]["from"], "bob") << post.dump();
  EXPECT_NE(post["post"].dump().find("Short notes are read."), std::string::npos) << post.dump();
  EXPECT_EQ(Subscriber::count(seen, "post"), 1u);

  const auto record = o->team().task(task);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, vok_orchestrate::record::TaskState::Done);
  EXPECT_EQ(record->report_to, chat);
  EXPECT_TRUE(record->reported);
  EXPECT_EQ(post["post"]["text"], record->result.value_or("(no result)"));
  // The chat holds the result once.
  const auto posts = vok_runtime::session::posts(*f.x().engine, chat, 0, 100);
  ASSERT_TRUE(posts) << posts.error().message();
  ASSERT_EQ(posts->size(), 1u);
  EXPECT_EQ(posts->front().post.from, "bob");
}

// The task's question answered through the approval the project's gate asked the person (its
// number, as the window answers it): the answer is in the task's stored record when "approve"
// says yes, so a stop right after it leaves the answer for the next start; the approval and
// the question close, and the task finishes.
TEST(HostOrchestration, ATasksCallAnsweredByItsApprovalsNumberIsStoredBeforeTheYes) {
  const struct {
    const char* name;
    const char* decision;
    const char* state;
  } cases[] = {
      {"allowed", "allow_always", "done"},
      {"denied", "deny", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture f({step("", call("files.write", Json{{"path", "notes.md"}, {"text", "short\n"}})),
                   step("Noted for the team.")},
                  {}, with_team);
    Subscriber sub(*f.host);
    const auto o = orchestrator_of(*f.host);
    ASSERT_TRUE(o);
    ASSERT_NE(command(*f.host, "/agent new bob").find("bob is ready"), std::string::npos);
    const std::string task = started_task(command(*f.host, "/task bob keep the notes short"));
    ASSERT_FALSE(task.empty());
    const auto seen = sub.wait([&](const std::vector<Json>& s) {
      return !orch_of(s, "asked", task).is_null() && !approval_of(s, task).is_null();
    });
    const Json approval = approval_of(seen, task);
    ASSERT_FALSE(approval.is_null());
    const std::string question = orch_of(seen, "asked", task)["event"]["question"];

    EXPECT_EQ(answer_of(*f.host, "approve", Json{{"id", approval["id"]}, {"decision", c.decision}}),
              "{}");
    // The approval is closed before "approve" answers, and only the first answer is taken.
    const auto replayed = f.host->replay_after(approval["seq"].get<std::uint64_t>());
    ASSERT_TRUE(replayed);
    EXPECT_EQ(std::ranges::count_if(*replayed,
                                    [&](const auto& e) {
                                      return (*e).value("kind", "") == "approval_closed" &&
                                             (*e)["id"] == approval["id"];
                                    }),
              1);
    EXPECT_EQ(answer_of(*f.host, "approve", Json{{"id", approval["id"]}, {"decision", "deny"}}),
              "that approval is no longer pending");
    // What a restart would read: the stored record, not the live one.
    const auto stored = f.x().engine->store()->records().get("orch_task", task);
    ASSERT_TRUE(stored && *stored);
    const Json& asked = (**stored)["question"];
    EXPECT_EQ(asked["id"], question) << (**stored).dump();
    EXPECT_EQ(asked["answer"], c.decision) << (**stored).dump();

    const auto done = sub.wait(
        [&](const std::vector<Json>& s) { return !orch_of(s, "task_finished", task).is_null(); });
    const auto closed = [&](const Json& id) {
      return std::ranges::count_if(done, [&](const Json& e) {
        return e.value("kind", "") == "approval_closed" && e["id"] == id;
      });
    };
    EXPECT_EQ(closed(approval["id"]), 1);
    EXPECT_EQ(closed(question), 1);
    EXPECT_EQ(orch_of(done, "task_finished", task)["event"]["state"], c.state);
    EXPECT_EQ(orch_of(done, "answered", task)["event"]["decision"], c.decision);
    auto hello = call_host(*f.host, "hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["approvals"], Json::array());
  }
}

// A task may report only into a chat of this project: another project's chat and one that
// does not exist are refused, and no task is made.
TEST(HostOrchestration, ATaskReportingIntoAChatNotOfThisProjectIsRefused) {
  HostFixture f({}, {}, with_team);
  const auto o = orchestrator_of(*f.host);
  ASSERT_TRUE(o);
  ASSERT_NE(command(*f.host, "/agent new bob").find("bob is ready"), std::string::npos);
  const auto& store = *f.x().engine->store();
  const auto elsewhere = vok_core::Project::create("elsewhere", "");
  ASSERT_TRUE(store.projects().put(elsewhere));
  const auto theirs = vok_runtime::session::SessionRecord::empty(vok_core::SessionId("s-elsewhere"),
                                                                 elsewhere.id, {}, std::nullopt);
  ASSERT_TRUE(store.sessions().put("s-elsewhere", elsewhere.id.str(),
                                   vok_core::json::to_value(theirs).value()));

  const struct {
    const char* name;
    Json report_to;
  } cases[] = {
      {"a chat that does not exist", "s-nowhere"},
      {"an empty chat id", ""},
      {"another project's chat", "s-elsewhere"},
  };
  for (const auto& c : cases) {
    auto r = submit_task_for(
        *f.host, "bob",
        Json{{"objective", "say why short notes help"}, {"report_to", c.report_to}});
    ASSERT_FALSE(r) << c.name << ": " << r->dump();
    EXPECT_EQ(r.error().message(), "the chat to report to is unavailable in this project")
        << c.name << ": " << r.error().chain();
  }
  const auto tasks = store.records().list("orch_task", std::nullopt);
  ASSERT_TRUE(tasks);
  EXPECT_TRUE(tasks->empty());
  EXPECT_TRUE(vok_runtime::session::posts(*f.x().engine, "s-elsewhere", 0, 100)->empty());
}

// Following the project's orchestrator again keeps its one forwarder: each event reaches the
// feed once.
TEST(HostOrchestration, FollowingTheSameProjectAgainKeepsOneForwarder) {
  HostFixture f({}, {}, with_team);
  Subscriber sub(*f.host);
  const auto o = orchestrator_of(*f.host);
  ASSERT_TRUE(o);
  f.x().picture().refresh(CancelToken::never());
  f.x().picture().refresh(CancelToken::never());
  ASSERT_NE(command(*f.host, "/agent new bob").find("bob is ready"), std::string::npos);
  ASSERT_NE(command(*f.host, "/agent new carol").find("carol is ready"), std::string::npos);
  const auto spawned = [](const std::vector<Json>& s, std::string_view agent) {
    return std::ranges::count_if(s, [&](const Json& e) {
      return e.value("kind", "") == "orch" && e["event"].value("type", "") == "agent_spawned" &&
             e["event"].value("agent", "") == agent;
    });
  };
  // Carol's event comes after bob's: once it is seen, bob's would have been seen twice.
  const auto seen = sub.wait([&](const std::vector<Json>& s) { return spawned(s, "carol") >= 1; });
  EXPECT_EQ(spawned(seen, "bob"), 1);
  EXPECT_EQ(spawned(seen, "carol"), 1);
}

TEST(HostOrchestration, TheStopWaitsUntilNoOrchestratedTaskRuns) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  HostFixture f({step(words)}, {},
                [](vok_interact::interaction::App& app, const std::filesystem::path& root) {
                  // Each streamed piece takes a while, so the task is still running when the
                  // stop begins.
                  ::setenv("VOK_MOCK_DELAY_MS", "40", 1);
                  with_team(app, root);
                });
  Subscriber sub(*f.host);
  const auto o = orchestrator_of(*f.host);
  ASSERT_TRUE(o);
  ASSERT_NE(command(*f.host, "/agent new bob").find("bob is ready"), std::string::npos);
  const std::string task = started_task(command(*f.host, "/task bob write forty words"));
  ASSERT_FALSE(task.empty());
  sub.wait([](const std::vector<Json>& s) { return Subscriber::count(s, "orch_text") >= 1; });
  ASSERT_EQ(o->team().running_tasks(), std::vector<std::string>{task});

  EXPECT_TRUE(f.host->stop(60'000, CancelToken::never()));
  EXPECT_EQ(o->team().running_tasks(), std::vector<std::string>{});
  EXPECT_NE(o->team().task(task)->state, vok_orchestrate::record::TaskState::Running);
}

}  // namespace
}  // namespace vok_host::testing
