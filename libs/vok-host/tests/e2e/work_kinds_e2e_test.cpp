// The work kinds through the host's "resource" method, on a real orchestrator of the window's
// project over a real store: a page of work items and one item in full (the execution shown,
// its conversations, usage, kept answer and template), the watch both leave behind, the
// person's pending approvals that belong to an item and the answers to them (each road, each
// refusal, one "approval_closed"), stopping an item's execution, archiving, a task's cancel and
// retry, and admission once per request key with its receipt and the start of admitted work.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../src/approvals.hpp"
#include "resource_team.hpp"
#include "team_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/resources.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/work_table.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/work_failure.hpp"
#include "vok_orchestrate/runs/admission.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_protocol/mutations.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_host::testing {
namespace {

using vok_orchestrate::admission::WorkReceipt;
using vok_orchestrate::admission::WorkTarget;

struct WorkRouter {
  TeamHost t;
  Host& host() { return *t.f.host; }
  Json location() { return (*call_host(host(), "summary"))["location"]; }
  Json ref() { return Json{{"location", location()}, {"kind", "project"}, {"id", ""}}; }
  Result<Value> op(std::string_view kind, Json input = Json::object(),
                   const vok_server::HostCaller& caller = kOwner) {
    return call_host(host(), "resource",
                     Json{{"ref", ref()}, {"operation", Json{{"kind", kind}, {"input", input}}}},
                     caller);
  }
  Json ok(std::string_view kind, Json input = Json::object()) {
    auto r = op(kind, std::move(input));
    EXPECT_TRUE(r) << kind << ": " << r.error().chain();
    return r ? *r : Json();
  }
  std::string error(std::string_view kind, Json input = Json::object()) {
    auto r = op(kind, std::move(input));
    return r ? "(answered " + r->dump() + ")" : r.error().message();
  }
  // Work for the agent `agent` (made when missing), admitted as a client's request.
  WorkReceipt admit(const std::string& agent, const std::string& objective,
                    const std::string& request) {
    if (!t.orchestrator(t.project())->team().agent(agent)) t.spawn(t.project(), agent, "");
    auto r = t.orchestrator(t.project())
                 ->admission()
                 .admit(WorkTarget::agent(agent), spec::TaskSpec(objective), "manual", request,
                        std::nullopt);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : WorkReceipt{};
  }
  // Writes the stored conversation `id` as a turn's end does (its turns kept).
  bool keep_conversation(const std::string& id, const Json& value) {
    auto done = t.store().records().transact(
        t.project(),
        [&](vok_store::records::RecordTransaction& tx) { return tx.put_session(id, value); });
    EXPECT_TRUE(done) << done.error().message();
    return done.has_value();
  }
  bool watching() {
    for (const auto& watcher : resources(host()).subscribers().aliases(
             vok_core::resource::ResourceKind::Project, t.project(), "orch"))
      if (watcher.kind == vok_core::resource::ResourceKind::Project) return true;
    return false;
  }
};

std::vector<std::string> titles(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["title"].get<std::string>());
  return out;
}

TEST(ResourceWork, AListPagesTheItemsAndWatchesTheOrchestrator) {
  WorkRouter r;
  r.admit("writer", "Write the notes", "k-1");
  r.admit("writer", "Draw the chart", "k-2");
  r.admit("writer", "Send the mail", "k-3");
  EXPECT_FALSE(r.watching());

  const Json all = r.ok("work_list");
  EXPECT_TRUE(r.watching());
  ASSERT_EQ(all["items"].size(), 3U) << all.dump();
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"items", "next"}));
  EXPECT_TRUE(all["next"].is_null());
  const Json& view = all["items"][0];
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"delivery_error",
                                                     "run",
                                                     "id",
                                                     "project",
                                                     "title",
                                                     "target",
                                                     "start_receipt",
                                                     "conversation",
                                                     "conversation_missing",
                                                     "root_task",
                                                     "tasks",
                                                     "state",
                                                     "status",
                                                     "reason",
                                                     "questions",
                                                     "summary",
                                                     "error",
                                                     "failures",
                                                     "outputs",
                                                     "origin",
                                                     "updated_ms",
                                                     "cancel_tasks",
                                                     "cancel_conversation",
                                                     "retry_task"}));
  EXPECT_EQ(view["origin"], "manual");

  // A page of two, then the rest from its cursor; a numeric cursor reads the first page.
  const Json first = r.ok("work_list", Json{{"limit", 2}});
  ASSERT_EQ(first["items"].size(), 2U);
  ASSERT_TRUE(first["next"].is_string());
  const Json rest = r.ok("work_list", Json{{"limit", 2}, {"cursor", first["next"]}});
  EXPECT_EQ(rest["items"].size(), 1U);
  EXPECT_TRUE(rest["next"].is_null());
  std::vector<std::string> seen = titles(first);
  seen.push_back(titles(rest)[0]);
  EXPECT_EQ(seen, titles(all));
  EXPECT_EQ(titles(r.ok("work_list", Json{{"limit", 2}, {"cursor", 7}})), titles(first));
  // A limit that is no count reads the default page; above the most, the most.
  EXPECT_EQ(r.ok("work_list", Json{{"limit", "2"}})["items"].size(), 3U);
  EXPECT_EQ(r.ok("work_list", Json{{"limit", 500}})["items"].size(), 3U);

  // Only JSON true lists archived work.
  const std::string archived_id = all["items"][0]["id"];
  ASSERT_TRUE(r.t.orchestrator(r.t.project())->admission().archive("user", archived_id, true));
  for (const Json& not_true : {Json("yes"), Json(1), Json(nullptr)}) {
    const Json page = r.ok("work_list", Json{{"archived", not_true}});
    EXPECT_EQ(page["items"].size(), 2U) << not_true;
  }
  const Json archived = r.ok("work_list", Json{{"archived", true}});
  ASSERT_EQ(archived["items"].size(), 1U);
  EXPECT_EQ(archived["items"][0]["id"], archived_id);
}

