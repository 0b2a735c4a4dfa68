// What the run guard tests stand on: the schedule tests' core of project "p" (a real store on
// disk, a calendar the test sets) with runs written straight into the store, each driven by
// this core and working in one running step whose execution project is `scope`, and calls
// driven through a guard the way the action engine drives them (check, prepare, the record
// written, started, the final record written, ended).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "schedule_fixture.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/effect.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::testing {

inline constexpr std::uint64_t kHour = 3'600'000;

inline vok_core::ActionDescriptor descriptor_of(std::string name, vok_core::RiskTier risk) {
  return vok_core::ActionDescriptor::create(std::move(name), "a test action", risk);
}

// An allowed action taking one free argument "i", unattended, `per_run` calls a run, `count`
// an hour.
inline automation::AllowedAction allow(std::string action, std::uint32_t per_run = 100,
                                       std::uint32_t count = 1000) {
  return automation::AllowedAction{.action = std::move(action),
                                   .inputs = {{"i", automation::Bound(automation::bound::Free{})}},
                                   .unattended = true,
                                   .per_run = per_run,
                                   .quota = {.count = count, .window_ms = kHour}};
}

struct Guarded : Scheduled {
  std::string scope;  // the execution project of every run's running step

  Guarded() {
    const vok_core::Project child =
        vok_core::Project::create("step", "").with_parent(vok_core::ProjectId("p"));
    EXPECT_TRUE(folder.store->projects().put(child));
    scope = child.id.str();
  }

  template <class Body>
  auto in_tx(Body&& body) {
    return folder.store->records().transact("p", std::forward<Body>(body));
  }

  // A run `id` of automation `automation` driven by this core in its running step "s1",
  // granted `authority` with the `descriptors` frozen; under an active activation when
  // `activated`.
  automation::Run make_run(const std::string& id, automation::Authority authority,
                           std::map<std::string, vok_core::ActionDescriptor> descriptors,
                           bool activated = true, const std::string& automation = "a-1") {
    automation::Run run;
    run.id = id;
    run.project = "p";
    run.automation = automation;
    run.revision.automation = automation;
    run.revision.number = 1;
    run.revision.draft.name = "Guarded";
    run.revision.draft.authority = std::move(authority);
    run.revision.digest = VOK_MUST(run.revision.computed_digest());
    run.descriptors = std::move(descriptors);
    run.origin = automation::origin::Manual{"r-" + id};
    run.phase = automation::RunPhase::running;
    run.work = "w-1";
    run.steps = {automation::StepExecution{.id = "s1",
                                           .scope = scope,
                                           .conversation = "c-1",
                                           .phase = automation::StepPhase::running}};
    run.owner = automation::RunOwner::own(core->claimant().token);
    if (activated) {
      automation::PreparedActivation grant;
      grant.value.id = "ag-" + id;
      grant.value.automation = automation;
      grant.value.revision = 1;
      grant.value.descriptors = run.descriptors;
      grant.value.phase = automation::ActivationPhase::active;
      grant.value.digest = VOK_MUST(grant.value.computed_digest(run.revision.digest));
      run.activation = grant.value.id;
      put(automation::kActivationKind, grant.value.id, VOK_MUST(vok_core::json::to_value(grant)));
    }
    store_run(run);
    return run;
  }

  void put(std::string_view kind, std::string_view id, const vok_core::json::Value& value) {
    const auto done = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
      VOK_TRY(tx.put_record(kind, id, value));
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
  }
  void store_run(const automation::Run& run) {
    put(automation::kRunKind, run.id, VOK_MUST(vok_core::json::to_value(run)));
  }

  std::shared_ptr<runs::RunGuard> guard(const std::string& run = "ar-1", bool general = false) {
    return std::make_shared<runs::RunGuard>(core, run, general);
  }

  // A call of the run's step as the engine makes it (running, its work the step's turn key).
  vok_core::Invocation call(const vok_core::ActionDescriptor& d,
                            vok_core::json::Value input = vok_core::json::Value::object(),
                            const std::string& run = "ar-1") {
    auto made = vok_core::Invocation::create(d.name, d.risk, std::move(input));
    made.status = vok_core::InvocationStatus::Running;
    made.work = run + "/s1";
    made.descriptor = d.fingerprint();
    return made;
  }

  // check, prepare, the record, started, its end (ok unless `fails`; an unconfirmed outside
  // effect when `unconfirmed`), ended: the first refusal's text, or "" when the call went
  // through; `asked` the verdict of check.
  std::string drive(runs::RunGuard& g, const vok_core::ActionDescriptor& d,
                    vok_core::Invocation call, bool fails = false, bool unconfirmed = false) {
    const auto verdict = g.check(call.action, *call.input, &d);
    if (verdict.kind == vok_runtime::guard::Verdict::Kind::Deny) return verdict.reason;
    if (auto p = g.prepare(scope, call); !p) return p.error().message();
    if (!folder.store->invocations().create(scope, call)) return "(record not written)";
    if (auto s = g.started(scope, call); !s) return s.error().message();
    if (fails) {
      call.mark_failed("it broke");
    } else {
      call.mark_ok(vok_core::json::Value::object());
      if (unconfirmed)
        call.effect = vok_core::ExternalEffect{.id = "e-1",
                                               .state = vok_core::ExternalEffectState::Unconfirmed,
                                               .retry_allowed = false,
                                               .user_message = std::nullopt};
    }
    if (!folder.store->invocations().put(scope, call)) return "(end not written)";
    if (auto e = g.ended(scope, call); !e) return e.error().message();
    return "";
  }

  std::optional<automation::Effect> effect(const std::string& run, const vok_core::Invocation& c) {
    std::optional<automation::Effect> out;
    const auto read = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
      out = VOK_TRY(
          automation::authority::read_effect(tx, automation::authority::identity(run, c.id.str())));
      return {};
    });
    EXPECT_TRUE(read) << read.error().message();
    return out;
  }

  std::uint32_t quota_used(std::string_view key, std::uint64_t start) {
    std::uint32_t used = 0;
    const auto read = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
      auto got = tx.quotas().used(key, start);
      if (!got) return std::unexpected(OrchError(std::move(got).error()));
      used = got->value_or(0);
      return {};
    });
    EXPECT_TRUE(read) << read.error().message();
    return used;
  }
  std::uint64_t hour() const { return automation::authority::window_start(now->load(), kHour); }
};

}  // namespace vok_orchestrate::testing
