// The rendering of a task's brief; see brief.hpp.
#include "vok_orchestrate/core/brief.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/text.hpp"

namespace vok_orchestrate::core {

namespace {

using record::ArtifactRef;
using record::TaskRecord;

std::string brief_trim(std::string_view text) {
  return std::string(vok_core::text::trim_white_space(text));
}

// The first 12 characters of an artifact id (all of it when shorter).
std::string brief_short_id(std::string_view id) {
  return std::string(vok_core::text::first_chars(id, 12));
}

// One artifact line. `indent` goes before the dash, so the outputs of an earlier result can nest
// under that result's own line.
void brief_artifact(std::string& out, std::string_view indent, const ArtifactRef& a) {
  out += fmt::format("{}- art:{} {} ({})\n", indent, brief_short_id(a.id), a.name, a.kind);
}

// The first match wins: a stored result is shown whatever the state is, then a child still under
// way gets a hint to wait for it, then the error text is used. A finished child with neither a
// result nor an error gives empty text, so its line in the brief ends after the colon.
std::string brief_child_status(const TaskRecord& child) {
  if (child.result) return clip(*child.result, 1200);
  if (!record::is_finished(child.state)) return "not finished; agents.wait gets its result";
  if (child.error) return *child.error;
  return "";
}

}  // namespace

// Builds the text from the top down, and each optional section writes its heading only when it has
// something to show. `by` is null when the task did not come from an agent; it picks the opening
// line, the name in the context heading and whether the closing note on the answer is added.
std::string Brief::render() const {
  std::string out;
  const auto* by = record.origin.agent();
  if (by)
    out += fmt::format("Task {} delegated by {} (from its task {}).\n", record.id, by->agent,
                       by->task);
  else
    out += fmt::format("Task {}.\n", record.id);

  // A resumed task is told what it delegated, did and asked before the objective is repeated, so
  // that it carries on instead of starting over.
  if (interrupted) {
    out +=
        "It was interrupted before it finished. Your working state holds what you found; "
        "continue from there.\n";
    for (const TaskRecord& c : children)
      out += fmt::format("- you delegated {} to {} ({}): {}\n", c.id, c.owner,
                         record::as_str(c.state), brief_child_status(c));
    for (const std::string& line : done)
      out += fmt::format("- you already did, do not do again: {}\n", line);
    // A question without an answer is left out. Only `Deny` reads as declined; every other
    // decision reads as allowed, and the text then asks for the call to be made again, because the
    // answer alone does not run it.
    if (record.question && record.question->answer)
      out += fmt::format("- you asked to {}; the person {}\n", record.question->request.preview,
                         *record.question->answer == vok_runtime::approval::ApprovalDecision::Deny
                             ? "declined it"
                             : "allowed it; make that call again to run it");
  }

  out += fmt::format("\n== OBJECTIVE ==\n{}\n", brief_trim(record.objective));

  if (const std::string context = brief_trim(record.context); !context.empty())
    out += fmt::format("\n== CONTEXT FROM {} ==\n{}\n", by ? by->agent : "the requester", context);

  // Artifacts handed over directly and results of other tasks share one heading, so it is written
  // when either list has entries.
  if (!record.inputs.empty() || !results.empty()) {
    out += "\n== INPUTS ==\n";
    for (const ArtifactRef& a : record.inputs) brief_artifact(out, "", a);
    for (const TaskRecord& r : results) {
      out += fmt::format("- result of {} ({}): {}\n", r.id, r.owner,
                         clip(r.result.value_or("(no result)"), 1200));
      for (const ArtifactRef& a : r.outputs) brief_artifact(out, "  ", a);
    }
  }

  if (!record.images.empty()) {
    out += "\n== ATTACHED IMAGES ==\n";
    // The line break goes before each path but the first. Two paths give `a`, break, `b`, and the
    // break after the loop ends the last line.
    for (std::size_t i = 0; i < record.images.size(); ++i)
      out += (i ? "\n" : "") + record.images[i].path;
    out += "\n";
  }

  if (item) {
    out += fmt::format("\n== BOARD ITEM ==\n{} {}\n", item->id, item->title);
    if (!brief_trim(item->note).empty()) out += fmt::format("Note: {}\n", clip(item->note, 600));
    const std::string started = fmt::format("started {}", record.id);
    // Leaves out the steps that say nothing new to this task: the item being added, and this same
    // task being started. The pointers refer into `item->log`, which stays unchanged while they
    // are used.
    std::vector<const board::WorkStep*> kept;
    for (const board::WorkStep& step : item->log)
      if (step.text != "added it" && !step.text.starts_with(started)) kept.push_back(&step);
    // Shows the last three kept steps, oldest first. With 5 kept, `from` is 2 and steps 2, 3 and 4
    // are written; with 3 or fewer it is 0. The test comes first because the unsigned subtraction
    // would wrap below zero.
    const std::size_t from = kept.size() > 3 ? kept.size() - 3 : 0;
    for (std::size_t i = from; i < kept.size(); ++i)
      out += fmt::format("- {}: {}\n", kept[i]->by, clip(kept[i]->text, 200));
  }

  if (!messages.empty()) {
    out += "\n== MESSAGES ==\n";
    for (const record::Mail& m : messages) {
      out += fmt::format("- from {}: {}\n", m.from, clip(m.text, 600));
      if (!m.context.empty()) out += fmt::format("  Message context (data):\n{}\n", m.context);
    }
  }

  // Only the limits that are set get an entry, so the commas come out right for any mix: steps of
  // 20 and delegations of 3 read `20 steps, 3 delegations`. With none set the section is left out.
  std::vector<std::string> limits;
  if (record.budget.max_steps) limits.push_back(fmt::format("{} steps", *record.budget.max_steps));
  if (record.budget.max_tokens)
    limits.push_back(fmt::format("about {} tokens", *record.budget.max_tokens));
  if (record.budget.max_delegations)
    limits.push_back(fmt::format("{} delegations", *record.budget.max_delegations));
  if (!limits.empty()) out += fmt::format("\n== LIMITS ==\n{}\n", fmt::join(limits, ", "));

  if (by)
    out +=
        "\nYour answer is returned to the agent that delegated this task as its result. Answer "
        "with the result itself.\n";

  // The trimmed view is the front part of `out`, so its size is the new length and the resize only
  // cuts the tail.
  out.resize(vok_core::text::trim_end_white_space(out).size());
  return out;
}

}  // namespace vok_orchestrate::core
