// What the automation run tests stand on: the schedule tests' core of project "p" (a real
// store, a calendar the test sets) with an automation saved from a draft, its manual start
// prepared, and helpers to admit, execute and wait for its runs on the core's event feed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation_fixture.hpp"
#include "schedule_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/runs/admission.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::testing {

using RunRecord = automation::Run;
using automation::RunPhase;
using automation::StepPhase;

// What an operation refused, or "(done)" when it did not.
template <class T>
std::string refusal(const Result<T>& got) {
  return got ? std::string("(done)") : got.error().message();
}

// A draft of one approval step showing `text`, then a result step taking the approved text.
inline automation::Draft approval_draft(std::string text = "the digest") {
  using namespace automation;
  Draft d;
  d.name = "Digest";
  d.trigger = trigger::Manual{};
  d.steps = {Step{.id = "review",
                  .name = "Review",
                  .action = action::Approval{.title = "Post it?",
                                             .inputs = {binding::Literal{std::move(text)}}}},
             Step{.id = "post",
                  .name = "Post",
                  .action = action::Result{.inputs = {binding::Step{"review", Port::text}}}}};
  return d;
}

// Saves `draft` as revision `revision` of `automation` in project "p" (its definition made or
// moved on).
inline void save_revision(const vok_store::Store& store, const std::string& automation,
                          std::uint64_t revision, automation::Draft draft, bool enabled = false) {
  save_automation(store, "p", automation, revision, std::move(draft), enabled, kStart);
}

// The manual start of `request` prepared, as the start protocol leaves it before admission.
inline void prepare_start(const vok_store::Store& store, const std::string& automation,
                          std::uint64_t revision, const std::string& request,
                          const automation::Inputs& inputs = {}) {
  using vok_store::records::RecordTransaction;
  const automation::ManualStart start{
      .automation = automation, .expected = revision, .request = request, .inputs = inputs};
  const auto put = store.records().transact("p", [&](RecordTransaction& tx) -> Status {
    VOK_TRY(tx.put_record(automation::kManualStartKind, automation,
                          VOK_MUST(vok_core::json::to_value(start))));
    return {};
  });
  ASSERT_TRUE(put) << put.error().message();
}

// The manual admission of `request` for revision `revision` of `automation`.
inline runs::FrozenAdmission manual_admission(const std::string& automation, std::uint64_t revision,
                                              const std::string& request,
                                              const automation::Inputs& inputs = {}) {
  runs::FrozenAdmission in{.automation = automation,
                           .revision = revision,
                           .origin = automation::origin::Manual{request},
                           .inputs = inputs};
  in.input_digest = VOK_MUST(in.origin.input_digest(automation, revision, inputs));
  return in;
}

struct Automated : Scheduled {
  std::string automation = "a-1";
  std::uint64_t revision = 0;

  ~Automated() {
    if (core) core->run_drivers().stop();
  }

  template <class Body>
  auto in_tx(Body&& body) {
    return folder.store->records().transact("p", std::forward<Body>(body));
  }

  // Saves `draft` as the next revision of the automation (the definition made or moved on).
  void save(automation::Draft draft, bool enabled = false) {
    save_revision(*folder.store, automation, ++revision, std::move(draft), enabled);
  }

  // The manual start of `request` prepared, as the start protocol leaves it before admission.
  void prepare(const std::string& request, const automation::Inputs& inputs = {}) {
    prepare_start(*folder.store, automation, revision, request, inputs);
  }

  runs::FrozenAdmission manual(const std::string& request, const automation::Inputs& inputs = {}) {
    return manual_admission(automation, revision, request, inputs);
  }

  // Saved, prepared and admitted by hand; the run as admitted.
  RunRecord admitted(const std::string& request = "r-1", const automation::Inputs& inputs = {}) {
    prepare(request, inputs);
    auto got = runs::admit_frozen_run(*core, manual(request, inputs));
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->run : RunRecord{};
  }

  RunRecord run(const std::string& id) {
    auto got = runs::stored_run(*core, id);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : RunRecord{};
  }