TEST(ResourceWork, AnItemShowsItsNewestExecutionWithUsageAndTemplate) {
  WorkRouter r;
  const WorkReceipt receipt = r.admit("writer", "Write the notes", "k-1");
  ASSERT_TRUE(receipt.task);
  // The task did its work: its answer and its usage.
  auto task = *r.t.orchestrator(r.t.project())->team().task(*receipt.task);
  task.result = "The notes are written.";
  task.usage.model_calls = 2;
  ASSERT_TRUE(vok_orchestrate::record::save_task(r.t.store(), task));

  const Json got = r.ok("work_get", Json{{"work", receipt.work}});
  EXPECT_EQ(keys_of(got),
            (std::vector<std::string>{"item", "transcript", "retained", "conversations", "usage",
                                      "template", "active_receipt"}));
  EXPECT_EQ(got["item"]["id"], receipt.work);
  EXPECT_EQ(got["item"]["conversation"], receipt.conversation);
  EXPECT_EQ(got["active_receipt"], receipt.id);
  EXPECT_EQ(got["conversations"], (Json::array({Json{{"receipt", receipt.id},
                                                     {"conversation", receipt.conversation},
                                                     {"at_ms", receipt.created_ms}}})));
  ASSERT_EQ(got["usage"].size(), 1U) << got["usage"].dump();
  EXPECT_EQ(got["usage"][0]["id"], *receipt.task);
  EXPECT_EQ(got["usage"][0]["label"], "Write the notes");
  EXPECT_EQ(got["usage"][0]["usage"]["model_calls"], 2);
  EXPECT_EQ(got["template"]["objective"], "Write the notes");
  EXPECT_EQ(got["template"]["target"], (Json{{"kind", "agent"}, {"name", "writer"}}));
  EXPECT_TRUE(r.watching());

  // Asking for the same execution by its receipt shows the same; another item's receipt is
  // refused.
  const Json chosen = r.ok("work_get", Json{{"work", receipt.work}, {"receipt", receipt.id}});
  EXPECT_EQ(chosen["active_receipt"], receipt.id);
  const WorkReceipt other = r.admit("writer", "Draw the chart", "k-2");
  EXPECT_EQ(r.error("work_get", Json{{"work", receipt.work}, {"receipt", other.id}}),
            "the selected execution belongs to another work item");
  // A receipt that is no string is not a choice.
  EXPECT_EQ(r.ok("work_get", Json{{"work", receipt.work}, {"receipt", 5}})["active_receipt"],
            receipt.id);
}

TEST(ResourceWork, AGeneralConversationsUsageCountsOnlyWithModelCalls) {
  WorkRouter r;
  auto orch = r.t.orchestrator(r.t.project());
  auto first = orch->admission().admit(WorkTarget::general(), spec::TaskSpec("talk it over"),
                                       "manual", "g-1", std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->task);
  const std::string conversation = first->conversation;
  auto item = [&] { return r.ok("work_get", Json{{"work", first->work}}); };

  // The admitted conversation is stored, without model calls yet: no usage; the template
  // repeats the request.
  Json got = item();
  EXPECT_EQ(got["item"]["conversation"], conversation);
  EXPECT_EQ(got["item"]["conversation_missing"], false);
  EXPECT_EQ(got["active_receipt"], first->id);
  EXPECT_EQ(got["usage"], Json::array());
  EXPECT_TRUE(got["retained"].is_null());
  EXPECT_EQ(got["template"]["objective"], "talk it over");
  EXPECT_EQ(got["template"]["target"]["kind"], "general");

  // Its stored usage counts once it has model calls, under the item's title.
  Json stored = VOK_MUST(r.t.store().sessions().get(conversation)).value();
  ASSERT_TRUE(stored["usage"].is_object()) << stored.dump();
  stored["usage"]["model_calls"] = 0;
  ASSERT_TRUE(r.keep_conversation(conversation, stored));
  EXPECT_EQ(item()["usage"], Json::array());
  stored["usage"]["model_calls"] = 3;
  stored["model"] = "mock-1";
  ASSERT_TRUE(r.keep_conversation(conversation, stored));
  got = item();
  ASSERT_EQ(got["usage"].size(), 1U) << got["usage"].dump();
  EXPECT_EQ(got["usage"][0], (Json{{"id", conversation},
                                   {"label", got["item"]["title"]},
                                   {"model", "mock-1"},
                                   {"usage", stored["usage"]}}));
}

