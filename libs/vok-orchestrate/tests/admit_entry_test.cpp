// Admitting requests as work: a fresh admission's records, memory and events; replays;
// refusals that leave nothing; busy answers decided before anything is written; receipt
// numbers; follow-ups.
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "admit_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/transaction.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate {
namespace {

namespace json = vok_core::json;
using admission::WorkTarget;
using testing::AdmitCore;

constexpr std::size_t kTaskCreatedEvent = 3;
constexpr std::size_t kWorkEvent = 20;
constexpr std::size_t kBoardEvent = 22;

template <class T>
T admit_entry_read(const AdmitCore& c, std::string_view kind, std::string_view id) {
  const auto value = c.stored(kind, id);
  EXPECT_TRUE(value) << kind << " " << id;
  auto read = json::from_value<T>(value.value_or(json::Value()));
  EXPECT_TRUE(read) << read.error().message();
  return read ? *read : T{};
}

TEST(AdmitEntry, AnAgentRequestBecomesAQueuedTaskOnANewItemOfTheFirstBoard) {
  AdmitCore c;
  c.spawn("writer");
  c.events();
  const std::string objective(400, 'x');
  const auto r = c.admit(WorkTarget::agent("writer"), spec::TaskSpec(objective), "r1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, *admission::identity("p", "manual", "r1"));
  ASSERT_TRUE(r->task);
  EXPECT_EQ(r->task->size(), 34U);
  EXPECT_EQ(r->task->rfind("t-", 0), 0U);
  EXPECT_FALSE(r->turn);
  EXPECT_EQ(r->sequence, 1U);
  EXPECT_EQ(r->model, "default-model");
  EXPECT_EQ(c.events(), (std::vector<std::size_t>{kBoardEvent, kWorkEvent, kTaskCreatedEvent}));

  const auto task = admit_entry_read<record::TaskRecord>(c, record::kTaskKind, *r->task);
  EXPECT_EQ(task.state, record::TaskState::Queued);
  EXPECT_EQ(task.objective, objective);
  EXPECT_EQ(task.submission, r->id);
  EXPECT_EQ(task.conversation, r->conversation);
  EXPECT_EQ(task.item, r->work);
  ASSERT_TRUE(task.execution_scope);
  const auto item = admit_entry_read<board::WorkItem>(c, board::kWorkKind, r->work);
  EXPECT_EQ(item.state, board::WorkState::Doing);
  EXPECT_EQ(item.tasks, std::vector<std::string>{*r->task});
  EXPECT_EQ(item.owner, "writer");
  EXPECT_EQ(item.conversation, r->conversation);
  EXPECT_EQ(item.log.back().text.rfind("started " + *r->task + ": ", 0), 0U);
  const auto board = admit_entry_read<board::Board>(c, board::kBoardKind, item.board);
  EXPECT_EQ(board.goal, "Board");
  EXPECT_EQ(board.by, "user");
  const auto sub = admit_entry_read<admission::Submission>(c, admission::kSubmissionKind, r->id);
  EXPECT_EQ(sub.receipt, *r);
  ASSERT_TRUE(sub.agent);
  EXPECT_EQ(sub.agent->name, "writer");
  const auto session = c.folder.store->sessions().get(r->conversation);
  ASSERT_TRUE(session && *session);
  const auto conv = json::from_value<vok_runtime::session::SessionRecord>(**session);
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_EQ(conv->work_item, r->work);
  EXPECT_EQ(conv->execution_scope->str(), *task.execution_scope);
  EXPECT_EQ(conv->title, std::string(120, 'x') + "…");
  const auto scope = c.stored("session_execution_scope", *task.execution_scope);
  ASSERT_TRUE(scope);
  EXPECT_EQ(json::dump(*scope),
            R"({"session":")" + r->conversation + R"(","work":")" + r->work + R"("})");
  // Memory holds what the store holds, before the call returned; nothing started.
  const auto live = c.core->tasks().task(*r->task);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, record::TaskState::Queued);
  EXPECT_TRUE(c.core->work().item(r->work).has_value());
  const auto closed = c.resolver->closed_lanes();
  EXPECT_NE(std::ranges::find(closed, "p/work/" + r->id), closed.end());

  // The next request goes onto the same board, and makes no board.
  const auto next = c.admit(WorkTarget::agent("writer"), spec::TaskSpec("more"), "r2");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(admit_entry_read<board::WorkItem>(c, board::kWorkKind, next->work).board, item.board);
  EXPECT_EQ(c.events(), (std::vector<std::size_t>{kWorkEvent, kTaskCreatedEvent}));
}

TEST(AdmitEntry, ANewItemGoesOnTheBoardWithTheNewestActivity) {
  AdmitCore c;
  c.spawn("a");
  std::vector<board::Board> boards;
  for (const char* id : {"b-older", "b-newer"}) {
    board::Board b = board::Board::make("p", "user", id, std::nullopt);
    b.id = id;
    b.created_ms = boards.empty() ? 100 : 200;
    ASSERT_TRUE(c.folder.store->records().put(board::kBoardKind, b.id, "p", *json::to_value(b)));
    boards.push_back(b);
  }
  const auto board_of = [&](const std::string& key) {
    const auto r = c.admit(WorkTarget::agent("a"), spec::TaskSpec("work " + key), key);
    EXPECT_TRUE(r) << r.error().message();
    return r ? admit_entry_read<board::WorkItem>(c, board::kWorkKind, r->work).board : "";
  };
  board::WorkItem quiet = board::WorkItem::make("p", "b-older", "user", "quiet");
  quiet.updated_ms = 150;
  c.core->work().put_item(quiet);
  EXPECT_EQ(board_of("k1"), "b-newer");
  // The admitted item made the newer board the active one; a change on the older board's item
  // after it moves the next new item there.
  board::WorkItem busy = quiet;
  busy.updated_ms = record::now_ms() + 60'000;
  c.core->work().put_item(busy);
  EXPECT_EQ(board_of("k2"), "b-older");
}

// Boards of equal activity stand in descending order of id, as the board list shows them: a
// new item goes on the one the list shows first.
TEST(AdmitEntry, BetweenBoardsOfEqualActivityANewItemGoesOnTheOneTheListShowsFirst) {
  AdmitCore c;
  c.spawn("a");
  std::vector<board::Board> boards;
  for (const char* id : {"b-00000001", "b-00000002"}) {
    board::Board b = board::Board::make("p", "user", id, std::nullopt);
    b.id = id;
    b.created_ms = 100;
    ASSERT_TRUE(c.folder.store->records().put(board::kBoardKind, b.id, "p", *json::to_value(b)));
    boards.push_back(b);
  }
  const auto r = c.admit(WorkTarget::agent("a"), spec::TaskSpec("work"), "k1");
  ASSERT_TRUE(r) << r.error().message();
  const std::string listed_first = board::latest_by_activity(boards, {}).front().id;
  EXPECT_EQ(listed_first, "b-00000002");
  EXPECT_EQ(admit_entry_read<board::WorkItem>(c, board::kWorkKind, r->work).board, listed_first);
}

TEST(AdmitEntry, TheSameRequestIsAnsweredFromTheStoreAndAnotherUnderItsKeyIsRefused) {
  AdmitCore c;
  c.spawn("writer");
  const auto first = c.admit(WorkTarget::agent("writer"), spec::TaskSpec("write"), "r1");
  ASSERT_TRUE(first) << first.error().message();
  c.events();
  const auto before = c.footprint();
  const auto again = c.admit(WorkTarget::agent("writer"), spec::TaskSpec("write"), "r1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(c.events().empty());
  EXPECT_EQ(c.footprint(), before);
  // Also after the agent is gone: the replay is decided first.
  ASSERT_TRUE(c.core->agents().terminate("writer"));
  const auto late = c.admit(WorkTarget::agent("writer"), spec::TaskSpec("write"), "r1");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->id, first->id);
  for (const auto& other :
       {c.admit(WorkTarget::agent("writer"), spec::TaskSpec("write more"), "r1"),
        c.admit(WorkTarget::general(), spec::TaskSpec("write"), "r1"),
        admission::admit_work_followup(*c.core, WorkTarget::agent("writer"),
                                       spec::TaskSpec("write"), "manual", "r1", first->id)}) {
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "the submission key already names another request");
  }
}

