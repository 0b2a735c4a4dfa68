// Card reuse: whether a stored evidence card may answer a repeated action call. The rule
// itself is the shared one of vok_core::action (`earlier_result_serves`); this side finds
// the card and asks the store about artifacts.
#include "vok_runtime/evidence/reuse.hpp"

#include "vok_core/json/value.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::evidence {

bool reads_stored_artifact(const vok_store::Store& store, std::string_view project,
                           const vok_core::ActionDescriptor& descriptor,
                           const vok_core::json::Value& input) {
  if (descriptor.risk != vok_core::RiskTier::Read || !input.is_object()) return false;
  const auto it = input.find("artifact");
  if (it == input.end() || !it->is_string()) return false;
  const auto found = store.projects().resolve_artifact(project, it->get_ref<const std::string&>());
  // A store error counts as not found: the call then simply runs.
  return found && found->has_value();
}

Result<std::optional<vok_core::research::EvidenceCard>> reusable_card(
    const vok_store::Store& store, std::string_view project,
    const vok_core::ActionDescriptor& descriptor, const vok_core::json::Value& input,
    std::string_view digest, const TurnMoments& moments) {
  if (descriptor.risk == vok_core::RiskTier::Mutate ||
      descriptor.reuse == vok_core::Reuse::Volatile)
    return std::nullopt;
  auto card = VOK_TRY(store.research().find_card_by_digest(project, digest));
  if (!card) return std::nullopt;
  const vok_core::action::EarlierResult earlier{.ok = card->ok, .made_at = card->created_at};
  const bool serves = vok_core::action::earlier_result_serves(
      descriptor.risk, descriptor.reuse, input, earlier, moments.started, moments.last_mutation,
      [&](std::string_view) { return reads_stored_artifact(store, project, descriptor, input); });
  if (!serves) return std::nullopt;
  return card;
}

std::string reused_result(const vok_core::research::EvidenceCard& card) {
  return "(reused prior evidence) " + card.reference_line();
}

}  // namespace vok_runtime::evidence
