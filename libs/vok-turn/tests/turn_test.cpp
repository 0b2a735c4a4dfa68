// The recorded turn without a window: an answered turn recorded, traced and worded; its
// approval questions through the caller's gate; a message not let in, which runs nothing; pending
// changes that finish late or never; the wording of a failed turn; and the pacing of a running
// turn's trace saves.
#include "vok_turn/turn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_turn/trace/stored.hpp"

namespace vok_turn {
namespace {

using vok_runtime::events::HarnessEvent;
using vok_sdk::VokError;
using vok_sdk::testing::call;
using vok_sdk::testing::Facade;
using vok_sdk::testing::Recorded;
using vok_sdk::testing::script;
using vok_sdk::testing::step;

vok_sdk::Vok turn_test_facade(const std::filesystem::path& root) {
  return VOK_MUST(
      vok_sdk::Vok::builder().store_root(root).provider(std::make_shared<Recorded>("[]")).build());
}

// A tool whose action holds the turn's lifecycle with a finishing step that fails a number of
// times (every time when `failures` is very large).
class TurnTestLedger final : public vok_tools::Adapter {
 public:
  explicit TurnTestLedger(int failures, vok_core::RiskTier tier = vok_core::RiskTier::Read)
      : failures_(failures), tier_(tier) {}
  std::string name() override { return "ledger"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {vok_tools::ActionDescriptor::create("ledger.note", "notes a line", tier_)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken&) override {
    ++runs;
    using HookResult = vok_tools::TurnLifecycle::Hook::result_type;
    auto hook = [this]() -> HookResult {
      ++attempts;
      if (failures_-- > 0)
        return std::unexpected(vok_tools::AdapterError::Lifecycle{"the ledger is locked"});
      return {};
    };
    auto life = std::make_shared<vok_tools::TurnLifecycle>(
        vok_tools::TurnLifecycle{"ledger", [] { return HookResult(); }, hook, hook});
    if (ctx.commit_fence) (void)ctx.commit_fence->register_lifecycle(life);
    return vok_tools::ActionOutput(vok_tools::Value{{"text", "noted"}});
  }
  std::atomic<int> attempts{0};
  std::atomic<int> runs{0};

 private:
  std::atomic<int> failures_;
  vok_core::RiskTier tier_;
};

// Answers every approval with one decision and keeps the actions it was asked about.
class TurnTestApprover final : public vok_runtime::approval::Approver {
 public:
  explicit TurnTestApprover(vok_runtime::approval::ApprovalDecision answer) : answer_(answer) {}
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest& request,
      const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex_);
    asked.push_back(request.action);
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  vok_runtime::approval::ApprovalDecision answer_;
  std::mutex mutex_;
};

TEST(RecordedTurn, AnAnsweredTurnIsRecordedTracedAndWorded) {
  auto ledger = std::make_shared<TurnTestLedger>(0);
  Facade f(std::make_shared<Recorded>(
               script({step("", call("ledger.note", vok_core::json::Value{{"line", "12 m"}})),
                       step("The hall is 12 m long.")})),
           vok_sdk::testing::builder().tool(ledger));
  auto conversation = VOK_MUST(f.vok.start_session(f.project().id));
  std::vector<std::string> tags;
  std::size_t lines = 0;
  TurnControl control;
  bool begun = false;
  control.begun = [&] { begun = true; };
  const TurnEnd end =
      run_turn(f.vok, conversation, "how long is the hall?", TurnSetup{}, control,
               [&](const HarnessEvent& e, const std::optional<activity::Activity>& l) {
                 tags.emplace_back(e.tag());
                 lines += l ? 1 : 0;
               });
  ASSERT_TRUE(end.ok()) << end.error_line().value_or("");
  EXPECT_TRUE(begun);
  EXPECT_EQ(end.answer(), "The hall is 12 m long.");
  EXPECT_FALSE(end.error_line());
  EXPECT_FALSE(end.footer.empty());
  EXPECT_TRUE(end.undelivered.empty());
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back(), "answer");
  EXPECT_GT(lines, 0U);                   // the tool call's line
  EXPECT_EQ(ledger->attempts.load(), 1);  // its change finished once
  // The record holds the events passed on; the conversation holds the turn once, and the
  // trace is stored under the turn's index.
  EXPECT_EQ(end.record.input, "how long is the hall?");
  ASSERT_FALSE(end.record.events.empty());
  EXPECT_EQ(end.record.events.back().event.tag(), "answer");
  EXPECT_TRUE(end.context);
  ASSERT_EQ(end.trace_index, std::optional<std::uint32_t>(0));
  const auto stored = VOK_MUST(f.vok.open_session(conversation.record.id.str()));
  ASSERT_EQ(stored.turns.size(), 1U);
  EXPECT_EQ(stored.turns[0].answer, "The hall is 12 m long.");
  const auto trace = trace::load_trace(f.store(), conversation.record.id.str(), 0);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->input, "how long is the hall?");
}