TEST(AdmitEntry, OneRequestSentFromManyThreadsAtOnceIsAdmittedOnce) {
  AdmitCore c;
  c.spawn("writer");
  c.events();
  constexpr int kThreads = 8;
  std::vector<Result<admission::WorkReceipt>> got(kThreads,
                                                  std::unexpected(OrchError::not_allowed("")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        got[static_cast<std::size_t>(i)] =
            c.admit(WorkTarget::agent("writer"), spec::TaskSpec("write"), "r1");
      });
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *got[0]);
  }
  EXPECT_EQ(c.events(), (std::vector<std::size_t>{kBoardEvent, kWorkEvent, kTaskCreatedEvent}));
  const auto counts = c.footprint();
  EXPECT_EQ(counts.at("orch_task"), 1U);
  EXPECT_EQ(counts.at("orch_work_submission"), 1U);
  EXPECT_EQ(counts.at("sessions"), 1U);
}

TEST(AdmitEntry, RefusalsLeaveNothingBehind) {
  AdmitCore c;
  c.spawn("writer");
  c.spawn("gone");
  ASSERT_TRUE(c.core->agents().terminate("gone"));
  // An agent stored with a program this app has no catalog entry for.
  record::AgentRecord elsewhere = c.spawn("elsewhere");
  elsewhere.spec.model = "agent:codex";
  ASSERT_TRUE(record::save_agent(*c.folder.store, elsewhere));
  std::string many;
  for (int i = 0; i < 33; ++i)
    many += " art:" + std::string(7, 'a') + std::to_string(i % 10) +
            std::string(1, static_cast<char>('a' + i / 10));
  spec::TaskSpec general_attempts("a");
  general_attempts.max_attempts = 2;
  spec::TaskSpec general_rules("a");
  general_rules.rules.push_back({.ruleset = "r", .version = std::nullopt, .scope = {}});
  spec::TaskSpec agent_rules("a");
  agent_rules.rules.push_back({.ruleset = "r", .version = std::nullopt, .scope = {}});
  // An item of another project is none of this one's, and nothing tells that it exists.
  board::WorkItem elsewhere_item = board::WorkItem::make("q", "b-q", "user", "Theirs");
  elsewhere_item.id = "w-q";
  ASSERT_TRUE(c.folder.store->records().put(board::kWorkKind, elsewhere_item.id, "q",
                                            *vok_core::json::to_value(elsewhere_item)));
  struct Case {
    WorkTarget target;
    spec::TaskSpec spec;
    std::string error;
  };
  const std::vector<Case> cases = {
      {WorkTarget::agent("writer"), spec::TaskSpec(" \n\t "), "a task needs an objective"},
      {WorkTarget::agent("nobody"), spec::TaskSpec("a"), "no agent named `nobody`"},
      {WorkTarget::agent("gone"), spec::TaskSpec("a"), "agent `gone` is terminated"},
      {WorkTarget::agent("elsewhere"), spec::TaskSpec("a"),
       "`agent:codex` names nothing this app can run"},
      {WorkTarget::general(), general_attempts,
       "General accepts conversation messages; task policies require an agent"},
      {WorkTarget::general(), general_rules,
       "General accepts conversation messages; task policies require an agent"},
      {WorkTarget::agent("writer"), agent_rules, "no rule set `r`"},
      {WorkTarget::agent("writer"), spec::TaskSpec("a").with_item("w-none"),
       "no board item `w-none`"},
      {WorkTarget::agent("writer"), spec::TaskSpec("a").with_item("w-q"), "no board item `w-q`"},
      {WorkTarget::general(), spec::TaskSpec("a").with_item("w-q"), "no board item `w-q`"},
      {WorkTarget::agent("writer"), spec::TaskSpec("a").with_report_to("elsewhere"),
       "a work submission cannot report into another conversation"},
      {WorkTarget::agent("writer"), spec::TaskSpec("see art:abcdef12"),
       "no artifact `abcdef12` to pass on"},
      {WorkTarget::agent("writer"), spec::TaskSpec("see").with_context(many),
       "pass at most 32 files in one message"},
  };
  const auto before = c.footprint();
  c.events();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = c.admit(cases[i].target, cases[i].spec, "r" + std::to_string(i));
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message(), cases[i].error) << i;
  }
  EXPECT_EQ(c.footprint(), before);
  EXPECT_TRUE(c.events().empty());
}

