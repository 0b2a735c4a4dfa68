// An agent's research records. The research state is its working picture of one
// conversation in one project (goal, claims, open questions, next actions and the
// investigation graph), replaced as a whole each time it changes. An evidence card is the
// short record of one tool call (what was called, whether it worked, a summary, the
// identifiers found, what it produced, a confidence and a digest of the call), found again
// by that digest when an identical call comes up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_core::research {

enum class ClaimType : std::uint8_t { Fact, Inference, Hypothesis, Unknown };
VOK_JSON_CODEC(ClaimType);

struct Claim {
  std::string text;
  ClaimType claim_type = ClaimType::Unknown;
  std::vector<std::string> cites;
  friend bool operator==(const Claim&, const Claim&) = default;
};
VOK_JSON_CODEC(Claim);

struct Interesting {
  std::string kind;
  std::string value;
  std::string why;
  friend bool operator==(const Interesting&, const Interesting&) = default;
};
VOK_JSON_CODEC(Interesting);

enum class NodeKind : std::uint8_t {
  Objective,
  Question,
  Hypothesis,
  Experiment,
  Evidence,
  Finding
};
VOK_JSON_CODEC(NodeKind);

enum class Relation : std::uint8_t { Supports, Contradicts, DerivedFrom, TestedBy, Unresolved };
VOK_JSON_CODEC(Relation);

struct GraphNode {
  std::string id;
  NodeKind kind = NodeKind::Objective;
  std::string label;
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};
VOK_JSON_CODEC(GraphNode);

struct GraphEdge {
  std::string from;
  std::string to;
  Relation rel = Relation::Supports;
  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};
VOK_JSON_CODEC(GraphEdge);

struct InvestigationGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::uint64_t seq = 0;
  friend bool operator==(const InvestigationGraph&, const InvestigationGraph&) = default;
};
VOK_JSON_CODEC(InvestigationGraph);

struct ResearchState {
  std::string goal;
  std::vector<Claim> hypotheses;
  std::vector<Claim> findings;
  std::vector<std::string> rejected;
  std::vector<Interesting> interesting;
  std::vector<std::string> questions;
  std::vector<std::string> next_actions;
  InvestigationGraph graph;
  std::optional<time::DateTime> updated_at;
  friend bool operator==(const ResearchState&, const ResearchState&) = default;
};
VOK_JSON_CODEC(ResearchState);

struct EvidenceCard {
  InvocationId invocation;
  std::string action;
  bool ok = false;
  std::string summary;
  std::vector<std::string> identifiers;
  std::vector<ArtifactId> produced;
  float confidence = 0.0F;
  std::string call_digest;
  time::DateTime created_at;

  // A card with these fields, no identifiers or produced artifacts, confidence 1.0, an
  // empty call digest, created now (UTC).
  static EvidenceCard create(InvocationId invocation, std::string action, bool ok,
                             std::string summary);
  EvidenceCard with_identifiers(std::vector<std::string> identifiers) &&;
  EvidenceCard with_produced(std::vector<ArtifactId> produced) &&;

  // The one line that cites this card: "[inv:<first 8 of the id>] <action> — <first line
  // of the summary, cut to 160 characters>".
  std::string reference_line() const;

  friend bool operator==(const EvidenceCard&, const EvidenceCard&) = default;
};
VOK_JSON_CODEC(EvidenceCard);

}  // namespace vok_core::research