// A caller that starts the record before steps of its own (its admission) and finishes the
// turn after steps of its own (releasing the work): the record's time runs from the caller's
// start, the record stays live and only the running trace is stored until the finish, and the
// footer tells the record's time.
TEST(RecordedTurn, ACallersStartAndFinishBoundTheRecordAndTheFooterTellsItsTime) {
  Facade f(std::make_shared<Recorded>(script({step("Done.")})));
  auto conversation = VOK_MUST(f.vok.start_session(f.project().id));
  const auto base = std::chrono::steady_clock::now();
  auto shift = std::make_shared<std::atomic<std::int64_t>>(0);
  TurnControl control;
  control.recorder = trace::TurnRecorder::shared(
      [base, shift] { return base + std::chrono::milliseconds(shift->load()); });
  control.recorder->start("how long?");
  shift->store(7400);  // the caller's own steps before the turn took this long

  RanTurn ran = ran_turn(f.vok, conversation, "how long?", TurnSetup{.started = true}, control, {});
  ASSERT_TRUE(std::holds_alternative<vok_runtime::harness::HarnessOutcome>(ran.outcome));
  const trace::TurnRecord running = control.recorder->snapshot();
  EXPECT_TRUE(running.live);
  EXPECT_EQ(running.input, "how long?");
  ASSERT_FALSE(running.events.empty());
  EXPECT_EQ(running.events.back().event.tag(), "answer");
  const auto saved = trace::load_trace(f.store(), conversation.record.id.str(), 0);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->live);  // the running trace; the finished one comes with the finish

  shift->store(9000);
  const TurnEnd end = finish_turn(std::move(ran), conversation, control);
  ASSERT_TRUE(end.ok()) << end.error_line().value_or("");
  EXPECT_FALSE(end.record.live);
  EXPECT_EQ(end.record.elapsed_ms, 9000U);
  EXPECT_EQ(end.elapsed_ms, 9000U);
  EXPECT_NE(std::ranges::find(end.footer, "9.0s"), end.footer.end())
      << ::testing::PrintToString(end.footer);
  const auto stored = trace::load_trace(f.store(), conversation.record.id.str(), 0);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->live);
  EXPECT_EQ(stored->elapsed_ms, 9000U);
}

// A call that needs approval asks through the gate the caller gives, and runs only when the
// answer lets it.
TEST(RecordedTurn, ApprovalQuestionsGoThroughTheCallersGate) {
  using vok_runtime::approval::ApprovalDecision;
  const struct {
    ApprovalDecision answer;
    int runs;
  } cases[] = {{ApprovalDecision::AllowOnce, 1}, {ApprovalDecision::Deny, 0}};
  for (const auto& c : cases) {
    auto ledger = std::make_shared<TurnTestLedger>(0, vok_core::RiskTier::Mutate);
    Facade f(
        std::make_shared<Recorded>(script(
            {step("", call("ledger.note", vok_core::json::Value{{"line", "a"}})), step("Done.")})),
        vok_sdk::testing::builder().tool(ledger));
    auto conversation = VOK_MUST(f.vok.start_session(f.project().id));
    auto approver = std::make_shared<TurnTestApprover>(c.answer);
    std::vector<std::string> tags;
    const TurnEnd end = run_turn(
        f.vok, conversation, "Note a",
        TurnSetup{.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(approver)},
        TurnControl{}, [&](const HarnessEvent& e, const auto&) { tags.emplace_back(e.tag()); });
    ASSERT_TRUE(end.ok()) << end.error_line().value_or("");
    EXPECT_EQ(approver->asked, std::vector<std::string>{"ledger.note"});
    EXPECT_EQ(ledger->runs.load(), c.runs);
    EXPECT_NE(std::ranges::find(tags, "approval_requested"), tags.end());
    EXPECT_NE(std::ranges::find(tags, "approval_resolved"), tags.end());
  }
}

