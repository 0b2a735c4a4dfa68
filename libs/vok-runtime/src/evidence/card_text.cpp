// The text of an evidence card as the model reads it.
#include "vok_runtime/evidence/card_text.hpp"

#include <vector>

#include <fmt/format.h>

namespace vok_runtime::evidence {

// Builds a short block of text: a header line with the card's short id, action and summary, then
// optional identifier and artifact lines, and last a hint showing the call that reads the full
// rows.
std::string card_for_model(const vok_core::research::EvidenceCard& card) {
  const std::string_view inv = card.invocation.short_form();
  std::string out = fmt::format("[inv:{}] {}: {}", inv, card.action, card.summary);
  std::vector<std::string_view> shown;
  for (const auto& id : card.identifiers) {
    // Empty identifiers are skipped without using up a place in the limit.
    if (shown.size() == kCardIdentifiers) break;
    if (!id.empty()) shown.push_back(id);
  }
  if (!shown.empty()) out += fmt::format("\n  identifiers: {}", fmt::join(shown, ", "));
  if (!card.produced.empty()) {
    out += "\n  produced: ";
    for (std::size_t i = 0; i < card.produced.size(); ++i) {
      if (i > 0) out += ", ";
      out += "art:";
      out += card.produced[i].short_form();
    }
  }
  out += fmt::format("\n  (get_evidence(\"inv:{}\") reads exact rows; add match to filter)", inv);
  return out;
}

}  // namespace vok_runtime::evidence
