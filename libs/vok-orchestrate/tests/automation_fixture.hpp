// Drafts for the automation tests and benchmarks: a small complete one, and the largest one the
// limits allow (8 steps, 32 inputs, 128 allowed actions, 262,144 bytes of compact JSON); and
// an automation saved from a draft straight into a store, as the editor would leave it.
#pragma once

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::testing {

namespace automation = vok_orchestrate::automation;

// Every weekday at 09:00, an agent drafts from the topic, the person approves, the result is
// the approved text and files.
inline automation::Draft sample_draft() {
  using namespace automation;
  Draft d;
  d.name = "Weekly digest";
  d.trigger = trigger::Schedule{.when = {.at = "9:00", .days = {"weekdays"}}};
  d.inputs = {Input{.name = "topic", .port = Port::text, .required = false}};
  d.steps = {
      Step{.id = "draft",
           .name = "Draft",
           .action = action::Agent{.target = spec::WorkTarget::agent("writer"),
                                   .prompt = "Summarise what changed in notes/",
                                   .inputs = {binding::Input{"topic", Port::text}}}},
      Step{.id = "review",
           .name = "Review",
           .action = action::Approval{.title = "Post the digest?",
                                      .inputs = {binding::Step{"draft", Port::text},
                                                 binding::Step{"draft", Port::files}}}},
      Step{.id = "post",
           .name = "Post",
           .action = action::Result{.inputs = {binding::Step{"review", Port::text}}}},
  };
  AllowedAction write{.action = "files.write",
                      .inputs = {{"path", bound::WorkspacePath{"notes"}},
                                 {"text", bound::Free{}},
                                 {"mode", bound::Literal{vok_core::json::Value("append")}}},
                      .unattended = true,
                      .per_run = 4,
                      .quota = {.count = 10, .window_ms = 3'600'000}};
  AllowedAction read{.action = "files.read",
                     .inputs = {{"path", bound::Input{"topic"}}},
                     .unattended = false,
                     .per_run = 20,
                     .quota = {.count = 100, .window_ms = 60'000}};
  d.authority = {.actions = {write, read}, .max_calls = 64, .max_mutations = 8};
  return d;
}

// "Morning digest", every weekday at 09:00: the agent `agent` drafts from the topic, the person
// approves, the result is the approved text.
inline automation::Draft morning_digest(std::string agent = "writer") {
  using namespace automation;
  Draft d;
  d.name = "Morning digest";
  d.trigger = trigger::Schedule{.when = {.at = "09:00", .days = {"weekdays"}}};
  d.inputs = {Input{.name = "topic", .port = Port::text, .required = false}};
  d.steps = {
      Step{.id = "draft",
           .name = "Draft",
           .action = action::Agent{.target = spec::WorkTarget::agent(std::move(agent)),
                                   .prompt = "Summarise the news on the topic",
                                   .inputs = {binding::Input{"topic", Port::text}}}},
      Step{.id = "review",
           .name = "Review",
           .action = action::Approval{.title = "Send the digest?",
                                      .inputs = {binding::Step{"draft", Port::text}}}},
      Step{.id = "send",
           .name = "Send",
           .action = action::Result{.inputs = {binding::Step{"review", Port::text}}}},
  };
  return d;
}

// A draft of one result step taking the input "topic".
inline automation::Draft result_draft() {
  using namespace automation;
  Draft d;
  d.name = "Echo";
  d.trigger = trigger::Manual{};
  d.inputs = {Input{.name = "topic", .port = Port::text, .required = false}};
  d.steps = {Step{.id = "out",
                  .name = "Out",
                  .action = action::Result{.inputs = {binding::Literal{"topic:"},
                                                      binding::Input{"topic", Port::text}}}}};
  return d;
}

// The largest draft the limits allow, grown with literal text to exactly `bytes` bytes of
// compact JSON once normalised (actions are already in order, so normalising changes nothing
// but the rule).
inline automation::Draft largest_draft(std::size_t bytes = automation::kMaxDraftBytes) {
  using namespace automation;
  Draft d;
  d.name = std::string(240, 'n');
  d.trigger = trigger::Schedule{.when = {.at = "09:00"}};
  for (int i = 0; i < 32; ++i)
    d.inputs.push_back(
        Input{.name = fmt::format("in{:02}", i), .port = Port::text, .required = false});
  for (int s = 0; s < 8; ++s) {
    std::vector<Binding> inputs;
    if (s > 0) inputs.push_back(binding::Step{fmt::format("step{}", s - 1), Port::text});
    while (inputs.size() < 28)
      inputs.push_back(binding::Input{fmt::format("in{:02}", inputs.size()), Port::text});
    while (inputs.size() < 32) inputs.push_back(binding::Literal{""});
    StepAction action = s % 2 == 0
                            ? StepAction(action::Agent{.target = spec::WorkTarget::general("m"),
                                                       .prompt = std::string(400, 'p'),
                                                       .inputs = std::move(inputs)})
                            : StepAction(action::Approval{.title = std::string(100, 't'),
                                                          .inputs = std::move(inputs)});
    d.steps.push_back(Step{.id = fmt::format("step{}", s),
                           .name = fmt::format("Step {}", s),
                           .action = std::move(action)});
  }
  for (int a = 0; a < 128; ++a) {
    AllowedAction allowed{.action = fmt::format("tool.act{:03}", a),
                          .inputs = {},
                          .unattended = false,
                          .per_run = 1000,
                          .quota = {.count = 5, .window_ms = 60'000}};
    for (int b = 0; b < 8; ++b)
      allowed.inputs.emplace(fmt::format("arg{}", b),
                             b % 2 == 0 ? Bound(bound::Input{fmt::format("in{:02}", b)})
                                        : Bound(bound::Literal{vok_core::json::Value(b)}));
    d.authority.actions.push_back(std::move(allowed));
  }
  d.authority.max_calls = 1000;
  d.authority.max_mutations = 1000;
  // Grow the empty literals (at most 16000 bytes each) until the draft has the size asked for.
  std::size_t size = VOK_MUST(vok_core::json::to_text(d)).size();
  for (Step& step : d.steps) {
    auto& inputs =
        std::visit([](auto& a) -> std::vector<Binding>& { return a.inputs; }, step.action);
    for (Binding& b : inputs) {
      auto* literal = std::get_if<binding::Literal>(&b);
      if (literal == nullptr || size >= bytes) continue;
      const std::size_t grow = std::min<std::size_t>(16'000, bytes - size);
      literal->text.append(grow, 'x');
      size += grow;
    }
  }
  return d;
}

// Saves `draft` as revision `revision` of `automation` in `project` at `at_ms`: the revision
// is stored and the definition made or moved on to it (switched on when `enabled`).
inline void save_automation(const vok_store::Store& store, const std::string& project,
                            const std::string& automation, std::uint64_t revision,
                            automation::Draft draft, bool enabled, std::uint64_t at_ms) {
  using vok_store::records::RecordTransaction;
  automation::Revision r{
      .automation = automation, .number = revision, .draft = std::move(draft), .created_ms = at_ms};
  r.digest = VOK_MUST(r.computed_digest());
  const auto saved = store.records().transact(project, [&](RecordTransaction& tx) -> Status {
    VOK_TRY(automation::insert_revision(tx, r));
    return automation::put_definition(tx, automation::Definition{.id = automation,
                                                                 .project = project,
                                                                 .revision = revision,
                                                                 .enabled = enabled,
                                                                 .created_ms = at_ms,
                                                                 .updated_ms = at_ms});
  });
  ASSERT_TRUE(saved) << saved.error().message();
}

// `grant` sealed as an activation seals it: its digest taken over the revision it grants, as
// `tx` reads it, so that the run guard of a run admitted under it lets the run go on.
inline Status seal_grant(vok_store::records::RecordTransaction& tx,
                         automation::PreparedActivation& grant) {
  const automation::Revision granted =
      VOK_TRY(automation::read_revision(tx, grant.value.automation, grant.value.revision));
  grant.value.digest = VOK_TRY(grant.value.computed_digest(granted.digest));
  return {};
}

}  // namespace vok_orchestrate::testing
