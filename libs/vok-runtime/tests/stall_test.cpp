// The stall limit, the forced answer through a scripted model, the self-check notes and the
// critic's request.
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_caller.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/stall.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_runtime::harness {
namespace {

using events::HarnessEvent;
using vok_model::Message;

// Picks the stall events out of a mixed stream, in the order they were sent, so that a test can
// count them without regard to other kinds.
std::vector<events::kinds::Stall> stalls(const std::vector<HarnessEvent>& events) {
  std::vector<events::kinds::Stall> out;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<HarnessEvent::Stall>(&e.kind)) out.push_back(*s);
  }
  return out;
}

TEST(StallLimit, NudgeTextIsByteExact) {
  // judge_step appends this text to the round as a message, so a change of wording changes what
  // the model reads.
  EXPECT_EQ(kStallNudge,
            "You have gathered no new evidence for several steps. Either call load_action(name) "
            "and then a concrete action to produce evidence, or stop now and give your best "
            "grounded answer. Do not repeat discovery calls you have already made.");
}

TEST(StallLimit, ProgressMeasureAndProgressTools) {
  // Cards, progress count and loaded actions add up, and failed retries are taken off: 3 + 2 + 4 -
  // 1 = 8.
  EXPECT_EQ(
      progress_measure(
          {.cards_created = 3, .progress_count = 2, .loaded_actions = 4, .failed_retries = 1}),
      8U);
  EXPECT_EQ(
      progress_measure(
          {.cards_created = 1, .progress_count = 0, .loaded_actions = 0, .failed_retries = 1}),
      0U);
  // Three retries against nothing gained give 0, not a negative or wrapped number.
  EXPECT_EQ(
      progress_measure(
          {.cards_created = 0, .progress_count = 0, .loaded_actions = 0, .failed_retries = 3}),
      0U);
  for (const char* name :
       {"record_note", "get_evidence", "record_state", "search_evidence", "search_knowledge"}) {
    EXPECT_TRUE(counts_as_progress(name)) << name;
  }
  // Finding, loading and presenting are not progress by themselves, and neither is an empty name.
  for (const char* name : {"load_action", "list_actions", "present", "find_capability", ""}) {
    EXPECT_FALSE(counts_as_progress(name)) << name;
  }
}

TEST(StallLimit, NudgesAtThreeIdleStepsAndStopsAfterFive) {
  // Lets the harness's info lines through to the capture. The filter is set back before the first
  // ASSERT below, because an early return there would otherwise leave it in place for later tests.
  vok_os::log::set_filter(*vok_os::log::Filter::parse("vok_runtime::harness=info"));
  vok_os::log::Capture log;
  StallState stall;
  std::vector<HarnessEvent> events;
  const auto sink = [&](HarnessEvent e) { events.push_back(std::move(e)); };
  std::vector<std::size_t> round_sizes;
  std::vector<bool> stops;
  for (int step = 0; step < 5; ++step) {
    // The measure passed to judge_step equals the mark at each step, so no step counts as progress
    // and the idle count runs 1, 2, 3, 4, 5.
    stall.progress_mark = 7;
    // A fresh round for each step: a size of 2 means that the nudge was added in this very step.
    std::vector<Message> round = {Message::user("tool result")};
    judge_step(stall, 7, round, sink);
    round_sizes.push_back(round.size());
    if (round.size() == 2) {
      EXPECT_EQ(round[1].content, kStallNudge);
    }
    // Asked after judge_step, so it sees the count that includes the current step.
    stops.push_back(stall_stop(stall, sink));
  }
  vok_os::log::set_filter(vok_os::log::Filter());
  // The nudge comes once in an idle run, at step 3, and isn't repeated at steps 4 and 5.
  EXPECT_EQ(round_sizes, (std::vector<std::size_t>{1, 1, 2, 1, 1}));
  EXPECT_EQ(stops, (std::vector<bool>{false, false, false, false, true}));
  const auto seen = stalls(events);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0], (events::kinds::Stall{.idle_steps = 3, .stopped = false}));
  EXPECT_EQ(seen[1], (events::kinds::Stall{.idle_steps = 5, .stopped = true}));
  const auto lines = log.events();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].message, "no progress; nudging the model");
  EXPECT_EQ(lines[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"idle_steps", "3"}}));
  EXPECT_EQ(lines[1].message, "no progress; forcing a final answer");
  EXPECT_EQ(lines[1].fields,
            (std::vector<std::pair<std::string, std::string>>{{"idle_steps", "5"}}));
}

