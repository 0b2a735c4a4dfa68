// Whole turns through the facade with the scripted mock model, recorded as the interaction
// layer records them: an answer, a read tool call, a change whose approval is granted, one
// whose approval is denied, and a turn that stalls. Each turn's record is stored as its
// trace; then the store is reopened through a new facade and the trace, the call views, the
// context view, the usage view, the working-state view, the listing and the transcript are
// read back and compared with what was shown while the turns ran.
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/inspect/context_view.hpp"
#include "vok_turn/inspect/listings.hpp"
#include "vok_turn/inspect/state_view.hpp"
#include "vok_turn/inspect/transcript.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/labels/schedule.hpp"
#include "vok_turn/report/report.hpp"
#include "vok_turn/trace/stored.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_turn {
namespace {

namespace json = vok_core::json;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::events::HarnessEvent;
using vok_sdk::testing::call;
using vok_sdk::testing::Named;
using vok_sdk::testing::Recorded;
using vok_sdk::testing::step;

// The person: answers each approval with the next decision it was given.
class Person final : public vok_runtime::approval::Approver {
 public:
  explicit Person(std::deque<ApprovalDecision> decisions) : decisions_(std::move(decisions)) {}
  std::optional<ApprovalDecision> decide(const vok_runtime::approval::ApprovalRequest&,
                                         const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex_);
    const ApprovalDecision d = decisions_.front();
    decisions_.pop_front();
    return d;
  }

 private:
  std::mutex mutex_;
  std::deque<ApprovalDecision> decisions_;
};

vok_sdk::Vok facade(const std::filesystem::path& root, std::shared_ptr<Recorded> model) {
  return VOK_MUST(
      vok_sdk::Vok::builder().store_root(root).provider(std::move(model)).critic(false).build());
}

// What the page was shown of one turn while it ran and when it ended.
struct Shown {
  trace::TurnRecord record;
  std::vector<activity::Activity> activity;
};

std::string text(const auto& value) {
  return *json::to_text(value);
}

// The activity lines of a recorded turn, as the transcript rebuilds them.
std::vector<activity::Activity> lines_of(const trace::TurnRecord& record) {
  std::vector<activity::Activity> out;
  for (const auto& timed : record.events)
    if (auto a = activity::describe(labels::Labels(), {}, timed.event))
      out.push_back(std::move(*a));
  return out;
}

// The views of a conversation the person can open, from what the store holds.
struct Views {
  std::vector<std::string> traces;  // each turn's trace, as JSON
  std::vector<std::string> calls;   // each call view of every turn, as JSON
  std::string context;              // the context view of the last request
  std::string usage;                // the usage view and its report
  std::string state;                // the working-state view and its report
  std::string listing;              // the sessions report of the project
  std::string transcript;           // the transcript page of every turn
};