TEST(AdmitEntry, BusyAnswersAreDecidedBeforeAnythingIsWritten) {
  AdmitCore c;
  c.spawn("a");
  c.spawn("b");
  // A General turn claims its conversation's turn; a task of `a` holds the second item.
  const auto general = c.admit(WorkTarget::general(), spec::TaskSpec("talk"), "g1");
  ASSERT_TRUE(general) << general.error().message();
  EXPECT_EQ(general->turn, 0U);
  EXPECT_FALSE(general->task);
  EXPECT_TRUE(c.stored(general::kSlotKind, general->conversation + "/0"));
  const auto held = c.admit(WorkTarget::agent("a"), spec::TaskSpec("work"), "a1");
  ASSERT_TRUE(held) << held.error().message();
  // An item of the board without a conversation, taken up by a task of `a`: admitting into
  // it would open a new conversation, were busy not decided first.
  board::WorkItem bare = board::WorkItem::make(
      "p", admit_entry_read<board::WorkItem>(c, board::kWorkKind, general->work).board, "user",
      "bare");
  ASSERT_TRUE(c.folder.store->records().put(board::kWorkKind, bare.id, "p", *json::to_value(bare)));
  ASSERT_TRUE(c.core->runs().create_run("a", spec::TaskSpec("take").with_item(bare.id),
                                        record::Origin::external(), std::nullopt, std::nullopt));
  c.events();
  const auto before = c.footprint();
  struct Case {
    WorkTarget target;
    std::string item;
  };
  const std::vector<Case> cases = {
      {WorkTarget::general(), general->work},   // the turn is claimed
      {WorkTarget::agent("a"), general->work},  // so for an agent too
      {WorkTarget::general(), held->work},      // an open task holds the item
      {WorkTarget::agent("b"), held->work},     // another agent's open task
      {WorkTarget::agent("b"), bare.id},        // the same, with no conversation yet
      {WorkTarget::general(), bare.id},
  };
  for (int round = 0; round < 10; ++round)
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string key = "busy-" + std::to_string(round) + "-" + std::to_string(i);
      const auto r = admission::try_admit_work_context(*c.core, cases[i].target,
                                                       spec::TaskSpec("x").with_item(cases[i].item),
                                                       "manual", key, std::nullopt);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(*r) << i;
    }
  EXPECT_EQ(c.footprint(), before);
  EXPECT_TRUE(c.events().empty());
  const auto refused =
      c.admit(WorkTarget::agent("b"), spec::TaskSpec("x").with_item(held->work), "busy-again");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this work is busy; wait for its answer");
  // The same agent is not held up by its own open task: a second task, the next number.
  const auto second =
      c.admit(WorkTarget::agent("a"), spec::TaskSpec("more").with_item(held->work), "a2");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->sequence, 2U);
  EXPECT_EQ(second->conversation, held->conversation);
  EXPECT_NE(second->task, held->task);
}

