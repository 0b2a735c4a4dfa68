// ContextReport: the token breakdown of the prompt of one model call of a turn (each step's
// call, and the planning, synthesis and critic calls), and the rules that fill it.
//
// Every count is an estimate from character counts (vok_model::estimate_tokens), never a
// tokenizer's output. The report goes out in the turn's "context" event right before the call
// it measures; turn traces, agent records and the context view keep copies.
//
// JSON form: one object with exactly the 22 members below, in this order, none ever left out
// or null. Reading takes an object (unknown keys skipped; "role", "rules", "skills", "memory",
// "model_output", "retrieved", "ledger" and "action_schemas" default to "" or 0, the others
// are required) or an array of the values in order. A long array fails with "invalid length
// L, expected fewer elements in array" when the report is read alone from a parsed value, and
// with "invalid length L, expected 22 elements in sequence" inside a turn event. "step",
// "compressed_rounds" and "loaded_actions" name "usize" in messages, the other counts "u32".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace vok_model {
struct Message;
struct ToolDef;
}  // namespace vok_model

namespace vok_runtime::events {

struct ContextReport {
  std::uint64_t step = 0;  // 1 for a turn's first step; 0 outside the steps
  std::string role;        // "reason", "synthesize", "plan" or "critic"
  std::uint32_t instructions = 0;
  std::uint32_t project = 0;
  std::uint32_t capability_index = 0;
  std::uint32_t working_state = 0;
  std::uint32_t conversation = 0;
  std::uint32_t workspace = 0;
  std::uint32_t rules = 0;
  std::uint32_t skills = 0;
  std::uint32_t memory = 0;
  std::uint32_t task = 0;
  std::uint32_t tool_rounds = 0;
  std::uint32_t model_output = 0;
  std::uint32_t retrieved = 0;
  std::uint32_t ledger = 0;
  std::uint64_t compressed_rounds = 0;
  std::uint32_t tool_schemas = 0;    // every tool definition offered; outside `total`
  std::uint32_t action_schemas = 0;  // the same without the meta-tools
  std::uint64_t loaded_actions = 0;
  std::uint32_t total = 0;  // system prompt and all messages sent
  std::uint32_t budget = 0;

  friend bool operator==(const ContextReport&, const ContextReport&) = default;
};

VOK_JSON_CODEC(ContextReport);

// ---- token units ----

// A message's tokens are the working set's estimate (budget::WorkingSet::message_tokens).
// tokens(name) + tokens(description) + tokens(parameters as compact JSON text).
std::uint32_t tool_tokens(const vok_model::ToolDef& tool);

// ---- the reports of a turn ----

// The opening message of a turn, part by part: the texts of its sections (headings not
// included; an absent section is none) and its rendered text.
struct OpeningParts {
  std::string_view rendered;   // the whole opening message as sent
  std::uint32_t pictures = 0;  // pictures attached, when the model reads pictures; else 0
  std::optional<std::string_view> project;  // a present project section has a non-empty text
  std::optional<std::string_view> workspace;
  std::optional<std::string_view> conversation;
  std::optional<std::string_view> rules;
  std::optional<std::string_view> memory;
  std::optional<std::string_view> skills;
  std::optional<std::string_view> can_be_added;
  std::optional<std::string_view> ready_to_call;
};

// What a step's request holds when it is ready to be sent.
struct StepInputs {
  std::uint64_t step = 0;
  std::string_view instructions;   // the agent's own system prompt text
  std::string_view base_text;      // the system prompt's base text (instructions and more)
  std::string_view capability;     // the system prompt's capability text
  std::string_view system_prompt;  // the rendered system prompt: base, blank line, capability
  OpeningParts opening;
  std::string_view digest;  // the working state's digest (6 items per section for steps)
  // The working set: how many of its oldest rounds are folded, the tokens of the model's own
  // messages still sent whole (`budget::WorkingSet::kept_model_output`), and the ledger
  // message standing for the folded rounds once one exists.
  std::uint64_t compressed_rounds = 0;
  std::uint32_t model_output = 0;
  const vok_model::Message* ledger = nullptr;
  // One count per round pushed into the working set, in the same order: the retrieval
  // meta-tools' results given to the model in that round, tokens + 4 each, summed.
  std::span<const std::uint32_t> retrieval;
  std::uint32_t assembled_total = 0;  // the working set's assembled total
  std::span<const vok_model::ToolDef> tools;
  std::uint64_t loaded_actions = 0;
  std::uint32_t budget = 0;
};

// The report of a step's request, with role "reason".
ContextReport step_report(const StepInputs& in);

// A step report made for the synthesis call (made from inputs with no tool definitions)
// becomes the synthesis report: role "synthesize", the synthesis message's tokens added to
// task and taken off tool_rounds (floor 0).
void for_synthesis(ContextReport& report, std::uint32_t synthesis_message_tokens);

// The report of the planning call: instructions = tokens(planner prompt), task = the message
// tokens of the user message "Goal: " + goal, total = their sum; every other count 0.
ContextReport plan_report(std::string_view planner_prompt, std::string_view goal,
                          std::uint32_t budget);

// The texts of the critic's request.
struct CriticInputs {
  std::string_view instructions;    // the agent's own system prompt text
  std::string_view system_prompt;   // the rendered system prompt
  std::string_view critic_system;   // the critic's system text
  std::string_view digest;          // the digest in the critic message (8 items per section)
  std::string_view critic_message;  // working-state heading, digest, draft answer
  std::uint32_t budget = 0;
};

// The report of the critic call, role "critic".
ContextReport critic_report(const CriticInputs& in);

}  // namespace vok_runtime::events