TEST(ResourceWork, AMissingItemFailsAfterTheWatchIsFiled) {
  WorkRouter r;
  EXPECT_EQ(r.error("work_get", Json{{"work", "w-none"}}), "the work item is unavailable");
  EXPECT_TRUE(r.watching());
  EXPECT_EQ(r.error("work_get"), "the work item is unavailable");
}

// The person's pending approvals go to the item whose conversation asks them; one that names
// no conversation, or whose request does not read, goes to none.
TEST(ResourceWork, AnItemsQuestionsAreThePendingApprovalsOfItsConversation) {
  WorkRouter r;
  const WorkReceipt receipt = r.admit("writer", "Write the notes", "k-1");
  Json request = *vok_core::json::to_value(write_notes_request());
  Approvals& table = context(r.host()).approvals();
  std::vector<vok_os::sync::OneShot<vok_runtime::approval::ApprovalDecision>::Receiver> waiting;
  const auto ask = [&](Json notice) {
    auto [tx, rx] = vok_os::sync::OneShot<vok_runtime::approval::ApprovalDecision>::channel();
    const std::uint64_t id = table.next_id();
    table.open(id, std::move(notice), std::move(tx));
    waiting.push_back(std::move(rx));
    return id;
  };
  const std::uint64_t asked = ask(Json{{"request", request}, {"session", receipt.conversation}});
  ask(Json{{"request", request}});                                     // no conversation
  ask(Json{{"request", "write"}, {"session", receipt.conversation}});  // no request
  ask(Json{{"request", request}, {"session", "another-chat"}});        // another conversation

  const Json page = r.ok("work_list");
  ASSERT_EQ(page["items"].size(), 1U);
  const Json& questions = page["items"][0]["questions"];
  ASSERT_EQ(questions.size(), 1U) << questions.dump();
  EXPECT_EQ(questions[0]["id"], asked);
  EXPECT_EQ(r.ok("work_get", Json{{"work", receipt.work}})["item"]["questions"], questions);
}

// ---- answers, stops and marks ----

// A question of the item's own: an approval of the host's table asked in the item's
// conversation.
struct AskedApproval {
  std::uint64_t id = 0;
  vok_os::sync::OneShot<vok_runtime::approval::ApprovalDecision>::Receiver answer;
};
AskedApproval ask_in(Host& host, Json session) {
  Approvals& table = context(host).approvals();
  auto [tx, rx] = vok_os::sync::OneShot<vok_runtime::approval::ApprovalDecision>::channel();
  const std::uint64_t id = table.next_id();
  Json notice{{"request", *vok_core::json::to_value(write_notes_request())}};
  if (!session.is_null()) notice["session"] = std::move(session);
  table.open(id, std::move(notice), std::move(tx));
  return AskedApproval{.id = id, .answer = std::move(rx)};
}

TEST(ResourceWork, AnAnswerToTheItemsApprovalReachesItsAskerAndClosesItOnce) {
  WorkRouter r;
  Subscriber feed(r.host());
  const WorkReceipt receipt = r.admit("writer", "Write the notes", "k-1");
  AskedApproval asked = ask_in(r.host(), receipt.conversation);
  const Json answer{{"work", receipt.work}, {"decision", "allow_once"}, {"id", asked.id}};
  EXPECT_EQ(r.ok("work_answer", answer), Json::object());
  EXPECT_EQ(asked.answer.try_recv(), vok_runtime::approval::ApprovalDecision::AllowOnce);
  EXPECT_EQ(r.error("work_answer", answer), "that approval is no longer pending");

  // Another approval closed after it: the feed is in order, so by then it heard every close
  // of the first.
  AskedApproval later = ask_in(r.host(), receipt.conversation);
  EXPECT_EQ(
      r.ok("work_answer", Json{{"work", receipt.work}, {"decision", "deny"}, {"id", later.id}}),
      Json::object());
  const auto seen = feed.wait([&](const std::vector<Json>& events) {
    return std::ranges::any_of(events, [&](const Json& e) {
      return e.value("kind", "") == "approval_closed" && e["id"] == later.id;
    });
  });
  EXPECT_EQ(std::ranges::count_if(seen,
                                  [&](const Json& e) {
                                    return e.value("kind", "") == "approval_closed" &&
                                           e["id"] == asked.id;
                                  }),
            1);
}