TEST(AdmitEntry, ARequestThatCanNeverBeAdmittedIsRefusedEvenWhileTheTurnIsClaimed) {
  AdmitCore c;
  // The General turn claims its conversation's current turn: an admission into it is busy.
  const auto general = c.admit(WorkTarget::general(), spec::TaskSpec("talk"), "g1");
  ASSERT_TRUE(general) << general.error().message();
  // An item that names that conversation, which belongs to the first item.
  board::WorkItem stray = board::WorkItem::make(
      "p", admit_entry_read<board::WorkItem>(c, board::kWorkKind, general->work).board, "user",
      "stray");
  stray.conversation = general->conversation;
  ASSERT_TRUE(
      c.folder.store->records().put(board::kWorkKind, stray.id, "p", *json::to_value(stray)));
  c.events();
  const auto before = c.footprint();
  struct Case {
    spec::TaskSpec spec;
    std::string error;
  };
  const std::vector<Case> cases = {
      {spec::TaskSpec("x").with_item(general->work).with_report_to("elsewhere"),
       "a work submission cannot report into another conversation"},
      {spec::TaskSpec("x").with_item(stray.id), "this conversation belongs to another work item"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r =
        admission::try_admit_work_context(*c.core, WorkTarget::general(), cases[i].spec, "manual",
                                          "never-" + std::to_string(i), std::nullopt);
    EXPECT_EQ(r ? std::string(*r ? "admitted" : "busy") : r.error().message(), cases[i].error) << i;
  }
  EXPECT_EQ(c.footprint(), before);
  EXPECT_TRUE(c.events().empty());
}

TEST(AdmitEntry, WorkGoesOnInItsOwnConversationWhileItLasts) {
  AdmitCore c;
  c.spawn("a");
  const auto first = c.admit(WorkTarget::agent("a"), spec::TaskSpec("work"), "a1");
  ASSERT_TRUE(first) << first.error().message();
  // A report into the work's own conversation is no report elsewhere: the task keeps none.
  const auto own = c.admit(
      WorkTarget::agent("a"),
      spec::TaskSpec("more").with_item(first->work).with_report_to(first->conversation), "a2");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->conversation, first->conversation);
  EXPECT_FALSE(admit_entry_read<record::TaskRecord>(c, record::kTaskKind, *own->task).report_to);
  spec::TaskSpec waits("later");
  waits.after.push_back("t-none");
  const auto unknown =
      c.admit(WorkTarget::agent("a"), std::move(waits).with_item(first->work), "a3");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no task `t-none`");
  ASSERT_EQ(vok_test::run_sql(c.folder.dir / "meta.db",
                              "DELETE FROM sessions WHERE id='" + first->conversation + "';"),
            "");
  const auto before = c.footprint();
  const auto gone =
      c.admit(WorkTarget::agent("a"), spec::TaskSpec("again").with_item(first->work), "a4");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "this work's conversation was deleted; start a new work item");
  EXPECT_EQ(c.footprint(), before);
}

