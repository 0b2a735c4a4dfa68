// ContextReport: its JSON form, the token units of messages and tool definitions, and the
// rules that fill the step, synthesis, plan and critic reports and the request budget.
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/events/context_report_records.hpp"

#include <algorithm>

#include "vok_core/json/record.hpp"
#include "vok_core/saturating.hpp"
#include "vok_model/message.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/events/meta_tools.hpp"

namespace vok_runtime::events {

namespace json = vok_core::json;

namespace {

using budget::kPictureTokens;
// Tokens counted for a message on top of its text; a text estimated at 10 tokens counts as 14 when
// sent as a message.
constexpr std::uint32_t kMessageOverhead = 4;

// Counts are summed in 64 bits and kept at the largest 32-bit count, so a sum never wraps.
std::uint32_t clamp32(std::uint64_t n) {
  return vok_core::saturate<std::uint32_t>(n);
}

// a - b, or 0 when b is larger.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
  return vok_core::saturating_sub(a, b);
}

// Widened to 64 bits so that callers can add several estimates before clamping once.
std::uint64_t tokens(std::string_view text) {
  return vok_model::estimate_tokens(text);
}

// tokens of a part that may be absent (0 when it is).
std::uint64_t part_tokens(const std::optional<std::string_view>& text) {
  return text ? tokens(*text) : 0;
}

// Counts a whole message by the working set's own rule, so the report and the working set agree on
// its size.
std::uint64_t message_tokens64(const vok_model::Message& m) {
  return budget::WorkingSet::message_tokens(m);
}

std::uint64_t text_message_tokens(std::string_view text) {
  return tokens(text) + kMessageOverhead;
}

}  // namespace

VOK_JSON_CODEC_FROM(ContextReport, records::kContextReport)

std::uint32_t tool_tokens(const vok_model::ToolDef& tool) {
  // The parameters are counted as the JSON text they dump to. The three parts are estimated
  // separately and then added.
  return clamp32(tokens(tool.name) + tokens(tool.description) +
                 tokens(json::dump(tool.parameters)));
}

// Splits the assembled request into parts. Texts at hand are estimated directly, while project,
// task and tool rounds are what remains of a larger text once its known parts are taken out. The
// arithmetic uses the 64-bit locals, and the clamped fields are only results.
ContextReport step_report(const StepInputs& in) {
  ContextReport r;
  r.role = "reason";
  r.step = in.step;
  r.loaded_actions = in.loaded_actions;
  r.compressed_rounds = in.compressed_rounds;
  r.total = in.assembled_total;
  r.budget = in.budget;

  const std::uint64_t instructions = tokens(in.instructions);
  const OpeningParts& o = in.opening;
  const std::uint64_t project_section = part_tokens(o.project);
  const std::uint64_t can_be_added = part_tokens(o.can_be_added);
  const std::uint64_t ready_to_call = part_tokens(o.ready_to_call);
  r.instructions = clamp32(instructions);
  // The base text is taken to hold the instructions, so only its remainder counts here: a base of
  // 500 with instructions of 300 and a project section of 40 gives 240.
  r.project = clamp32(project_section + minus(tokens(in.base_text), instructions));
  r.capability_index = clamp32(tokens(in.capability) + can_be_added + ready_to_call);

  // The heading is part of the message, so it is counted together with the digest.
  const std::string working_state_text = "== WORKING STATE ==\n" + std::string(in.digest);
  const std::uint64_t working_state = text_message_tokens(working_state_text);
  r.working_state = clamp32(working_state);

  const std::uint64_t workspace = part_tokens(o.workspace);
  const std::uint64_t conversation = part_tokens(o.conversation);
  const std::uint64_t rules = part_tokens(o.rules);
  const std::uint64_t skills = part_tokens(o.skills);
  const std::uint64_t memory = part_tokens(o.memory);
  r.workspace = clamp32(workspace);
  r.conversation = clamp32(conversation);
  r.rules = clamp32(rules);
  r.skills = clamp32(skills);
  r.memory = clamp32(memory);

  // Widening kPictureTokens first makes the product 64-bit, so many pictures cannot wrap it.
  const std::uint64_t opening =
      tokens(o.rendered) + std::uint64_t{kPictureTokens} * o.pictures + kMessageOverhead;
  // Whatever the named sections do not explain is the task, pictures and message overhead
  // included: an opening of 1000 with sections of 700 leaves 300. Sections estimated one by one
  // can add up to more than the whole, and then the task is 0.
  r.task = clamp32(minus(opening, project_section + workspace + conversation + rules + skills +
                                      memory + can_be_added + ready_to_call));

  const std::uint64_t ledger = in.ledger ? message_tokens64(*in.ledger) : 0;
  r.ledger = clamp32(ledger);

  std::uint64_t retrieved = 0;
  // Entries before compressed_rounds are skipped: {50, 70, 30} with one compressed round gives
  // 100. If every round is compressed, the loop does not run and the sum is 0.
  for (std::size_t i = in.compressed_rounds; i < in.retrieval.size(); ++i)
    retrieved += in.retrieval[i];
  r.retrieved = clamp32(retrieved);

  const std::uint64_t model_output = in.model_output;
  r.model_output = in.model_output;

  // Tool rounds are never measured, only left over. The whole system prompt and the whole opening
  // are subtracted, not their sections, so nothing is taken out twice. A total of 10000 less 2000,
  // 500, 1500, 300, 700 and 1000 leaves 4000.
  std::uint64_t rest = in.assembled_total;
  for (const std::uint64_t part :
       {tokens(in.system_prompt), working_state, opening, ledger, retrieved, model_output})
    rest = minus(rest, part);
  r.tool_rounds = clamp32(rest);

  std::uint64_t all_tools = 0;
  std::uint64_t actions = 0;
  for (const auto& tool : in.tools) {
    const std::uint64_t n = tool_tokens(tool);
    all_tools += n;
    // Meta tools count in tool_schemas only, so with a meta tool of 100 and an action of 200 the
    // fields are 300 and 200.
    if (!is_meta_tool(tool.name)) actions += n;
  }
  r.tool_schemas = clamp32(all_tools);
  r.action_schemas = clamp32(actions);
  return r;
}