TEST(RecordedTurn, AMessageNotLetInRunsNothing) {
  Facade f(std::make_shared<Recorded>(script({step("never said")})));
  auto conversation = VOK_MUST(f.vok.start_session(f.project().id));
  TurnControl control;
  bool begun = false;
  control.begun = [&] { begun = true; };
  std::size_t events = 0;
  const TurnEnd end =
      run_turn(f.vok, conversation, "hello", TurnSetup{.refused = "the work was cancelled"},
               control, [&](const HarnessEvent&, const auto&) { ++events; });
  EXPECT_FALSE(end.ok());
  ASSERT_TRUE(end.failed());
  EXPECT_TRUE(std::holds_alternative<VokError::AdmissionRejected>(end.failed()->kind()));
  EXPECT_EQ(end.record.error, std::optional<std::string>(end.failed()->message()));
  EXPECT_FALSE(end.trace_index);
  EXPECT_FALSE(begun);
  EXPECT_EQ(events, 0U);
  EXPECT_TRUE(f.model->requests().empty());
  EXPECT_EQ(VOK_MUST(f.vok.open_session(conversation.record.id.str())).turns.size(), 0U);
}

// Pending changes are finished once, in the turn: the turn's own drain, then up to `attempts`
// more (none: until they finish), the pauses doubling up to the most, the retry told once; the
// program's stop ends the retries with nothing cancelled.
TEST(RecordedTurn, PendingChangesAreRetriedUntilTheyFinishTheAttemptsRunOutOrTheProgramStops) {
  using std::chrono::milliseconds;
  enum class Ends : std::uint8_t { finished, ran_out, stopped };
  // The pauses 10 ms and 20 ms, then `most` of 25 ms.
  const auto with_most = [](std::size_t most) {
    std::vector<milliseconds> out{milliseconds(10), milliseconds(20)};
    out.insert(out.end(), most, milliseconds(25));
    return out;
  };
  const struct {
    int failures;
    std::optional<std::size_t> attempts;
    std::size_t stop_at;  // the pause the program's stop ends (0: none)
    int drains;           // the tool's finishing steps run
    std::vector<milliseconds> pauses;
    Ends ends;
  } cases[] = {
      // The turn's own drain fails (its failure), the first retry too, the second finishes.
      {2, 8, 0, 3, {milliseconds(10)}, Ends::finished},
      // Nothing ever finishes: the turn's drain and four retries, three pauses between.
      {1'000'000, 4, 0, 5, {milliseconds(10), milliseconds(20), milliseconds(25)}, Ends::ran_out},
      // No limit: past the eighth retry, it finishes at the twelfth drain.
      {11, std::nullopt, 0, 12, with_most(8), Ends::finished},
      // No limit, nothing finishes: the stop in the sixth pause ends the retries.
      {1'000'000, std::nullopt, 6, 7, with_most(4), Ends::stopped},
  };
  for (const auto& c : cases) {
    auto ledger = std::make_shared<TurnTestLedger>(c.failures);
    Facade f(
        std::make_shared<Recorded>(script(
            {step("", call("ledger.note", vok_core::json::Value{{"line", "a"}})), step("Noted.")})),
        vok_sdk::testing::builder().tool(ledger));
    auto conversation = VOK_MUST(f.vok.start_session(f.project().id));
    TurnControl control;
    std::vector<milliseconds> pauses;
    int told = 0;
    control.finishing = Finishing{.attempts = c.attempts,
                                  .pause = milliseconds(10),
                                  .most_pause = milliseconds(25),
                                  .wait =
                                      [&](milliseconds p) {
                                        pauses.push_back(p);
                                        return pauses.size() == c.stop_at;
                                      },
                                  .retrying = [&] { ++told; }};
    const TurnEnd end = run_turn(f.vok, conversation, "Note a", TurnSetup{}, control, {});
    EXPECT_EQ(ledger->attempts.load(), c.drains) << c.failures;
    EXPECT_EQ(pauses, c.pauses) << c.failures;
    EXPECT_EQ(told, 1) << c.failures;
    EXPECT_FALSE(end.ok());
    EXPECT_EQ(end.stopped, c.ends == Ends::stopped) << c.failures;
    if (c.ends == Ends::ran_out) {
      EXPECT_EQ(end.error_line(),
                std::optional<std::string>("Could not finish this turn: the ledger is locked"));
      // The person's message comes back first, to be sent again; the token is cancelled.
      ASSERT_FALSE(end.undelivered.empty());
      EXPECT_EQ(end.undelivered.front(), "Note a");
      EXPECT_TRUE(control.cancel.is_cancelled());
    } else {
      // The turn's own drain failing is the turn's failure, stored with it; a stop leaves
      // the changes where they are and the message with the turn.
      EXPECT_FALSE(end.unfinished);
      EXPECT_EQ(end.error_line(), std::optional<std::string>("io: the ledger is locked"));
      EXPECT_TRUE(end.undelivered.empty());
    }
    EXPECT_TRUE(end.trace_index);  // the failed turn is recorded, with its trace
  }
}