TEST(ResourceWork, AnAnswerIsReadBeforeItsQuestionAndGoesOnlyToTheItemsOwn) {
  WorkRouter r;
  const WorkReceipt receipt = r.admit("writer", "Write the notes", "k-1");
  AskedApproval elsewhere = ask_in(r.host(), "another-chat");
  AskedApproval nowhere = ask_in(r.host(), nullptr);
  const auto answer = [&](Json decision, Json id) {
    Json input{{"work", receipt.work}, {"decision", std::move(decision)}};
    if (!id.is_discarded()) input["id"] = std::move(id);
    return r.error("work_answer", std::move(input));
  };
  const std::string bad_decision =
      vok_core::json::from_value<vok_runtime::approval::ApprovalDecision>(Json("maybe"))
          .error()
          .message();
  EXPECT_EQ(answer("maybe", elsewhere.id), bad_decision);
  EXPECT_EQ(answer("maybe", Json::value_t::discarded), bad_decision);
  for (const Json& none : {Json(-1), Json(1.5), Json(true), Json::array(), Json::object(),
                           Json{{"run", 7}}, Json(nullptr)})
    EXPECT_EQ(answer("allow_once", none), "which approval?") << none;
  EXPECT_EQ(answer("allow_once", Json::value_t::discarded), "which approval?");
  EXPECT_EQ(answer("allow_once", elsewhere.id), "that approval belongs to another conversation");
  EXPECT_EQ(answer("allow_once", nowhere.id), "that approval belongs to another conversation");
  EXPECT_EQ(answer("allow_once", "q-00000000"), "that approval is no longer pending");
  EXPECT_EQ(answer("allow_once", Json{{"run", "r-1"}}),
            "that approval belongs to another work item");
  // Neither refused approval was answered.
  EXPECT_FALSE(elsewhere.answer.try_recv());
  EXPECT_FALSE(nowhere.answer.try_recv());
  EXPECT_EQ(r.error("work_answer", Json{{"work", "w-none"}, {"decision", "deny"}, {"id", 1}}),
            "the work item is unavailable");
}

// A task below the item's task whose turn asks the person: its question is the item's, and an
// answer by its id reaches the turn.
TEST(ResourceWork, AnAnswerToATaskQuestionOfTheItemReachesItsTurn) {
  WorkRouter r;
  Subscriber feed(r.host());
  const WorkReceipt receipt = r.admit("writer", "Write the notes", "k-1");
  auto task = asking_task(r.t.factory->last(), "t-asking", "writer");
  task.parent = receipt.task;
  task.conversation = receipt.conversation;
  vok_interact::interaction::AskingTurn asking(r.t.factory->last(), task, write_notes_request());
  const Json view = r.ok("work_get", Json{{"work", receipt.work}})["item"];
  ASSERT_EQ(view["questions"].size(), 1U) << view.dump();
  EXPECT_EQ(view["questions"][0]["id"], asking.question);

  EXPECT_EQ(r.ok("work_answer",
                 Json{{"work", receipt.work}, {"decision", "allow_once"}, {"id", asking.question}}),
            Json::object());
  // The answer closed the question before it returned: the feed holds the close before
  // anything sent after the answer.
  context(r.host()).feed->send(Json{{"kind", "after_the_answer"}});
  const auto seen = feed.wait_for_kind("after_the_answer");
  const auto closed = std::ranges::find_if(seen, [&](const Json& e) {
    return e.value("kind", "") == "approval_closed" && e["id"] == asking.question;
  });
  const auto after = std::ranges::find_if(
      seen, [](const Json& e) { return e.value("kind", "") == "after_the_answer"; });
  EXPECT_LT(closed, after);
  EXPECT_EQ(asking.join(), vok_runtime::approval::ApprovalDecision::AllowOnce);
  EXPECT_EQ(r.error("work_answer",
                    Json{{"work", receipt.work}, {"decision", "deny"}, {"id", asking.question}}),
            "that approval is no longer pending");
}

// An item that two executions worked on in conversations of their own (the second one's
// records moved to another conversation, as an execution of its own would have made them).
TEST(ResourceWork, AStopOfSeveralExecutionsNeedsTheOneToStop) {
  WorkRouter r;
  const WorkReceipt first = r.admit("writer", "Write the notes", "k-1");
  auto orch = r.t.orchestrator(r.t.project());
  auto second = orch->admission().admit(WorkTarget::agent("writer"),
                                        spec::TaskSpec("Write more notes").with_item(first.work),
                                        "manual", "k-2", std::nullopt);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->work, first.work);
  const std::string elsewhere = "c-elsewhere";
  namespace admission = vok_orchestrate::admission;
  Json submission =
      VOK_MUST(r.t.store().records().get(admission::kSubmissionKind, second->id)).value();
  submission["receipt"]["conversation"] = elsewhere;
  ASSERT_TRUE(
      r.t.store().records().put(admission::kSubmissionKind, second->id, r.t.project(), submission));
  auto moved = *orch->team().task(*second->task);
  moved.conversation = elsewhere;
  ASSERT_TRUE(vok_orchestrate::record::save_task(r.t.store(), moved));
  ASSERT_EQ(r.ok("work_get", Json{{"work", first.work}})["conversations"].size(), 2U);

  // A stop asks each unfinished task to stop; the tasks here have no runner, so they stay until
  // one takes them up.
  auto core = r.t.factory->last();
  const auto stopping = [&](const WorkReceipt& w) {
    return core->tasks().stop_reason(*w.task).has_value();
  };
  EXPECT_EQ(r.error("work_cancel", Json{{"work", first.work}}), "choose the execution to stop");
  EXPECT_FALSE(stopping(first));
  EXPECT_FALSE(stopping(*second));

  EXPECT_EQ(r.ok("work_cancel", Json{{"work", first.work}, {"receipt", first.id}}), Json::object());
  EXPECT_TRUE(stopping(first));
  EXPECT_FALSE(stopping(*second));
  EXPECT_EQ(r.error("work_cancel", Json{{"work", first.work}, {"receipt", "nope"}}),
            "the selected execution belongs to another work item");
}