// Relabels a filled report and moves the synthesis message from tool_rounds to task, leaving total
// as it was: 300 and 900 with a message of 50 become 350 and 850. Call it once per report, since a
// second call moves the amount again.
void for_synthesis(ContextReport& report, std::uint32_t synthesis_message_tokens) {
  report.role = "synthesize";
  report.task = clamp32(std::uint64_t{report.task} + synthesis_message_tokens);
  report.tool_rounds = clamp32(minus(report.tool_rounds, synthesis_message_tokens));
}

// With only two parts the total is their sum: a prompt of 400 and a goal text of 30 give 400 + 34
// = 434. Fields not set here keep their defaults.
ContextReport plan_report(std::string_view planner_prompt, std::string_view goal,
                          std::uint32_t budget) {
  ContextReport r;
  r.role = "plan";
  const std::uint64_t instructions = tokens(planner_prompt);
  const std::uint64_t task = text_message_tokens("Goal: " + std::string(goal));
  r.instructions = clamp32(instructions);
  r.task = clamp32(task);
  r.total = clamp32(instructions + task);
  r.budget = budget;
  return r;
}

// Works by nesting: the critic's system text is taken to contain the system prompt, which contains
// the instructions, and the message to contain the digest. Each field gets the difference between
// neighbours. Instructions 300, system prompt 450, critic system 600, digest 80 and message 200
// give 300, 150, 150, 80 and 120, which add up to the total of 800.
ContextReport critic_report(const CriticInputs& in) {
  ContextReport r;
  r.role = "critic";
  const std::uint64_t instructions = tokens(in.instructions);
  const std::uint64_t system_prompt = tokens(in.system_prompt);
  const std::uint64_t critic_system = tokens(in.critic_system);
  const std::uint64_t digest = tokens(in.digest);
  const std::uint64_t message = text_message_tokens(in.critic_message);
  r.instructions = clamp32(instructions);
  r.project = clamp32(minus(system_prompt, instructions));
  r.task = clamp32(minus(critic_system, system_prompt));
  r.working_state = clamp32(digest);
  // The message overhead ends up in this remainder.
  r.model_output = clamp32(minus(message, digest));
  r.total = clamp32(message + critic_system);
  r.budget = in.budget;
  return r;
}

}  // namespace vok_runtime::events