Views views_of(const vok_sdk::Vok& vok, const vok_runtime::session::Session& conversation,
               const std::vector<std::optional<trace::TurnRecord>>& records) {
  const auto& store = *vok.engine()->store();
  const std::string project = conversation.record.project.str();
  Views v;
  std::optional<vok_runtime::events::ContextReport> last;
  for (const auto& record : records) {
    if (!record) {
      v.traces.emplace_back("none");
      continue;
    }
    const trace::Trace t = trace::interpret(*record);
    v.traces.push_back(text(t));
    for (const auto& c : t.calls) v.calls.push_back(text(c));
    if (!t.requests.empty()) last = t.requests.back();
  }
  if (last) {
    const auto view = inspect::ContextView::build(*last, false, std::nullopt, inspect::KeptOut{});
    v.context = text(view.to_report());
  }
  const auto usage = inspect::UsageView::of(
      conversation.record.usage, "recorded mock-script",
      last ? std::optional(std::pair(last->total, last->budget)) : std::nullopt,
      inspect::Pricing{.input = 3, .output = 15, .cached = std::nullopt});
  v.usage = text(usage.to_report());
  const auto state = VOK_MUST(store.research().get_state(project, conversation.record.id.str()));
  const auto artifacts = VOK_MUST(store.projects().list_artifacts(project));
  v.state = text(
      inspect::StateView::build(state.value_or(vok_core::research::ResearchState{}), 6, artifacts)
          .to_report());
  std::vector<inspect::SessionSummary> listed;
  for (const auto& record :
       VOK_MUST(vok_runtime::session::list(*vok.engine(), conversation.record.project)))
    listed.push_back(
        inspect::SessionSummary::of(record, "house", record.id == conversation.record.id));
  v.listing = text(inspect::sessions_report(listed, vok_core::time::DateTime{2'000'000'000, 0, 0}));
  std::vector<inspect::TranscriptTurn> page;
  for (const auto& turn : VOK_MUST(conversation.transcript_page(*vok.engine(), std::nullopt, 20))) {
    const auto record = trace::load_trace(store, conversation.record.id.str(), turn.index);
    page.push_back(inspect::TranscriptTurn::of(
        turn, record ? lines_of(*record) : std::vector<activity::Activity>{}, record.has_value()));
  }
  v.transcript = text(page);
  return v;
}

TEST(RecordedTurns, WhatWasShownLiveIsReadBackAfterTheStoreIsReopened) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  auto model = std::make_shared<Recorded>(vok_sdk::testing::script({
      // 1: an answer
      step("The hall is 12.5 m long."),
      // 2: a read call, then the answer
      step("", call("notes.read", json::Value{{"path", "hall.md"}})),
      step("The notes say 12.5 m."),
      // 3: a change, approved
      step("", call("journal.write", json::Value{{"text", "hall: 12.5 m"}})),
      step("Written to the journal."),
      // 4: a change, denied
      step("", call("journal.write", json::Value{{"text", "width: 4 m"}})),
      // The denial reaches the model as the call's result; it answers without the change.
      step("Not written: the change was not allowed."),
      // 5: five steps without progress, then the forced answer
      step("Looking.", call("list_actions", json::Value{{"adapter", "notes"}})),
      step("Looking.", call("list_actions", json::Value{{"adapter", "journal"}})),
      step("Looking.", call("list_actions", json::Value{{"adapter", "notes"}})),
      step("Looking.", call("list_actions", json::Value{{"adapter", "journal"}})),
      step("Looking.", call("list_actions", json::Value{{"adapter", "notes"}})),
      step("Best guess: nothing more is known."),
  }));
  const std::vector<std::string> messages = {"How long is the hall?", "Read the hall notes",
                                             "Note the length", "Note the width",
                                             "What else is there?"};
  const auto person = std::make_shared<Person>(
      std::deque<ApprovalDecision>{ApprovalDecision::AllowOnce, ApprovalDecision::Deny});

  std::vector<Shown> shown;
  std::string session_id;
  Views live;
  {
    vok_sdk::Vok vok = facade(root.path(), model);
    const auto project = VOK_MUST(vok.create_project("house", "the house"));
    auto conversation = VOK_MUST(vok.start_session(project.id));
    session_id = conversation.record.id.str();
    const auto& store = *vok.engine()->store();
    const auto notes = Named::of("notes", {"read"}, vok_core::RiskTier::Read);
    const auto journal = Named::of("journal", {"write"}, vok_core::RiskTier::Mutate);
    const auto gate = std::make_shared<vok_runtime::approval::ApprovalGate>(person);
    for (const auto& message : messages) {
      auto recorder = trace::TurnRecorder::shared();
      recorder->start(message);
      Shown turn;
      vok_sdk::TurnOptions options;
      options.tools = {vok_sdk::TurnTools{.adapter = notes},
                       vok_sdk::TurnTools{.adapter = journal}};
      options.approvals = gate;
      const auto index = conversation.record.turn_count;
      const auto outcome =
          VOK_MUST(vok.ask_session(conversation, message, std::move(options), [&](HarnessEvent e) {
            if (auto a = activity::describe(labels::Labels(), {}, e))
              turn.activity.push_back(std::move(*a));
            recorder->record(std::move(e));
          }));
      turn.record = recorder->finish(outcome.cancelled, std::nullopt);
      ASSERT_TRUE(trace::save_trace(store, session_id, index, turn.record, trace::TraceMode::Full));
      ASSERT_TRUE(trace::keep_newest_traces(store, session_id, index));
      shown.push_back(std::move(turn));
    }
    ASSERT_EQ(conversation.record.turn_count, 5U);
    std::vector<std::optional<trace::TurnRecord>> records;
    for (const auto& s : shown) records.emplace_back(s.record);
    live = views_of(vok, conversation, records);
  }

  // What each turn showed, by kind of turn.
  const auto calls_of = [&](std::size_t turn) {
    return trace::interpret(shown[turn].record).calls;
  };
  EXPECT_TRUE(calls_of(0).empty());
  ASSERT_EQ(calls_of(1).size(), 1U);
  EXPECT_EQ(calls_of(1)[0].status, trace::CallStatus::Ok);
  ASSERT_EQ(calls_of(2).size(), 1U);
  EXPECT_EQ(calls_of(2)[0].status, trace::CallStatus::Ok);
  EXPECT_EQ(calls_of(2)[0].approval->decision, ApprovalDecision::AllowOnce);
  EXPECT_FALSE(calls_of(2)[0].approval->remembered);
  ASSERT_EQ(calls_of(3).size(), 1U);
  EXPECT_EQ(calls_of(3)[0].status, trace::CallStatus::Denied);
  bool stalled = false;
  for (const auto& e : trace::interpret(shown[4].record).entries)
    stalled = stalled || e.text == "stall: 5 idle steps, answer forced";
  EXPECT_TRUE(stalled);
  std::vector<std::string> labels;
  for (const auto& a : shown[2].activity) labels.push_back(a.label);
  EXPECT_NE(std::ranges::find(labels, "allowed once"), labels.end());
  labels.clear();
  for (const auto& a : shown[3].activity) labels.push_back(a.label);
  EXPECT_NE(std::ranges::find(labels, "denied"), labels.end());

  // The live activity lines are the ones rebuilt from each stored record.
  for (const auto& s : shown) EXPECT_EQ(text(s.activity), text(lines_of(s.record)));

  // Reopened: every view reads back as it was shown.
  vok_sdk::Vok reopened = facade(root.path(), std::make_shared<Recorded>("[]"));
  const auto conversation = VOK_MUST(reopened.open_session(session_id));
  std::vector<std::optional<trace::TurnRecord>> stored;
  for (std::uint32_t i = 0; i < 5; ++i)
    stored.push_back(trace::load_trace(*reopened.engine()->store(), session_id, i));
  const Views back = views_of(reopened, conversation, stored);
  EXPECT_EQ(back.traces, live.traces);
  EXPECT_EQ(back.calls, live.calls);
  EXPECT_EQ(back.context, live.context);
  EXPECT_EQ(back.usage, live.usage);
  EXPECT_EQ(back.state, live.state);
  EXPECT_EQ(back.listing, live.listing);
  EXPECT_EQ(back.transcript, live.transcript);
  EXPECT_FALSE(live.context.empty());
  EXPECT_NE(live.transcript.find(R"("has_trace":true)"), std::string::npos);
}

TEST(RecordedTurns, SummaryAndOffTracesAfterTheStoreIsReopened) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  auto model = std::make_shared<Recorded>(vok_sdk::testing::script({
      step("", call("notes.read", json::Value{{"path", "hall.md"}})),
      step("The notes say 12.5 m."),
      step("Nothing else."),
  }));
  std::string session_id;
  trace::TurnRecord first;
  {
    vok_sdk::Vok vok = facade(root.path(), model);
    const auto project = VOK_MUST(vok.create_project("house", "the house"));
    auto conversation = VOK_MUST(vok.start_session(project.id));
    session_id = conversation.record.id.str();
    const auto notes = Named::of("notes", {"read"}, vok_core::RiskTier::Read);
    for (const auto mode : {trace::TraceMode::Summary, trace::TraceMode::Off}) {
      auto recorder = trace::TurnRecorder::shared();
      recorder->start("read");
      vok_sdk::TurnOptions options;
      options.tools = {vok_sdk::TurnTools{.adapter = notes}};
      const auto index = conversation.record.turn_count;
      VOK_MUST(vok.ask_session(conversation, "read", std::move(options),
                               [&](HarnessEvent e) { recorder->record(std::move(e)); }));
      const auto record = recorder->finish(false, std::nullopt);
      if (index == 0) first = record;
      ASSERT_TRUE(trace::save_trace(*vok.engine()->store(), session_id, index, record, mode));
    }
  }
  vok_sdk::Vok reopened = facade(root.path(), std::make_shared<Recorded>("[]"));
  const auto& store = *reopened.engine()->store();
  const auto summary = trace::load_trace(store, session_id, 0);
  ASSERT_TRUE(summary);
  EXPECT_EQ(text(trace::interpret(*summary)),
            text(trace::interpret(*trace::for_storage(first, trace::TraceMode::Summary))));
  const auto calls = trace::interpret(*summary).calls;
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].input, json::Value::object());
  EXPECT_EQ(calls[0].status, trace::CallStatus::Ok);
  EXPECT_FALSE(trace::load_trace(store, session_id, 1));
}