TEST(ResourceWork, ArchivingTakesOnlyFalseToRestoreAndAResolveNeedsItsExecution) {
  WorkRouter r;
  const WorkReceipt receipt = r.admit("writer", "Write the notes", "k-1");
  const auto archived = [&] { return r.ok("work_list", Json{{"archived", true}})["items"].size(); };
  EXPECT_EQ(r.ok("work_archive", Json{{"work", receipt.work}}), Json::object());
  EXPECT_EQ(archived(), 1U);
  EXPECT_EQ(r.ok("work_archive", Json{{"work", receipt.work}, {"archived", false}}),
            Json::object());
  EXPECT_EQ(archived(), 0U);
  EXPECT_EQ(r.ok("work_archive", Json{{"work", receipt.work}, {"archived", 0}}), Json::object());
  EXPECT_EQ(archived(), 1U);

  EXPECT_EQ(
      r.error("work_resolve", Json{{"work", receipt.work}, {"digest", "d"}}),
      vok_core::json::from_value<vok_orchestrate::general::WorkRunRef>(Json()).error().message());
}

// A task that does not stop within the bound (none runs it here): the answer says it is still
// stopping, and the cancellation stays asked for.
TEST(ResourceWork, ACancelledTaskThatDoesNotStopInTimeIsStopping) {
  WorkRouter r;
  const WorkReceipt receipt = r.admit("writer", "Write the notes", "k-1");
  EXPECT_EQ(r.ok("cancel_task", Json{{"task", *receipt.task}}), (Json{{"stopping", true}}));
  EXPECT_TRUE(r.t.factory->last()->tasks().stop_reason(*receipt.task).has_value());
  EXPECT_FALSE(r.op("cancel_task", Json{{"task", "t-none"}}));
  EXPECT_FALSE(r.op("retry_task", Json{{"task", "t-none"}}));
}

// The store keeps no way to delete a conversation; an item naming one that is not stored is
// what a deleted one leaves: its view says so and shows no transcript and nothing to repeat.
TEST(ResourceWork, AnItemWhoseConversationIsGoneShowsItMissing) {
  WorkRouter r;
  ASSERT_TRUE(r.t.orchestrator(r.t.project()));
  const std::string id = r.ok("board_add", Json{{"title", "Write the notes"}})["id"];
  auto core = r.t.factory->last();
  auto item = *core->work().item(id);
  item.conversation = "c-gone";
  ASSERT_TRUE(r.t.store().records().put(vok_orchestrate::board::kWorkKind, item.id, r.t.project(),
                                        VOK_MUST(vok_core::json::to_value(item))));
  core->work().put_item(item);

  const Json got = r.ok("work_get", Json{{"work", id}});
  EXPECT_EQ(got["item"]["conversation"], "c-gone") << got.dump();
  EXPECT_EQ(got["item"]["conversation_missing"], true);
  EXPECT_EQ(got["transcript"], Json::array());
  EXPECT_EQ(got["template"], nullptr);
  EXPECT_EQ(r.ok("work_cancel", Json{{"work", id}}), Json::object());
}

