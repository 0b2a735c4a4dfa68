// The text the model reads for one evidence card: the reference line with the summary,
// the identifiers and produced artifacts when there are any, and a hint on reading the
// exact rows with `get_evidence`. It is the tool result of every call the model made.
#pragma once

#include <cstddef>
#include <string>

#include "vok_core/research.hpp"

namespace vok_runtime::evidence {

inline constexpr std::size_t kCardIdentifiers = 12;

std::string card_for_model(const vok_core::research::EvidenceCard& card);

}  // namespace vok_runtime::evidence
