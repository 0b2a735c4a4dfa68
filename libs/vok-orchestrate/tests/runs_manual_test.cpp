// Starting automations by hand: begin, admit, acknowledge and cancel, each idempotent for one
// start; one run for two windows at once; a cancelled start never runs; a start found again
// after a restart.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/runs/manual.hpp"

namespace vok_orchestrate::testing {
namespace {

using automation::ManualStart;
using vok_os::sync::CancelToken;
using vok_store::records::RecordTransaction;

template <class T>
std::string refused(const Result<T>& got) {
  return got ? std::string("(answered)") : got.error().message();
}

struct Starts : Automated {
  Starts() { save(result_draft()); }

  ManualStart start(std::string request, std::optional<std::string> previous = std::nullopt,
                    std::string topic = "notes") {
    return ManualStart{.previous = std::move(previous),
                       .automation = automation,
                       .expected = revision,
                       .request = std::move(request),
                       .inputs = {{"topic", automation::InputValue::text(std::move(topic))}}};
  }
  automation::Entry entry() {
    auto got =
        in_tx([&](RecordTransaction& tx) { return automation::automation_entry(tx, automation); });
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : automation::Entry{};
  }
  std::size_t runs_stored() {
    auto got = in_tx([&](RecordTransaction& tx) {
      return automation::automation_history(tx, automation, std::nullopt, 100);
    });
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->runs.size() : 0;
  }
  RunRecord admit(const ManualStart& s) {
    auto got = runs::admit_start(*core, s, CancelToken::never());
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : RunRecord{};
  }
};

TEST(ManualStarts, ARetriedStartIsOneRunAndItsAcknowledgementBecomesTheLastStart) {
  Starts a;
  const ManualStart s = a.start("k-1");
  (void)a.events();
  // Begun alone, the start is what the entry shows as pending, and the views are told;
  // beginning again changes nothing.
  ASSERT_EQ(VOK_MUST(runs::begin_start(*a.core, s)), s);
  EXPECT_EQ(a.events(), std::vector<std::size_t>{0});  // "automation"
  EXPECT_EQ(VOK_MUST(runs::begin_start(*a.core, s)), s);
  EXPECT_EQ(a.entry().pending_start, s);

  const RunRecord run = a.admit(s);
  EXPECT_EQ(run.phase, RunPhase::pending);
  EXPECT_EQ(run.origin, automation::RunOrigin(automation::origin::Manual{"k-1"}));
  EXPECT_FALSE(run.activation);
  // The interface retries: the same run, and no second run or work item.
  EXPECT_EQ(a.admit(s).id, run.id);
  EXPECT_EQ(a.runs_stored(), 1u);
  EXPECT_EQ(a.core->work().items().size(), 1u);
  // Until the acknowledgement the start stays pending, so it can be found again.
  EXPECT_EQ(a.entry().pending_start, s);

  const auto receipt = VOK_MUST(runs::acknowledge_start(*a.core, s));
  EXPECT_EQ(receipt.run, run.id);
  EXPECT_EQ(receipt.work, run.work);
  EXPECT_EQ(receipt.request, s);
  EXPECT_EQ(VOK_MUST(runs::acknowledge_start(*a.core, s)), receipt);
  const automation::Entry shown = a.entry();
  EXPECT_FALSE(shown.pending_start);
  EXPECT_EQ(shown.last_start, receipt);

  // The next start must name the run the person saw last.
  EXPECT_EQ(refused(runs::begin_start(*a.core, a.start("k-2"))),
            "another execution already started; reopen this automation to review its last run");
  EXPECT_EQ(refused(runs::begin_start(*a.core, a.start("k-2", "ar-older"))),
            "another execution already started; reopen this automation to review its last run");
  EXPECT_NE(a.admit(a.start("k-2", run.id)).id, run.id);
  EXPECT_EQ(a.runs_stored(), 2u);
}

TEST(ManualStarts, TwoWindowsStartingAtOnceGiveOneRun) {
  Starts a;
  // Two windows press start together, each with its own request key.
  std::vector<Result<RunRecord>> got(2, std::unexpected(OrchError::not_allowed("not run")));
  std::latch ready(2);
  std::vector<std::thread> windows;
  for (int w = 0; w < 2; ++w)
    windows.emplace_back([&, w] {
      const ManualStart s = a.start("window-" + std::to_string(w));
      ready.arrive_and_wait();
      got[w] = runs::admit_start(*a.core, s, CancelToken::never());
    });
  for (auto& t : windows) t.join();
  const int won = got[0] ? 0 : 1;
  ASSERT_TRUE(got[won]) << got[won].error().message();
  EXPECT_EQ(refused(got[1 - won]), "another start is pending; recover it before starting again");
  EXPECT_EQ(a.runs_stored(), 1u);
  // The loser finds the winner's start pending and takes it up: the same run.
  const auto pending = a.entry().pending_start;
  ASSERT_TRUE(pending);
  EXPECT_EQ(a.admit(*pending).id, got[won]->id);

  // Two windows sending the very same start at once (a retry racing the first try).
  const auto receipt = VOK_MUST(runs::acknowledge_start(*a.core, *pending));
  const ManualStart same = a.start("k-same", receipt.run);
  std::vector<std::string> ids(2);
  std::latch both(2);
  windows.clear();
  for (int w = 0; w < 2; ++w)
    windows.emplace_back([&, w] {
      both.arrive_and_wait();
      auto run = runs::admit_start(*a.core, same, CancelToken::never());
      ids[w] = run ? run->id : run.error().message();
    });
  for (auto& t : windows) t.join();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_TRUE(ids[0].starts_with("ar-")) << ids[0];
  EXPECT_EQ(a.runs_stored(), 2u);
}

TEST(ManualStarts, ACancelledStartCanNeverRunAfterwards) {
  Starts a;
  const ManualStart s = a.start("k-1");
  ASSERT_TRUE(runs::begin_start(*a.core, s));
  EXPECT_EQ(VOK_MUST(runs::cancel_start(*a.core, s)), std::nullopt);
  EXPECT_EQ(VOK_MUST(runs::cancel_start(*a.core, s)), std::nullopt);  // again: the same
  EXPECT_FALSE(a.entry().pending_start);
  EXPECT_EQ(refused(runs::begin_start(*a.core, s)),
            "review the current revision and use a new start request");
  EXPECT_EQ(refused(runs::admit_start(*a.core, s, CancelToken::never())),
            "review the current revision and use a new start request");
  // The spent key with other inputs is another start, refused as such.
  EXPECT_EQ(refused(runs::cancel_start(*a.core, a.start("k-1", std::nullopt, "other"))),
            "this start request names another execution");
  EXPECT_EQ(a.runs_stored(), 0u);
  // A new key works.
  EXPECT_TRUE(a.admit(a.start("k-2")).id.starts_with("ar-"));
}

TEST(ManualStarts, ACancellationDuringTheFreezeStopsTheAdmission) {
  Starts a;
  // An agent step: admission freezes its model, and the person cancels meanwhile.
  automation::Draft d = result_draft();
  d.steps.insert(
      d.steps.begin(),
      automation::Step{.id = "think",
                       .name = "Think",
                       .action = automation::action::Agent{
                           .target = spec::WorkTarget::general(std::nullopt), .prompt = "think"}});
  a.save(std::move(d));
  a.resolver->provider = VOK_MUST(vok_model::mock::MockProvider::from_script_text("[]"));
  const ManualStart s = a.start("k-1");
  a.resolver->on_resolve = [&](std::string_view) {
    EXPECT_EQ(VOK_MUST(runs::cancel_start(*a.core, s)), std::nullopt);
  };
  EXPECT_EQ(refused(runs::admit_start(*a.core, s, CancelToken::never())),
            "this manual start was cancelled; use a new request");
  a.resolver->on_resolve = nullptr;
  EXPECT_EQ(a.runs_stored(), 0u);
  // The freeze closed its lane.
  EXPECT_EQ(a.resolver->closed_lanes().size(), 1u);
}

TEST(ManualStarts, CancellingAnAdmittedStartAnswersItsRunAndAcknowledgesIt) {
  Starts a;
  const ManualStart s = a.start("k-1");
  const RunRecord run = a.admit(s);
  const auto cancelled = VOK_MUST(runs::cancel_start(*a.core, s));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->id, run.id);
  EXPECT_EQ(cancelled->phase, RunPhase::pending);  // the run is not stopped
  const automation::Entry shown = a.entry();
  EXPECT_FALSE(shown.pending_start);
  ASSERT_TRUE(shown.last_start);
  EXPECT_EQ(shown.last_start->run, run.id);
  EXPECT_EQ(shown.last_start->request, s);
  // Once acknowledged, a cancellation of the same start writes nothing and still answers it.
  EXPECT_EQ(VOK_MUST(runs::cancel_start(*a.core, s))->id, run.id);
  EXPECT_EQ(a.entry().last_start, shown.last_start);
}

TEST(ManualStarts, TheRefusalsOfEachStep) {
  Starts a;
  EXPECT_EQ(refused(runs::acknowledge_start(*a.core, a.start("k-1"))),
            "the automation execution is unavailable");
  ManualStart stale = a.start("k-1");
  stale.expected = a.revision + 1;
  ManualStart unbounded = a.start(" ");
  ManualStart nobody = a.start("k-1");
  nobody.automation = "a-missing";
  ManualStart undeclared = a.start("k-1");
  undeclared.inputs.emplace("other", automation::InputValue::text("x"));
  struct Case {
    ManualStart start;
    std::string message;
  };
  for (const Case& c : {Case{stale, "review the current revision and use a new start request"},
                        Case{unbounded, "an execution needs a bounded trigger identity"},
                        Case{nobody, "the automation execution is unavailable"},
                        Case{undeclared, "input other is not declared"}})
    EXPECT_EQ(refused(runs::begin_start(*a.core, c.start)), c.message) << c.start.request;
  EXPECT_EQ(a.entry().pending_start, std::nullopt);

  // Saved again while a start is pending: the start can no longer run, only be cancelled.
  const ManualStart s = a.start("k-1");
  ASSERT_TRUE(runs::begin_start(*a.core, s));
  a.save(result_draft());
  EXPECT_EQ(refused(runs::admit_start(*a.core, s, CancelToken::never())),
            "the automation changed; review its current revision");
  ManualStart moved = s;
  moved.inputs = {};
  EXPECT_EQ(refused(runs::cancel_start(*a.core, moved)),
            "this start request names another execution");
  EXPECT_EQ(VOK_MUST(runs::cancel_start(*a.core, s)), std::nullopt);

  // After a run, its key with other inputs names another execution everywhere.
  const ManualStart first = a.start("k-2");
  const RunRecord run = a.admit(first);
  const ManualStart other = a.start("k-2", std::nullopt, "other");
  EXPECT_EQ(refused(runs::begin_start(*a.core, other)),
            "this start request names another execution");
  EXPECT_EQ(refused(runs::acknowledge_start(*a.core, other)),
            "this start request names another execution");
  EXPECT_EQ(refused(runs::cancel_start(*a.core, other)),
            "this start request names another execution");
  EXPECT_EQ(a.run(run.id).id, run.id);
}

TEST(ManualStarts, AStartIsFoundAgainAfterARestartAndRunsToItsEnd) {
  Starts a;
  const ManualStart s = a.start("k-1");
  const RunRecord admitted = a.admit(s);
  // The program stops between the admission and the acknowledgement.
  a.core->run_drivers().stop();
  a.feed.reset();
  a.core.reset();
  a.core = a.make_core(a.folder);
  a.feed.emplace(a.core->events().subscribe());

  const auto pending = a.entry().pending_start;
  ASSERT_EQ(pending, s);
  EXPECT_EQ(a.admit(*pending).id, admitted.id);
  EXPECT_EQ(VOK_MUST(runs::acknowledge_start(*a.core, *pending)).run, admitted.id);
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  const RunRecord done = a.wait_phase(admitted.id, RunPhase::completed);
  EXPECT_EQ(done.output.text, "topic:\n\nnotes");
}

}  // namespace
}  // namespace vok_orchestrate::testing
