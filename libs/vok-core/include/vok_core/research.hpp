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
#include "vok_core/json/declare.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_core::research {

enum class ClaimType : std::uint8_t { Fact, Inference, Hypothesis, Unknown };
VOK_JSON_CODEC(ClaimType);

// A claim type as a model writes it: trimmed and lower-cased, "fact", "inference" and
// "hypothesis" are those types; anything else, the empty text too, is Unknown.
ClaimType claim_type_from_str_lenient(std::string_view text);

// `text` as one line of at most `max` characters (Unicode scalar values): every line feed
// becomes a blank (nothing else changes, nothing is trimmed); a longer text is cut to its
// first `max` characters followed by "…".
std::string one_line(std::string_view text, std::size_t max);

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

// A relation as a model writes it: trimmed, ASCII lower-cased, "_" read as "-"; the five
// names and the short forms "support", "contradict", "derives-from", "derived", "tested",
// "tests" and "open". Anything else (the empty text too) is none.
std::optional<Relation> relation_from_str_lenient(std::string_view text);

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

// The graph only grows: nodes and edges are appended, never changed or removed, and `seq`
// (the number in the newest node id) never goes down. Lookups scan in insertion order, so
// the first match wins.
struct InvestigationGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::uint32_t seq = 0;

  // The first node of `kind` whose label, ASCII lower-cased, equals `text` trimmed and ASCII
  // lower-cased (labels are not trimmed).
  const GraphNode* find(NodeKind kind, std::string_view text) const;
  // The id of `find(kind, label)`, else of a new node with the label as given: its id is
  // the kind's first letter and the raised `seq` ("h1", "e2").
  std::string add_node(NodeKind kind, std::string_view label);
  // The node `text` names: a node whose id equals it trimmed, else the first node of any
  // kind whose label equals it ignoring ASCII case, else a new node of `kind` labelled with
  // the trimmed text.
  std::string resolve_or_add(std::string_view text, NodeKind kind);
  // Resolves the source, then the target (the source itself when `to` is blank), each made
  // with the relation's default kind when missing, and appends the edge unless an identical
  // one exists.
  void link(std::string_view from, std::string_view to, Relation rel);
  // The hypotheses and questions nothing supports or contradicts, in node order:
  // "({kind}) {label} — test via: {experiment}" or "({kind}) {label} — no experiment yet".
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

  // Sets `updated_at` to now (UTC).
  void touch();
  // The state as the model reads it: "GOAL: …", then the sections FINDINGS, OPEN
  // HYPOTHESES, INTERESTING, OPEN QUESTIONS, REJECTED, NEXT ACTIONS and UNCERTAINTY FRONTIER
  // (empty ones left out), at most `limit` items each, every line ending in a line feed.
  // Empty for the empty state. Pure: the same state and limit give the same text.
  std::string digest(std::size_t limit) const;
  // Drops repeats (texts equal after `norm`) from findings, hypotheses, rejected, questions
  // and next actions, hypotheses that repeat a rejected text, and interesting items of the
  // same kind and normalised value; keeps the last `keep` questions and next actions. Answers
  // the number of items removed and touches the state when it is not 0.
  std::uint64_t compact(std::size_t keep);

  friend bool operator==(const ResearchState&, const ResearchState&) = default;
};
VOK_JSON_CODEC(ResearchState);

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
