// StateView: what the agent keeps as its working state for a project: the research state
// itself, the digest of it the prompt carries, the digest's token estimate, how much is
// stored but left out of the digest, the investigation graph's frontier and the project's
// artifacts.
//
// The JSON codec (src/inspect/state_view.cpp) fixes the members and their order, which the
// page reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/research.hpp"
#include "vok_turn/inspect/context_view.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_turn::inspect {

struct StateView {
  vok_core::research::ResearchState state;
  std::string digest;  // with `per_section` items per section
  std::uint32_t digest_tokens = 0;
  std::uint64_t per_section = 0;
  // For each section holding more items than the digest shows, in a fixed order: "findings",
  // "hypotheses", "interesting", "questions", "rejected", "next actions", "frontier".
  std::vector<std::pair<std::string, std::uint64_t>> not_sent;
  std::vector<std::string> frontier;  // every line, not cut to `per_section`
  std::vector<ArtifactSummary> artifacts;

  static StateView build(vok_core::research::ResearchState state, std::size_t per_section,
                         std::span<const vok_core::Artifact> artifacts);
  // The sum of the not-sent counts.
  std::uint64_t not_sent_total() const;

  report::Report to_report() const;

  friend bool operator==(const StateView&, const StateView&) = default;
};
VOK_JSON_CODEC(StateView);

}  // namespace vok_turn::inspect
