// The work kinds through the host's "resource" method, on a real orchestrator of the window's
// project over a real store: a page of work items and one item in full (the execution shown,
// its conversations, usage, kept answer and template), the watch both leave behind, and the
// person's pending approvals that belong to an item.
#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/resources.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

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

}  // namespace
}  // namespace vok_host::testing
