// The previews' codecs and what fills them (see preview.hpp, records.hpp).
#include "vok_orchestrate/automation/preview.hpp"

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/draft_issues.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Builds the two previews shown before anything is started: one of a draft and one of the inputs
// for a webhook run. The draft path validates first, takes the digest and trigger from the
// validated draft and asks upcoming for the next starts of a schedule. The input path reads the
// definition and its revision through the caller's transaction, goes through a chain of checks
// that stops at the first refusal, and pairs the inputs with the step bindings that use them.
constexpr std::size_t kPreviewedStarts = 3;

}  // namespace

VOK_JSON_CODEC_FROM(Occurrence, records::kOccurrence)
VOK_JSON_CODEC_FROM(Preview, records::kPreview)
VOK_JSON_CODEC_FROM(InputPreviewBinding, records::kPreviewBinding)
VOK_JSON_CODEC_FROM(InputPreview, records::kInputPreview)

std::vector<Occurrence> upcoming(const vok_core::schedule::When& rule,
                                 const vok_core::schedule::Calendar& calendar) {
  std::vector<Occurrence> out;
  // A clock below zero is raised to 0, so the search never begins before the epoch.
  std::int64_t after = std::max<std::int64_t>(0, calendar.now_ms);
  // A rule that fires once is asked for a single start, a repeating one for up to three.
  const std::size_t wanted = rule.once ? 1 : kPreviewedStarts;
  while (out.size() < wanted) {
    const auto next = rule.next_after(after, calendar);
    // A rule with no further start ends the list early, so it may hold fewer entries than wanted
    // or none. The negative check protects the cast below, where -1 would become
    // 18446744073709551615.
    if (!next || *next < 0) break;
    out.push_back({static_cast<std::uint64_t>(*next), rule.label(*next, calendar)});
    // Each start found becomes the bound for the next search; without this the loop would list the
    // same start again.
    after = *next;
  }
  return out;
}

Result<Preview> preview_draft(Draft draft, const vok_core::schedule::Calendar& calendar) {
  auto valid = std::move(draft).validated(calendar);
  // The draft was moved into the validation, so everything below reads the validated one.
  if (!valid) return std::unexpected(OrchError::not_allowed(std::move(valid).error()));
  std::string digest = VOK_TRY(valid->digest());
  Preview preview{.digest = std::move(digest), .trigger = valid->trigger, .next = {}};
  // A draft with another trigger keeps an empty list of starts.
  if (const auto* schedule = valid->trigger.schedule())
    preview.next = upcoming(schedule->when, calendar);
  return preview;
}

std::vector<InputPreviewBinding> input_bindings(const Draft& draft) {
  std::vector<InputPreviewBinding> out;
  // Entries follow step order, then binding order. An input bound in two steps gives two entries,
  // while bindings of other kinds are skipped.
  for (const Step& step : draft.steps)
    for (const Binding& b : step.action.inputs())
      if (const auto* input = std::get_if<binding::Input>(&b))
        out.push_back({.step = step.id, .input = input->name, .port = input->port});
  return out;
}

Result<InputPreview> preview_inputs(vok_store::records::RecordTransaction& tx,
                                    std::string_view project, std::string_view automation,
                                    std::uint64_t revision, const Inputs& inputs) {
  const auto refused = [](std::string message) {
    return std::unexpected(OrchError::not_allowed(std::move(message)));
  };
  const auto definition = VOK_TRY(read_definition(tx, automation));
  if (!definition) return refused("the automation is unavailable");
  // The caller must name the current revision: with the definition at 5, a preview asked for
  // revision 4 is refused.
  if (definition->revision != revision)
    return refused("the automation changed; review its current revision");
  const Revision current = VOK_TRY(read_revision(tx, automation, revision));
  if (!std::holds_alternative<trigger::Webhook>(current.draft.trigger))
    return refused("input preview needs a webhook automation");
  const auto issues = VOK_TRY(draft_issues(tx, project, current.draft));
  if (!issues.empty()) return refused(issues.front().message);
  if (auto wrong = current.validate_inputs(inputs)) return refused(std::move(*wrong));
  for (const auto& [name, value] : inputs) {
    const auto* files = std::get_if<value::Files>(&value);
    if (files == nullptr) continue;
    for (const std::string& id : files->ids) {
      const auto stored = tx.get_artifact(id);
      // A failing store read is passed on as an error, whereas an id without an artifact is an
      // ordinary refusal.
      if (!stored) return std::unexpected(OrchError(stored.error()));
      if (!*stored) return refused("an input file is unavailable in this project");
    }
  }
  return InputPreview{
      .revision = revision, .inputs = inputs, .bindings = input_bindings(current.draft)};
}

}  // namespace vok_orchestrate::automation