TEST(StallLimit, ProgressResetsTheIdleRun) {
  StallState stall{.idle_steps = 2, .progress_mark = 4};
  std::vector<Message> round;
  // A measure of 5 is above the mark of 4, so the count goes back to 0 and no nudge is added.
  judge_step(stall, 5, round, [](HarnessEvent) {});
  EXPECT_EQ(stall.idle_steps, 0U);
  stall = {.idle_steps = 2, .progress_mark = 4};
  // A measure that falls below the mark is idle too, not just one that stays equal. The count goes
  // from 2 to 3, which adds the nudge: the one message in the round.
  judge_step(stall, 3, round, [](HarnessEvent) {});
  EXPECT_EQ(stall.idle_steps, 3U);
  EXPECT_EQ(round.size(), 1U);
}

TEST(SelfCheck, NotesFromATableOfTurns) {
  // Contains no evidence marker and no admission of uncertainty, so in the rows that use it the
  // other columns decide the result.
  const std::string plain = "The service restarts nightly.";
  const struct {
    // An empty answer fails first, whatever the other columns say. Wording such as "Unknown" or
    // "UNABLE TO" passes without evidence, in either case of letters. So does an [inv:...] marker,
    // though the note still counts 0 items.
    std::string answer;
    // Goes into the note, with the singular for exactly 1.
    std::size_t cited;
    // Excuses missing evidence even after 5 steps, but not a change left unchecked after the turn
    // was asked or forced.
    bool trivial;
    // A plain answer without evidence passes after 1 step and fails after 2.
    std::uint64_t steps;
    // An unchecked change fails the check only when asked or forced is set. With neither, the
    // answer passes and the note merely adds "checked after: no". Without checkable changes the
    // note says nothing about them.
    ChangeFacts changes;
    bool passed;
    std::string note;
  } cases[] = {
      {"", 3, true, 1, {}, false, "no answer produced"},
      {"Unknown: the log does not say.", 0, false, 5, {}, true, "answered; 0 evidence items cited"},
      {"I am UNABLE TO tell.", 0, false, 5, {}, true, "answered; 0 evidence items cited"},
      {"See [inv:1234abcd].", 0, false, 5, {}, true, "answered; 0 evidence items cited"},
      {plain, 0, true, 5, {}, true, "answered; 0 evidence items cited"},
      {plain, 0, false, 1, {}, true, "answered; 0 evidence items cited"},
      {plain,
       1,
       false,
       5,
       {.checkable_changes = 2, .checked = true, .asked = false, .forced = false},
       true,
       "answered; 1 evidence item cited; changed 2; checked after: yes"},
      {plain, 2, false, 5, {}, true, "answered; 2 evidence items cited"},
      {plain,
       0,
       false,
       2,
       {},
       false,
       "answer is ungrounded: no evidence cited and no uncertainty acknowledged"},
      {plain,
       3,
       true,
       5,
       {.checkable_changes = 1, .checked = false, .asked = true, .forced = false},
       false,
       "changed 1; checked after: no"},
      {plain,
       3,
       true,
       5,
       {.checkable_changes = 1, .checked = false, .asked = false, .forced = true},
       false,
       "changed 1; checked after: no"},
      {plain,
       3,
       false,
       5,
       {.checkable_changes = 1, .checked = false, .asked = false, .forced = false},
       true,
       "answered; 3 evidence items cited; changed 1; checked after: no"},
  };
  for (const auto& c : cases) {
    const SelfCheckResult r = self_check(c.answer, c.cited, c.trivial, c.steps, c.changes);
    // Several rows share the same answer, so the note is printed too, to tell which row failed.
    EXPECT_EQ(r.passed, c.passed) << c.answer << " / " << c.note;
    EXPECT_EQ(r.note, c.note) << c.answer;
  }
  std::vector<HarnessEvent> events;
  // The note travels as the event's detail, and exactly one event is sent.
  report_self_check({.passed = false, .note = "no answer produced"},
                    [&](HarnessEvent e) { events.push_back(std::move(e)); });
  EXPECT_EQ(events, (std::vector<HarnessEvent>{HarnessEvent{HarnessEvent::SelfCheck{
                        .passed = false, .detail = "no answer produced"}}}));
}

// The provider has no completions to give. That is enough for critic_runs, which only decides
// whether the critic should run.
Harness harness(TurnSettings settings = {}) {
  return Harness(router::ModelRouter(std::make_shared<vok_model::mock::MockProvider>(
                     std::deque<vok_model::Completion>{}, std::chrono::milliseconds(0))),
                 std::move(settings));
}