  // Waits on the feed until the stored run satisfies `done` (every change sends an event).
  template <class Done>
  RunRecord wait_run(const std::string& id, Done&& done) {
    for (;;) {
      RunRecord now = run(id);
      if (done(now) || ::testing::Test::HasFatalFailure()) return now;
      auto got = feed->recv(vok_os::sync::CancelToken::never());
      if (!got && got.error().reason == vok_os::sync::WaitError::closed) return now;
    }
  }
  RunRecord wait_phase(const std::string& id, RunPhase phase) {
    return wait_run(id, [&](const RunRecord& r) { return r.phase == phase && !r.owner; });
  }
  // The same, and every run driver ended: what follows a settlement (the work table, the report's
  // delivery) is done. Only while no other run's driver waits.
  RunRecord wait_settled(const std::string& id, RunPhase phase) {
    RunRecord settled = wait_phase(id, phase);
    core->run_drivers().wait_idle();
    return settled;
  }
};

// An automation of one result step (or the steps of the draft given) triggered by the schedule
// every 30 minutes (the agent "writer"'s schedule taken over), saved enabled with its active
// grant "ag-1"; `overlap` lets a second occurrence start while one runs.
struct ScheduledAutomation : Automated {
  ScheduleRecord sched;
  automation::PreparedActivation grant;

  explicit ScheduledAutomation(bool overlap = false, automation::Draft d = result_draft()) {
    d.trigger = automation::trigger::Schedule{.when = {.at = "9:00"}};
    save(d, true);
    grant.value = automation::Activation{.id = "ag-1",
                                         .automation = automation,
                                         .revision = revision,
                                         .phase = automation::ActivationPhase::active};
    sched = every(30, ScheduleChange{.overlap = overlap});
    const auto put = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
      VOK_TRY(seal_grant(tx, grant));
      VOK_TRY(automation::put_activation(tx, grant));
      auto def = VOK_TRY(automation::read_definition(tx, automation));
      def->active_revision = revision;
      def->activation = "ag-1";
      def->schedule = sched.id;
      VOK_TRY(automation::put_definition(tx, *def));
      ScheduleRecord s = VOK_TRY(schedule::read_schedule(tx, sched.id)).value();
      s.target = automation;
      s.agent.clear();
      VOK_TRY(tx.put_record(schedule::kScheduleKind, s.id, VOK_MUST(vok_core::json::to_value(s))));
      return {};
    });
    EXPECT_TRUE(put) << put.error().message();
    sched = stored(sched.id);
  }
  void pause() {
    const auto put = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
      ScheduleRecord s = VOK_TRY(schedule::read_schedule(tx, sched.id)).value();
      s.paused = true;
      s.next_ms.reset();
      VOK_TRY(tx.put_record(schedule::kScheduleKind, s.id, VOK_MUST(vok_core::json::to_value(s))));
      return {};
    });
    ASSERT_TRUE(put) << put.error().message();
  }
  // The grant revoked, as the person's revocation leaves it.
  void revoke() {
    grant.value.phase = automation::ActivationPhase::revoked;
    const auto put = in_tx([&](vok_store::records::RecordTransaction& tx) {
      return automation::put_activation(tx, grant);
    });
    ASSERT_TRUE(put) << put.error().message();
  }
  runs::FrozenAdmission by_hand(const std::string& request) {
    runs::FrozenAdmission in{.automation = automation,
                             .revision = revision,
                             .prepared = grant,
                             .origin = automation::origin::ScheduleManual{sched.id, request}};
    in.input_digest = VOK_MUST(in.origin.input_digest(automation, revision, {}));
    return in;
  }
  runs::FrozenAdmission timed(std::uint64_t slot, std::uint64_t at) {
    runs::FrozenAdmission in{.automation = automation,
                             .revision = revision,
                             .prepared = grant,
                             .origin = automation::origin::Schedule{sched.id, slot},
                             .occurrence = at};
    in.input_digest = VOK_MUST(in.origin.input_digest(automation, revision, {}));
    return in;
  }
};

}  // namespace vok_orchestrate::testing