// An automation of the chat's project whose one step asks the person, started by hand and
// executed; the run once it waits for the answer.
vok_orchestrate::automation::Run waiting_run(const vok_orchestrate::core::Handle& core) {
  namespace automation = vok_orchestrate::automation;
  namespace runs = vok_orchestrate::runs;
  using vok_store::records::RecordTransaction;
  automation::Draft draft;
  draft.name = "Digest";
  draft.trigger = automation::trigger::Manual{};
  draft.steps = {automation::Step{
      .id = "review",
      .name = "Review",
      .action = automation::action::Approval{
          .title = "Post it?", .inputs = {automation::binding::Literal{"the digest"}}}}};
  automation::Revision revision{
      .automation = "a-1", .number = 1, .draft = std::move(draft), .created_ms = 1};
  revision.digest = VOK_MUST(revision.computed_digest());
  const std::string project = core->project();
  const automation::ManualStart start{.automation = "a-1", .expected = 1, .request = "r-1"};
  EXPECT_TRUE(core->store().records().transact(project, [&](RecordTransaction& tx) -> Status {
    VOK_TRY(automation::insert_revision(tx, revision));
    VOK_TRY(automation::put_definition(
        tx, automation::Definition{
                .id = "a-1", .project = project, .revision = 1, .created_ms = 1, .updated_ms = 1}));
    VOK_TRY(tx.put_record(automation::kManualStartKind, "a-1",
                          VOK_MUST(vok_core::json::to_value(start))));
    return {};
  }));
  runs::FrozenAdmission in{
      .automation = "a-1", .revision = 1, .origin = automation::origin::Manual{"r-1"}};
  in.input_digest = VOK_MUST(in.origin.input_digest("a-1", 1, {}));
  auto feed = core->events().subscribe();
  const auto admitted = VOK_MUST(runs::admit_frozen_run(*core, in));
  EXPECT_TRUE(runs::execute_run(*core, admitted.run.id));
  for (;;) {
    auto run = VOK_MUST(runs::stored_run(*core, admitted.run.id));
    if (!run || run->phase == automation::RunPhase::waiting_approval ||
        !automation::is_active(run->phase))
      return run.value_or(automation::Run{});
    (void)feed.recv(vok_os::sync::CancelToken::never());  // every change of the run sends one
  }
}

// A stop of an item whose automation run waits for the person stops the run: its driver
// settles it cancelled and the item goes back to do.
TEST(ResourceWork, AStopOfAnItemWithAnAutomationRunCancelsTheRun) {
  namespace automation = vok_orchestrate::automation;
  WorkRouter r;
  ASSERT_TRUE(r.t.orchestrator(r.t.project()));
  auto core = r.t.factory->last();
  const automation::Run run = waiting_run(core);
  ASSERT_EQ(run.phase, automation::RunPhase::waiting_approval);
  EXPECT_EQ(r.ok("work_get", Json{{"work", run.work}})["item"]["run"], run.id);

  auto feed = core->events().subscribe();
  ASSERT_EQ(r.ok("work_cancel", Json{{"work", run.work}}), Json::object());
  for (;;) {
    const auto now = VOK_MUST(vok_orchestrate::runs::stored_run(*core, run.id));
    ASSERT_TRUE(now);
    if (now->phase == automation::RunPhase::cancelled && !now->owner) {
      EXPECT_FALSE(now->error);
      break;
    }
    ASSERT_TRUE(feed.recv(vok_os::sync::CancelToken::never()));
  }
  // The work table takes the item the settlement stored right after its commit, then sends its
  // "work" event: the run read settled may be a moment ahead of it.
  std::optional<vok_orchestrate::board::WorkItem> item = core->work().item(run.work);
  while (item && item->state != vok_orchestrate::board::WorkState::Todo) {
    ASSERT_TRUE(feed.recv(vok_os::sync::CancelToken::never()));
    item = core->work().item(run.work);
  }
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, vok_orchestrate::board::WorkState::Todo);
  // A finished run stays as it is: a second stop changes nothing and answers {}.
  EXPECT_EQ(r.ok("work_cancel", Json{{"work", run.work}}), Json::object());
}