TEST(TurnEnd, WordsAFailedTurnForThePerson) {
  const auto ended = [](VokError e) {
    return TurnEnd{.footer = {},
                   .undelivered = {},
                   .outcome = std::move(e),
                   .trace_index = {},
                   .elapsed_ms = 0};
  };
  const auto lost =
      ended(VokError(VokError::ResultNotStored{.answer = "a", .reason = "disk full"}));
  EXPECT_EQ(lost.error_line(), "the answer could not be saved: disk full");
  EXPECT_EQ(lost.answer(), "a");  // the answer is told even though it was not stored
  EXPECT_FALSE(lost.ok());
  const auto unusable = ended(vok_runtime::AgentError(
      vok_runtime::AgentError::UnusableReply{.provider = "mock", .detail = "no text"}));
  EXPECT_EQ(unusable.error_line(), "The model's reply could not be used.");
  EXPECT_FALSE(unusable.out_of_credit());

  const auto broke = ended(vok_model::ProviderError(
      vok_model::ProviderError::OutOfCredit{.provider = "acme", .detail = "balance is 0"}));
  ASSERT_TRUE(broke.out_of_credit());
  EXPECT_EQ(*vok_core::json::to_text(*broke.out_of_credit()),
            R"({"provider":"acme","message":"balance is 0","hint":"Add credit to your acme )"
            R"(account, or pick another model."})");
  // A provider's words that are not UTF-8 are repaired, so the notice is written whole.
  const auto garbled = ended(vok_model::ProviderError(
      vok_model::ProviderError::OutOfCredit{.provider = "acme", .detail = "balance \xFF is 0"}));
  ASSERT_TRUE(garbled.out_of_credit());
  EXPECT_EQ(garbled.out_of_credit()->message, "balance \xEF\xBF\xBD is 0");
  EXPECT_TRUE(vok_core::json::to_text(*garbled.out_of_credit()));
  EXPECT_FALSE(ended(vok_model::ProviderError(vok_model::ProviderError::Overloaded{
                         .provider = "acme", .detail = "busy"}))
                   .out_of_credit());

  vok_runtime::harness::HarnessOutcome stopped;
  stopped.cancelled = true;
  stopped.answer = "partly";
  stopped.steps = 2;
  TurnEnd answered{
      .footer = {}, .undelivered = {}, .outcome = stopped, .trace_index = {}, .elapsed_ms = 0};
  EXPECT_FALSE(answered.error_line());
  EXPECT_FALSE(answered.out_of_credit());
  EXPECT_TRUE(answered.ok());
  EXPECT_TRUE(answered.cancelled());
  EXPECT_EQ(answered.answer(), "partly");
  EXPECT_EQ(answered.steps(), 2U);
  // Changes that never finished make an answered turn a failed one, in their own words.
  answered.unfinished = "Could not finish this turn: locked";
  EXPECT_FALSE(answered.ok());
  EXPECT_EQ(answered.error_line(),
            std::optional<std::string>("Could not finish this turn: locked"));
}

