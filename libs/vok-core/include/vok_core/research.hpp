// An agent's research records. The research state is its working picture of one
// conversation in one project (goal, claims, open questions, next actions and the
// investigation graph), replaced as a whole each time it changes. An evidence card is the
// short record of one tool call (what was called, whether it worked, a summary, the
// identifiers found, what it produced, a confidence and a digest of the call), found again
// by that digest when an identical call comes up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

  // The hypotheses and questions nothing has settled yet, in node order: a node with a
  // `supports` or `contradicts` edge pointing to it is settled; the others give
  // "({kind}) {label} — test via: {experiment}" (the first `tested-by` edge's source label,
  // or its `from` text when no node has that id) or "({kind}) {label} — no experiment yet";
  // the label is cut by one_line to 100 characters, the experiment to 80.
  std::vector<std::string> frontier() const;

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

  // Marks the state as changed now (UTC).
  void touch();
  // The state as the sectioned text the model reads, at most `limit` items per section:
  // "GOAL: {}", then "FINDINGS:", "OPEN HYPOTHESES:", "INTERESTING:", "OPEN QUESTIONS:",
  // "REJECTED:", "NEXT ACTIONS:" (the last `limit` items, older ones counted in
  // "  … (+{} earlier)" but for the interesting items) and "UNCERTAINTY FRONTIER:" (the first
  // `limit` lines, the rest counted in "  … (+{} more)"). Empty sections are left out; every
  // line ends with a line feed; an empty state gives the empty text.
  std::string digest(std::size_t limit) const;
  // Drops repeats (texts equal after `norm`) from findings, hypotheses, rejected, questions
  // and next actions, hypotheses that repeat a rejected text, and interesting items of the
  // same kind and normalised value; keeps the last `keep` questions and next actions. Answers
  // the number of items removed and touches the state when it is not 0.
  std::uint64_t compact(std::size_t keep);

  friend bool operator==(const ResearchState&, const ResearchState&) = default;
};
VOK_JSON_CODEC(ResearchState);

// A text on one line of bounded length: line feeds become blanks (nothing else changes), and
// a text of more than `max` characters keeps its first `max` followed by "…".
std::string one_line(std::string_view text, std::size_t max);
// The form in which two texts count as the same: white space runs made single blanks, ends
// trimmed, lower-cased (full Unicode mapping).
std::string norm(std::string_view text);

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