TEST(ScheduleNames, AChangeNamesTheStoredScheduleItChanges) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  vok_sdk::Vok vok = facade(root.path(), std::make_shared<Recorded>("[]"));
  const auto& store = *vok.engine()->store();
  ASSERT_TRUE(store.records().put("orch_schedule", "s-1", "p",
                                  json::Value{{"id", "s-1"},
                                              {"task", {{"objective", "water the plants"}}},
                                              {"when", {{"at", "08:00"}}},
                                              {"says", "every day at 08:00"}}));
  ASSERT_TRUE(store.records().put("orch_schedule", "s-2", "p", json::Value{{"id", "s-2"}}));
  // The record's own reader lives above this component; this one takes a record with the
  // task's objective and the rule's words.
  const auto read = [](const json::Value& record) -> std::optional<labels::ScheduleNaming> {
    if (!record.contains("task") || !record.contains("says")) return std::nullopt;
    return labels::ScheduleNaming{.objective = record["task"]["objective"].get<std::string>(),
                                  .says = record["says"].get<std::string>()};
  };
  const labels::Labels labels({std::make_shared<labels::ScheduleNames>(vok, read)});
  vok_runtime::approval::ApprovalRequest request;
  request.action = "agents.schedule";
  request.input = json::Value{{"schedule", "s-1"}, {"run_now", true}};
  EXPECT_EQ(labels.approval_line(request),
            "Change \"water the plants\" (every day at 08:00): run it now");
  // A record that does not read as a schedule, and no record at all, leave the generic words.
  (*request.input)["schedule"] = "s-2";
  EXPECT_EQ(labels.approval_line(request), "Change a scheduled task: run it now");
  (*request.input)["schedule"] = "s-9";
  EXPECT_EQ(labels.approval_line(request), "Change a scheduled task: run it now");
}

}  // namespace
}  // namespace vok_turn