TEST(Journal, SavesAtOnceOnlyWhatMattersAndTextAtMostOnceASecond) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto vok = turn_test_facade(root.path());
  auto recorder = trace::TurnRecorder::shared();
  recorder->start("hi");
  Journal journal(vok.engine()->store(), "s1", 0, trace::TraceMode::Full);
  const HarnessEvent delta{HarnessEvent::TextDelta{"a"}};
  const HarnessEvent context{HarnessEvent::Context{}};
  const HarnessEvent answer{HarnessEvent::Answer{"done", false}};
  journal.saw(context, *recorder);
  EXPECT_EQ(journal.saves(), 0U);
  journal.saw(delta, *recorder);
  journal.saw(delta, *recorder);
  EXPECT_EQ(journal.saves(), 1U);
  journal.saw(answer, *recorder);
  EXPECT_EQ(journal.saves(), 2U);
  EXPECT_TRUE(trace::load_trace(*vok.engine()->store(), "s1", 0));
}

// A save the store refuses is logged as the window's journal logs, and the turn goes on.
TEST(Journal, ASaveTheStoreRefusesIsLoggedUnderTheControllersTarget) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto vok = turn_test_facade(root.path());
  auto recorder = trace::TurnRecorder::shared();
  recorder->start("hi");
  Journal journal(vok.engine()->store(), "s1", 0, trace::TraceMode::Full);
  vok_test::run_sql(root.path() / "meta.db",
                    "DROP TABLE turn_trace_parts; DROP TABLE turn_traces;");
  vok_os::log::Capture log;
  journal.saw(HarnessEvent{HarnessEvent::Answer{"done", false}}, *recorder);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, vok_os::log::Level::warn);
  EXPECT_EQ(events[0].target, "vok_interact::interaction");
  EXPECT_TRUE(events[0].message.starts_with("a running turn's trace was not saved: "))
      << events[0].message;
}

// Every save is stored before `saw` returns, the streamed text's paced ones as the others, in
// order; and nothing lands after the journal was closed.
TEST(Journal, EverySaveIsStoredBeforeSawReturnsAndNoneAfterTheClose) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto vok = turn_test_facade(root.path());
  const auto& store = *vok.engine()->store();
  const HarnessEvent answer{HarnessEvent::Answer{"done", false}};
  const auto last_text = [&](std::uint32_t turn) -> std::string {
    const auto loaded = trace::load_trace(store, "s1", turn);
    if (!loaded || loaded->events.empty()) return "(none)";
    const auto* delta = std::get_if<HarnessEvent::TextDelta>(&loaded->events.back().event.kind);
    return delta ? delta->text : std::string(loaded->events.back().event.tag());
  };
  // Each journal's first streamed piece is a paced save; eight turns, each read back at once.
  for (std::uint32_t turn = 0; turn < 8; ++turn) {
    SCOPED_TRACE(turn);
    auto recorder = trace::TurnRecorder::shared();
    recorder->start("hi");
    Journal journal(vok.engine()->store(), "s1", turn, trace::TraceMode::Full);
    const HarnessEvent delta{HarnessEvent::TextDelta{::fmt::format("piece {}", turn)}};
    recorder->record(delta);
    journal.saw(delta, *recorder);
    EXPECT_EQ(journal.saves(), 1U);
    EXPECT_EQ(last_text(turn), ::fmt::format("piece {}", turn));
    recorder->record(answer);
    journal.saw(answer, *recorder);
    EXPECT_EQ(last_text(turn), "answer");
  }
  auto recorder = trace::TurnRecorder::shared();
  recorder->start("hi");
  Journal journal(vok.engine()->store(), "s1", 8, trace::TraceMode::Full);
  const HarnessEvent more{HarnessEvent::TextDelta{"b"}};
  recorder->record(more);
  journal.saw(more, *recorder);
  EXPECT_EQ(last_text(8), "b");
  journal.close();
  // The finished trace, saved after the close, is the one that stays.
  const trace::TurnRecord finished = recorder->finish(false, std::nullopt);
  ASSERT_TRUE(trace::save_trace(store, "s1", 8, finished, trace::TraceMode::Full));
  journal.saw(answer, *recorder);
  const auto loaded = trace::load_trace(store, "s1", 8);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->live);
}

}  // namespace
}  // namespace vok_turn