TEST(AdmitEntry, AnItemOfAnActiveAutomationRunIsBusyUntilTheRunEnds) {
  AdmitCore c;
  c.spawn("a");
  const auto first = c.admit(WorkTarget::general(), spec::TaskSpec("start"), "g0");
  ASSERT_TRUE(first) << first.error().message();
  const std::string board =
      admit_entry_read<board::WorkItem>(c, board::kWorkKind, first->work).board;
  board::WorkItem item = board::WorkItem::make("p", board, "user", "run's item");
  item.run = "run-1";
  ASSERT_TRUE(c.folder.store->records().put(board::kWorkKind, item.id, "p", *json::to_value(item)));
  const auto ask = [&](const std::string& key) {
    return admission::try_admit_work_context(*c.core, WorkTarget::agent("a"),
                                             spec::TaskSpec("x").with_item(item.id), "manual", key,
                                             std::nullopt);
  };
  const auto missing = ask("m");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the automation execution is missing");
  // A run that does not read tells nothing of whether it still holds the item.
  for (const char* run : {R"({"phase":"finished"})", R"({"phase":7})", R"({})"}) {
    ASSERT_TRUE(c.folder.store->records().put("automation_run", "run-1", "p", *json::parse(run)));
    const auto r = ask(std::string("unreadable-") + run);
    ASSERT_FALSE(r) << run << (*r ? " admitted" : " busy");
    EXPECT_EQ(r.error().debug().rfind("Json(", 0), 0U) << r.error().debug();
  }
  for (const char* phase : {"pending", "running", "waiting_approval"}) {
    ASSERT_TRUE(c.folder.store->records().put(
        "automation_run", "run-1", "p",
        *json::parse(std::string(R"({"phase":")") + phase + R"("})")));
    const auto r = ask(std::string("busy-") + phase);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r) << phase;
  }
  ASSERT_TRUE(c.folder.store->records().put("automation_run", "run-1", "p",
                                            *json::parse(R"({"phase":"completed"})")));
  const auto admitted = ask("after");
  ASSERT_TRUE(admitted && *admitted) << (admitted ? "busy" : admitted.error().message());
  EXPECT_EQ((*admitted)->work, item.id);
}