// A run's question answered from a phone while the store refuses the run's writes: the answer
// is not taken and the question still waits, so the change stays accepted (never "Nothing
// changed"), holds the device's next change, and its replay answers it once the store takes
// writes again. An answer a run's question could never take (one for the whole session, or no
// answer at all) settles as nothing changed and holds nothing.
TEST(ResourceWork, APhonesAnswerToARunsQuestionThatFailsWhileItWaitsIsKeptForTheRetry) {
  namespace automation = vok_orchestrate::automation;
  using vok_server::MutationFailure;
  WorkRouter r;
  ASSERT_TRUE(r.t.orchestrator(r.t.project()));
  auto core = r.t.factory->last();
  const automation::Run run = waiting_run(core);
  ASSERT_EQ(run.phase, automation::RunPhase::waiting_approval);
  ASSERT_EQ(run.steps.size(), 1u);
  ASSERT_TRUE(run.steps[0].question);
  const std::string question = run.steps[0].question->id;
  const std::string device(64, 'd');
  const std::string epoch(64, 'e');
  const auto never = vok_os::sync::CancelToken::never();
  const auto client = r.host().served().client;
  const auto answer = [&](std::string counter, std::string choice) {
    const vok_protocol::MutationRequest request{epoch,
                                                counter,
                                                "attention.answer",
                                                question,
                                                "digest-" + counter,
                                                Json{{"choiceId", std::move(choice)}}};
    return client->apply_client_mutation(device, request, never);
  };
  for (const auto& [counter, choice] :
       std::vector<std::pair<std::string, std::string>>{{"1", "allow_session"}, {"2", "maybe"}}) {
    const auto settled = answer(counter, choice);
    ASSERT_TRUE(settled) << choice << ": " << settled.error().error.chain();
    EXPECT_EQ(settled->status, "no_longer_applicable") << choice;
    EXPECT_EQ(settled->display, "Nothing changed") << choice;
  }

  const auto db = r.t.f.root.path() / "meta.db";
  ASSERT_EQ(vok_test::run_sql(db, fmt::format("CREATE TRIGGER phone_refuse_run BEFORE UPDATE ON "
                                              "records WHEN NEW.kind = '{}' "
                                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                                              automation::kRunKind)),
            "");
  const auto failed = answer("3", "allow_once");
  ASSERT_FALSE(failed) << failed->status << " " << failed->display;
  EXPECT_EQ(failed.error().kind, MutationFailure::Kind::internal);
  const auto next = answer("4", "deny");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, MutationFailure::Kind::counter_gap);
  EXPECT_EQ(VOK_MUST(vok_orchestrate::runs::stored_run(*core, run.id))->phase,
            automation::RunPhase::waiting_approval);

  ASSERT_EQ(vok_test::run_sql(db, "DROP TRIGGER phone_refuse_run;"), "");
  auto feed = core->events().subscribe();
  ASSERT_TRUE(client->resume_client_mutations(never));
  const auto replayed = answer("3", "allow_once");
  ASSERT_TRUE(replayed) << replayed.error().error.chain();
  EXPECT_EQ(replayed->status, "completed");
  EXPECT_EQ(replayed->display, "Recorded");
  for (;;) {
    const auto now = VOK_MUST(vok_orchestrate::runs::stored_run(*core, run.id));
    ASSERT_TRUE(now);
    if (!automation::is_active(now->phase)) {
      EXPECT_EQ(now->phase, automation::RunPhase::completed) << now->error.value_or("");
      break;
    }
    ASSERT_TRUE(feed.recv(never));
  }
}

// A task's question and an automation run's about a change in ".git" act as the person on
// this computer: a paired device never allows them, by any road it answers by ("approve", the
// work item's answer, its client's change, which settles as nothing changed), and may still
// turn them down.
TEST(ResourceWork, APairedDeviceMayNotAllowATaskOrRunQuestionAboutAProtectedFolder) {
  namespace automation = vok_orchestrate::automation;
  using vok_runtime::approval::ApprovalDecision;
  using vok_store::records::RecordTransaction;
  WorkRouter r;
  const WorkReceipt receipt = r.admit("writer", "Write the hook", "k-1");
  auto core = r.t.factory->last();
  auto hook = write_notes_request();
  hook.input = Json{{"path", ".git/hooks/pre-commit"}, {"text", "exit 0\n"}};
  auto task = asking_task(core, "t-hook", "writer");
  task.parent = receipt.task;
  task.conversation = receipt.conversation;
  vok_interact::interaction::AskingTurn asking(core, task, hook);

  // A run's turn asked to set the repository's file monitor.
  const automation::Run run = waiting_run(core);
  ASSERT_EQ(run.phase, automation::RunPhase::waiting_approval);
  auto config = write_notes_request();
  config.input = Json{{"path", ".git/config"}, {"text", "[core]\n\tfsmonitor = ./run\n"}};
  config.invocation = "inv-1";
  config.project = core->project();
  const auto monitor =
      VOK_MUST(automation::RunQuestion::for_action(run.revision.digest, "review", config));
  ASSERT_TRUE(
      core->store().records().transact(core->project(), [&](RecordTransaction& tx) -> Status {
        automation::Run stored = VOK_TRY(automation::load_run(tx, run.id));
        VOK_TRY(vok_orchestrate::runs::retain_question(tx, stored, monitor));
        stored.questions.emplace(monitor.id, monitor);
        return automation::save_run(tx, stored, 2);
      }));

  const auto client = r.host().served().client;
  const std::string device(64, 'd');
  const std::string epoch(64, 'e');
  int counter = 0;
  struct Road {
    std::string question;
    std::string work;
    Json id;  // as the work item's answer names it
    std::string path;
  };
  for (const auto& [question, work, id, path] : std::vector<Road>{
           {asking.question, receipt.work, asking.question, ".git/hooks/pre-commit"},
           {monitor.id, run.work,
            Json{{"run", run.id}, {"question", monitor.id}, {"digest", monitor.digest}},
            ".git/config"}}) {
    const std::string refusal =
        "a paired device may not change " + path +
        ": files in .git and the other protected folders are changed on this computer";
    EXPECT_EQ(answer_of(r.host(), "approve", Json{{"id", question}, {"decision", "allow_once"}},
                        kTeamPhone),
              refusal);
    const auto worked = r.op(
        "work_answer", Json{{"work", work}, {"decision", "allow_once"}, {"id", id}}, kTeamPhone);
    EXPECT_EQ(worked ? worked->dump() : worked.error().message(), refusal);
    const std::string count = std::to_string(++counter);
    const vok_protocol::MutationRequest request{epoch,
                                                count,
                                                "attention.answer",
                                                question,
                                                "digest-" + count,
                                                Json{{"choiceId", "allow_once"}}};
    const auto settled =
        client->apply_client_mutation(device, request, vok_os::sync::CancelToken::never());
    ASSERT_TRUE(settled) << settled.error().error.chain();
    EXPECT_EQ(settled->status, "no_longer_applicable") << path;
  }
  EXPECT_FALSE(
      VOK_MUST(vok_orchestrate::record::get_task(core->store(), "t-hook"))->question->answer);
  const auto stored = VOK_MUST(vok_orchestrate::runs::stored_run(*core, run.id));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->questions.at(monitor.id).decision);

  EXPECT_EQ(answer_of(r.host(), "approve", Json{{"id", asking.question}, {"decision", "deny"}},
                      kTeamPhone),
            "{}");
  EXPECT_EQ(asking.join(), ApprovalDecision::Deny);
}

