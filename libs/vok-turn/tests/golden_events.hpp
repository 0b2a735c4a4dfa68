// One turn event of each of the 26 kinds, with fixed contents, for the golden texts of the
// trace lines and the activity lines.
#pragma once

#include <string>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_runtime/events/harness_event.hpp"

namespace vok_turn::testing {

using vok_runtime::events::HarnessEvent;

inline std::vector<HarnessEvent> golden_events() {
  using E = HarnessEvent;
  vok_runtime::events::ContextReport report;
  report.step = 2;
  report.total = 12345;
  report.budget = 200000;
  report.working_state = 40;
  report.conversation = 120;
  report.tool_rounds = 300;
  report.retrieved = 7;
  report.compressed_rounds = 3;
  vok_runtime::approval::ApprovalRequest request;
  request.action = "notes.write";
  request.preview = "notes.write(text=\"hall: 12.5 m\")";
  request.grant_class = "notes.write";
  vok_core::PresentDirective directive;
  directive.view = "file";
  directive.path = "plan.md";
  directive.note = "the plan";
  return {
      HarnessEvent{E::Classified{.trivial = false}},
      HarnessEvent{E::Plan{.steps = {"read the notes", "measure the hall"}}},
      HarnessEvent{E::Step{.index = 2}},
      HarnessEvent{E::Context{.report = report}},
      HarnessEvent{E::TextDelta{.text = "The hall is\n 12.5 m long."}},
      HarnessEvent{E::TextWithdrawn{.text = "12.5 m long."}},
      HarnessEvent{E::ModelCall{.role = "reason",
                                .model = "mock-script",
                                .usage = {.prompt_tokens = 1200,
                                          .completion_tokens = 80,
                                          .measured = false,
                                          .cached_tokens = 1000,
                                          .cache_write_tokens = 0},
                                .elapsed_ms = 1530,
                                .first_token_ms = 200,
                                .retries = 0}},
      HarnessEvent{
          E::ToolCall{.id = "call-1",
                      .action = "files.read",
                      .input = vok_core::json::Value{{"path", "notes.md"}, {"range", "A1:B2"}}}},
      HarnessEvent{E::ToolResult{.id = "call-1",
                                 .action = "files.read",
                                 .ok = true,
                                 .summary = "read notes.md (3 lines)",
                                 .invocation = "0123456789abcdef",
                                 .duration_ms = 42,
                                 .error = std::nullopt,
                                 .context_tokens = 55,
                                 .raw_tokens = 90,
                                 .files = {"notes.md"},
                                 .before = {{.path = "notes.md", .artifact = "ab12"}}}},
      HarnessEvent{E::Duplicate{.action = "files.read", .reused = "[inv:01234567] files.read"}},
      HarnessEvent{E::Retrieval{.what = "search_evidence: hall"}},
      HarnessEvent{E::NeedsApproval{.action = "mail.send"}},
      HarnessEvent{E::ApprovalRequested{.request = request}},
      HarnessEvent{
          E::ApprovalResolved{.action = "notes.write",
                              .grant_class = "notes.write",
                              .decision = vok_runtime::approval::ApprovalDecision::AllowSession}},
      HarnessEvent{
          E::Capability{.action = "find_capability", .detail = "mail: connect Google\nmore"}},
      HarnessEvent{E::StateUpdate{.kind = "next_action", .text = "measure the width"}},
      HarnessEvent{E::Note{.kind = "finding", .body = "the hall is long"}},
      HarnessEvent{E::Present{.directive = directive}},
      HarnessEvent{E::SelfCheck{.passed = false, .detail = "the answer cites nothing"}},
      HarnessEvent{E::Steered{.text = "Please round to half metres.", .context = ""}},
      HarnessEvent{E::Retry{.role = "reason",
                            .attempt = 2,
                            .delay_ms = 1500,
                            .error = "mock returned 529: overloaded",
                            .repair = false}},
      HarnessEvent{E::Stall{.idle_steps = 3, .stopped = true}},
      HarnessEvent{E::Rules{.applied = {{.set = "house", .version = 2, .id = "metric"},
                                        {.set = "house", .version = 2, .id = "short"},
                                        {.set = "style", .version = 1, .id = "plain"}},
                            .held_back = 2}},
      HarnessEvent{E::Cancelled{}},
      HarnessEvent{E::Interrupted{}},
      HarnessEvent{E::Answer{.text = "The hall is 12.5 m long.", .streamed = true}},
  };
}

}  // namespace vok_turn::testing