TEST(AdmitEntry, TheReceiptCounterMustBeAWholeNumberBelowItsLimit) {
  AdmitCore c;
  c.spawn("a");
  const auto first = c.admit(WorkTarget::agent("a"), spec::TaskSpec("work"), "a1");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(core::Control{*c.core}.cancel(*first->task));
  struct Case {
    std::string counter;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"last":-1})", "the work receipt sequence is invalid"},
      {R"({"last":1.5})", "the work receipt sequence is invalid"},
      {R"({"last":"7"})", "the work receipt sequence is invalid"},
      {R"({})", "the work receipt sequence is invalid"},
      {R"({"last":18446744073709551615})", "the work receipt sequence limit was reached"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(c.folder.store->records().put(admission::kSequenceKind, first->work, "p",
                                              *json::parse(cases[i].counter)));
    const auto before = c.footprint();
    const auto r = c.admit(WorkTarget::agent("a"), spec::TaskSpec("x").with_item(first->work),
                           "n" + std::to_string(i));
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message(), cases[i].error);
    EXPECT_EQ(c.footprint(), before);
    EXPECT_EQ(json::dump(*c.stored(admission::kSequenceKind, first->work)),
              json::dump(*json::parse(cases[i].counter)));
  }
  ASSERT_TRUE(c.folder.store->records().put(admission::kSequenceKind, first->work, "p",
                                            *json::parse(R"({"last":7})")));
  const auto eighth =
      c.admit(WorkTarget::agent("a"), spec::TaskSpec("x").with_item(first->work), "n-ok");
  ASSERT_TRUE(eighth) << eighth.error().message();
  EXPECT_EQ(eighth->sequence, 8U);
}

TEST(AdmitEntry, AFollowUpContinuesItsExecutionsConversationOnly) {
  AdmitCore c;
  c.spawn("a");
  c.spawn("b");
  const auto first = c.admit(WorkTarget::agent("a"), spec::TaskSpec("work"), "a1");
  ASSERT_TRUE(first) << first.error().message();
  const auto other = c.admit(WorkTarget::agent("b"), spec::TaskSpec("elsewhere"), "b1");
  ASSERT_TRUE(other) << other.error().message();
  const auto follow = admission::admit_work_followup(
      *c.core, WorkTarget::agent("a"), spec::TaskSpec("and then").with_item(first->work), "manual",
      "a2", first->id);
  ASSERT_TRUE(follow) << follow.error().message();
  EXPECT_EQ(follow->conversation, first->conversation);
  EXPECT_EQ(follow->digest.rfind("v2:", 0), 0U);
  struct Case {
    WorkTarget target;
    std::string item;
    std::string execution;
    std::string error;
  };
  const std::vector<Case> cases = {
      {WorkTarget::agent("a"), first->work, "wr-none", "the selected execution is unavailable"},
      {WorkTarget::agent("a"), first->work, other->id,
       "the selected execution belongs to another work item or target"},
      {WorkTarget::general(), first->work, first->id,
       "the selected execution belongs to another work item or target"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = admission::admit_work_followup(
        *c.core, cases[i].target, spec::TaskSpec("x").with_item(cases[i].item), "manual",
        "f" + std::to_string(i), cases[i].execution);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message(), cases[i].error) << i;
  }
}

TEST(AdmitTransaction, AnAgentChangedSinceItWasReadIsRefused) {
  AdmitCore c;
  const auto agent = c.spawn("a");
  admission::Prepared in{.key = *admission::identity("p", "manual", "r"),
                         .project = "p",
                         .digest = "v1:x",
                         .agent = agent,
                         .spec = spec::TaskSpec("work"),
                         .target = WorkTarget::agent("a"),
                         .model = "m",
                         .origin = "manual",
                         .request = "r"};
  in.agent->spec.role = "another role";
  const auto before = c.footprint();
  const auto r =
      c.folder.store->records().transact("p", [&](vok_store::records::RecordTransaction& tx) {
        return admission::admit_in_transaction(tx, in);
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the agent changed; review it before submitting again");
  EXPECT_EQ(c.footprint(), before);
}

}  // namespace
}  // namespace vok_orchestrate