TEST(Critic, RunsOnlyForAFailedUngroundedAnswerOfANonTrivialTurn) {
  const Harness h = harness();
  const SelfCheckResult failed{.passed = false, .note = "x"};
  const ChangeFacts none{};
  const ChangeFacts unchecked{
      .checkable_changes = 1, .checked = false, .asked = true, .forced = false};
  // The one combination that runs the critic. Each line below changes a single input and must turn
  // the answer to no: a trivial turn, a passed check, an unchecked change, the critic switched off
  // in the settings.
  EXPECT_TRUE(critic_runs(h, false, failed, none));
  EXPECT_FALSE(critic_runs(h, true, failed, none));
  EXPECT_FALSE(critic_runs(h, false, {.passed = true, .note = ""}, none));
  EXPECT_FALSE(critic_runs(h, false, failed, unchecked));
  EXPECT_FALSE(critic_runs(harness({.critic = false}), false, failed, none));
}

TEST(Critic, SendsTheReviewerRequestAndKeepsTheDraftOnBlankOrFailure) {
  const profile::AgentProfile profile = profile::AgentProfile::defaults();
  vok_core::research::ResearchState state;
  state.goal = "find the leak";
  const CriticRequest request{
      .system_prompt = "SYSTEM", .state = state, .profile = profile, .budget = 6000};
  vok_test::ScriptedCaller script;
  // The outcomes are used up in this order, one for each run_critic call below: an answer with
  // spaces around it, a blank reply, an error, a stop.
  script.reply("  Revised answer.  ").reply(" \n ").fail(AgentError::not_allowed("down")).stopped();
  std::vector<HarnessEvent> events;
  const auto sink = [&](HarnessEvent e) { events.push_back(std::move(e)); };

  EXPECT_EQ(run_critic(request, "draft", "the note", script.caller(), sink), "Revised answer.");
  const vok_test::SeenCall& call = script.seen().at(0);
  EXPECT_EQ(call.role, events::CallRole::Critic);
  // The reviewer prompt is added to the turn's own system prompt, and the note of the failed check
  // goes into it, so the model is told what to repair.
  EXPECT_EQ(call.system,
            "SYSTEM\n\n" + profile.prompts.reviewer + " (the check that failed: the note)");
  ASSERT_EQ(call.messages.size(), 1U);
  // The rendered state ends with a line break of its own, and a blank-line separator follows it;
  // hence three breaks before the draft heading.
  EXPECT_EQ(call.messages[0].content,
            "== WORKING STATE ==\nGOAL: find the leak\n\n\n== DRAFT ANSWER ==\ndraft");
  EXPECT_FALSE(call.stream);
  EXPECT_EQ(call.tools, 0U);
  const auto* context = std::get_if<HarnessEvent::Context>(&events.at(0).kind);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->report.role, "critic");
  EXPECT_EQ(context->report.budget, 6000U);

  // Blank reply, error and stop all give no value, so the caller can't tell them apart and is left
  // with its draft. An error here doesn't become an error of the turn.
  EXPECT_EQ(run_critic(request, "draft", "n", script.caller(), sink), std::nullopt);
  EXPECT_EQ(run_critic(request, "draft", "n", script.caller(), sink), std::nullopt);
  EXPECT_EQ(run_critic(request, "draft", "n", script.caller(), sink), std::nullopt);
}

// The forced answer over a working set with one round.
class Forced : public ::testing::Test {
 protected:
  Forced() {
    // The pinned message comes first in the request, ahead of the rounds, as the message order
    // checked below shows.
    set.pin(Message::user("== TASK ==\ndo it"));
    set.push_round({Message::user("earlier")});
    state.goal = "g";
  }

  // The callbacks hold a pointer to the fixture, so what they count and record stays readable
  // after the call.
  ForcedAnswerInputs inputs() {
    return ForcedAnswerInputs{
        .refresh = [this]() -> Result<std::function<Status()>> {
          // Counted before the error is considered, so a refused refresh is included.
          ++refreshes;
          if (refresh_error) return std::unexpected(*refresh_error);
          // This check always succeeds, so a memory change in these tests comes from the script
          // alone.
          return std::function<Status()>([]() -> Status { return {}; });
        },
        .system_prompt = "SYSTEM",
        .state = state,
        .profile = profile,
        .working_set = set,
        .report =
            [this](const budget::Assembled& assembled, const Message& state_message) {
              // Keeps the state text that the report was made from, to compare it with the one
              // sent to the model.
              reported_state = state_message.content;
              events::ContextReport r;
              // The role and the tool rounds set here must not survive: force_answer is expected
              // to replace them with "synthesize" and 0, and to raise the task figure of 10 by the
              // size of its own prompt.
              r.role = "reason";
              r.task = 10;
              r.tool_rounds = 5;
              r.total = assembled.total;
              return r;
            }};
  }