// ---- admission ----

Json general_request(std::string objective, Json request_id) {
  Json input{{"target", {{"kind", "general"}, {"model", nullptr}}},
             {"task", {{"objective", std::move(objective)}}}};
  if (!request_id.is_null()) input["request_id"] = std::move(request_id);
  return input;
}

TEST(ResourceWork, ARequestIsAdmittedOnceAndItsReceiptReadsBack) {
  WorkRouter r;
  const Json first = r.ok("work_admit", general_request("Talk it over", "k-1"));
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"id", "project", "origin", "request", "digest",
                                      "conversation", "work", "task", "turn", "model", "created_ms",
                                      "sequence", "parent"}));
  EXPECT_EQ(first["origin"], "manual");
  EXPECT_EQ(first["request"], "k-1");
  EXPECT_TRUE(first["task"].is_null());
  EXPECT_EQ(r.ok("work_admit", general_request("Talk it over", "k-1")), first);
  EXPECT_EQ(r.ok("work_receipt", Json{{"request_id", "k-1"}}), first);
  EXPECT_TRUE(r.ok("work_receipt", Json{{"request_id", "never"}}).is_null());
  EXPECT_EQ(r.error("work_admit", general_request("Something else", "k-1")),
            "the submission key already names another request");
  for (const char* kind : {"work_admit", "work_receipt"})
    EXPECT_EQ(r.error(kind, general_request("Talk it over", nullptr)),
              "a submission needs an origin and a bounded request key")
        << kind;

  // A receipt that is no string is no follow-up: new work.
  Json numbered = general_request("Talk it over again", "k-2");
  numbered["receipt"] = 42;
  const Json second = r.ok("work_admit", numbered);
  EXPECT_NE(second["work"], first["work"]);
  // An empty string is a follow-up, of no execution.
  Json empty = general_request("Talk it over again", "k-3");
  empty["receipt"] = "";
  EXPECT_FALSE(r.op("work_admit", empty));
  EXPECT_TRUE(r.ok("work_receipt", Json{{"request_id", "k-3"}}).is_null());

  // The target is read first.
  const std::string no_target = vok_core::json::from_value<WorkTarget>(Json()).error().message();
  EXPECT_EQ(r.error("work_admit", Json{{"request_id", "k-4"}}), no_target);
}

TEST(ResourceWork, AdmittedWorkIsStartedOnce) {
  WorkRouter r;
  EXPECT_EQ(r.error("work_execute", Json{{"receipt", "nope"}}), "the admitted work is unavailable");
  EXPECT_EQ(r.error("work_execute"), "the admitted work is unavailable");
  const WorkReceipt receipt = r.admit("writer", "Write the notes", "k-1");
  const Json started = r.ok("work_execute", Json{{"receipt", receipt.id}});
  EXPECT_EQ(started["id"], receipt.id);
  EXPECT_EQ(started["task"], *receipt.task);
}

// Pending work of the default chat agent starts its turn on its own conversation; once
// started, a repeat answers the receipt and starts nothing.
TEST(ResourceWork, GeneralWorkStartsItsTurnOnItsConversationOnce) {
  WorkRouter r;
  Subscriber feed(r.host());
  const Json receipt = r.ok("work_admit", general_request("Say hello", "g-1"));
  const std::string id = receipt["id"];
  auto orch = r.t.orchestrator(r.t.project());
  ASSERT_EQ(*orch->admission().general_state(id),
            vok_orchestrate::general::GeneralWorkState::Pending);
  EXPECT_EQ(r.ok("work_execute", Json{{"receipt", id}}), receipt);
  const auto seen = feed.wait_for_kind("turn_finished");
  ASSERT_EQ(Subscriber::count(seen, "turn_finished"), 1U);
  EXPECT_NE(*orch->admission().general_state(id),
            vok_orchestrate::general::GeneralWorkState::Pending);
  EXPECT_EQ(r.ok("work_execute", Json{{"receipt", id}}), receipt);
}

}  // namespace
}  // namespace vok_host::testing
