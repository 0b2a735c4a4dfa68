// ContextView: what went into one model request, section by section, and what stayed out of
// it and where that lives instead; built from the request's ContextReport and the KeptOut
// figures of the conversation and its project.
//
// The JSON codecs (src/inspect/context_view.cpp) fix the members and their order, which the
// page reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_turn::inspect {

enum class ContextSource : std::uint8_t { LastRequest, Preview };
VOK_JSON_CODEC(ContextSource);

struct ContextSection {
  std::string key;
  std::string label;
  std::uint32_t tokens = 0;
  std::string about;
  friend bool operator==(const ContextSection&, const ContextSection&) = default;
};
VOK_JSON_CODEC(ContextSection);

struct Excluded {
  std::string label;
  std::string detail;
  std::optional<std::uint64_t> tokens;  // an estimate, where the view can make one
  friend bool operator==(const Excluded&, const Excluded&) = default;
};
VOK_JSON_CODEC(Excluded);

// What is stored for the conversation and its project but not sent whole to the model.
struct KeptOut {
  std::uint64_t transcript_chars = 0;  // stored text of the conversation's turns
  std::uint64_t gist_turns = 0;        // older turns carried as one-line gists
  std::uint64_t tool_calls = 0;        // calls recorded in the project
  std::uint64_t tool_output_bytes = 0;
  std::uint64_t card_chars = 0;  // text of the project's evidence cards
  std::uint64_t cards = 0;
  std::uint64_t artifacts = 0;
  std::uint64_t state_not_sent = 0;  // working-state items held back by the per-section cap
  std::uint32_t turns = 0;
  std::uint32_t carried_tokens = 0;  // tokens of the conversation digest the prompt carries
  std::uint32_t merged_turns = 0;    // older turns merged into the working state
  std::uint32_t compactions = 0;
};

struct ContextView {
  ContextSource source = ContextSource::Preview;
  std::uint64_t step = 0;
  std::uint32_t total = 0;
  std::uint32_t budget = 0;
  std::vector<ContextSection> included;  // the ten sections, in their fixed order
  std::uint32_t tool_schemas = 0;
  std::uint64_t loaded_actions = 0;
  std::uint64_t compressed_rounds = 0;
  std::vector<Excluded> excluded;          // two to seven entries
  std::optional<std::uint32_t> next_turn;  // where the next request would start
  vok_runtime::events::ContextReport report;

  static ContextView build(const vok_runtime::events::ContextReport& report, bool preview,
                           std::optional<std::uint32_t> next_turn, const KeptOut& kept_out);
  report::Report to_report() const;

  friend bool operator==(const ContextView&, const ContextView&) = default;
};
VOK_JSON_CODEC(ContextView);

// One stored artifact as lists show it: the shared record of the artifact model (its id,
// short id, name, kind tag, size and the "path" text of its meta).
using ArtifactSummary = vok_core::artifact::ArtifactSummary;

// "1 {noun}", else "{count} {noun}s" (0 included).
std::string counted(std::uint64_t count, std::string_view noun);

}  // namespace vok_turn::inspect