  // Three outcomes must be kept apart: an error, a success without a value when the call was
  // stopped, and a success with text, which may be empty.
  Result<std::optional<std::string>> run() {
    return force_answer(inputs(), script.caller(),
                        [&](HarnessEvent e) { events.push_back(std::move(e)); });
  }

  profile::AgentProfile profile = profile::AgentProfile::defaults();
  vok_core::research::ResearchState state;
  budget::WorkingSet set{6000};
  vok_test::ScriptedCaller script;
  std::vector<HarnessEvent> events;
  int refreshes = 0;
  // While set, each refresh fails with this error.
  std::optional<AgentError> refresh_error;
  std::string reported_state;
};

TEST_F(Forced, AsksTheStrongModelWithTheStateAndTheSynthesizePrompt) {
  script.reply("  The answer.  ");
  const auto answer = run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::optional<std::string>("The answer."));
  EXPECT_EQ(refreshes, 1);
  const vok_test::SeenCall& call = script.seen().at(0);
  EXPECT_EQ(call.role, events::CallRole::Synthesize);
  EXPECT_EQ(call.system, "SYSTEM");
  EXPECT_TRUE(call.stream);
  EXPECT_EQ(call.tools, 0U);
  EXPECT_TRUE(call.memory_check);
  ASSERT_EQ(call.messages.size(), 4U);
  EXPECT_EQ(call.messages[0].content, "== TASK ==\ndo it");
  EXPECT_EQ(call.messages[1].content, "earlier");
  EXPECT_EQ(call.messages[2].content, "== WORKING STATE ==\nGOAL: g\n");
  EXPECT_EQ(reported_state, call.messages[2].content);
  EXPECT_EQ(call.messages[3].content, profile.prompts.synthesize);

  // The closing prompt is sent after the assembled messages, so its tokens are added to the task
  // share of the report: 10 + synth.
  const std::uint32_t synth =
      budget::WorkingSet::message_tokens(Message::user(profile.prompts.synthesize));
  ASSERT_EQ(events.size(), 1U);
  const auto* context = std::get_if<HarnessEvent::Context>(&events[0].kind);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->report.role, "synthesize");
  EXPECT_EQ(context->report.task, 10 + synth);
  EXPECT_EQ(context->report.tool_rounds, 0U);
}

TEST_F(Forced, MemoryChangesAreTriedAgainTwice) {
  // Each attempt starts over with its own refresh and its own context event, so two failures and a
  // reply make three of both.
  script.fail(AgentError(AgentError::MemoryChanged{}))
      .fail(AgentError(AgentError::MemoryChanged{}))
      .reply("third");
  const auto answer = run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::optional<std::string>("third"));
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(events.size(), 3U);

  vok_test::ScriptedCaller three;
  three.fail(AgentError(AgentError::MemoryChanged{}))
      .fail(AgentError(AgentError::MemoryChanged{}))
      .fail(AgentError(AgentError::MemoryChanged{}));
  // With a third memory change the attempts are used up, and the error itself is returned.
  script = three;
  const auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<AgentError::MemoryChanged>());
}

TEST_F(Forced, OtherErrorsStopsBlankRepliesAndRefreshErrors) {
  script.fail(AgentError::not_allowed("down")).stopped().reply("   ");
  const auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), AgentError::not_allowed("down").message());
  // Any error but a memory change ends the run at once: one call, no second attempt.
  EXPECT_EQ(script.seen().size(), 1U);

  const auto stopped = run();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::nullopt);

  const auto blank = run();
  ASSERT_TRUE(blank);
  // A blank reply is an empty answer here, unlike a stop, which has no value. The critic treats
  // both alike.
  EXPECT_EQ(*blank, std::optional<std::string>(""));

  refresh_error = AgentError(AgentError::ProjectNotFound{"p"});
  const auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<AgentError::ProjectNotFound>());
  // Still the three calls made above: a failed refresh returns before the model is asked.
  EXPECT_EQ(script.seen().size(), 3U);
}

}  // namespace
}  // namespace vok_runtime::harness
