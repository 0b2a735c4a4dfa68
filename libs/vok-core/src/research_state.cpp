// The operations on a research state: the lenient readers of claim types and relations a
// model writes, the investigation graph's node and edge growth and its frontier, touching,
// and the digest the model reads as its working state.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/research.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::research {

namespace {

// The first letter of each name also starts the ids `make_node` builds, so renaming a kind changes
// the ids of new nodes.
std::string_view kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::Objective:
      return "objective";
    case NodeKind::Question:
      return "question";
    case NodeKind::Hypothesis:
      return "hypothesis";
    case NodeKind::Experiment:
      return "experiment";
    case NodeKind::Evidence:
      return "evidence";
    case NodeKind::Finding:
      return "finding";
  }
  return "objective";
}

std::string_view claim_type_name(ClaimType type) {
  switch (type) {
    case ClaimType::Fact:
      return "fact";
    case ClaimType::Inference:
      return "inference";
    case ClaimType::Hypothesis:
      return "hypothesis";
    case ClaimType::Unknown:
      return "unknown";
  }
  return "unknown";
}

// The kinds of the nodes `link` makes for a missing source and target.
std::pair<NodeKind, NodeKind> default_kinds(Relation rel) {
  // Source comes first, target second. For `TestedBy` the edge runs from the experiment to the
  // hypothesis, and `frontier` depends on that direction when it looks for a node's test.
  switch (rel) {
    case Relation::Supports:
    case Relation::Contradicts:
      return {NodeKind::Evidence, NodeKind::Hypothesis};
    case Relation::DerivedFrom:
      return {NodeKind::Finding, NodeKind::Evidence};
    case Relation::TestedBy:
      return {NodeKind::Experiment, NodeKind::Hypothesis};
    case Relation::Unresolved:
      return {NodeKind::Question, NodeKind::Question};
  }
  return {NodeKind::Question, NodeKind::Question};
}

// One counter serves all kinds and is raised before use, which keeps new ids apart even though
// evidence and experiment both start with `e`: with `seq` at 4, a new experiment gets `e5` and a
// finding after it `f6`.
std::string make_node(InvestigationGraph& graph, NodeKind kind, std::string_view label) {
  ++graph.seq;
  std::string id = fmt::format("{}{}", kind_name(kind).front(), graph.seq);
  graph.nodes.push_back(GraphNode{.id = id, .kind = kind, .label = std::string(label)});
  return id;
}

// The last `limit` items of a list, after the "earlier" note when some are left out.
template <class T, class Line>
void append_section(std::string& out, std::string_view title, const std::vector<T>& items,
                    std::size_t limit, Line line) {
  // An empty list prints nothing, not even its title.
  if (items.empty()) return;
  out += fmt::format("{}:\n", title);
  std::size_t first = 0;
  // With 12 items and a limit of 5, `first` is 7: the note says "+7 earlier" and items 7 to 11
  // follow. A limit of 0 leaves just the title and the note.
  if (items.size() > limit) {
    first = items.size() - limit;
    out += fmt::format("  \u2026 (+{} earlier)\n", first);
  }
  for (std::size_t i = first; i < items.size(); ++i) {
    out += line(items[i]);
    out += '\n';
  }
}

std::string claim_line(const Claim& claim) {
  std::string line =
      fmt::format("  - ({}) {}", claim_type_name(claim.claim_type), one_line(claim.text, 200));
  if (!claim.cites.empty()) line += fmt::format(" [{}]", fmt::join(claim.cites, ", "));
  return line;
}

std::string text_line(const std::string& item) {
  return "  - " + one_line(item, 200);
}

}  // namespace

// Never fails: case and outer white space are ignored, and an unrecognised word becomes `Unknown`.
// The JSON reader of a stored claim type is strict instead.
ClaimType claim_type_from_str_lenient(std::string_view text) {
  const std::string key = text::ascii_lower(text::trim_white_space(text));
  if (key == "fact") return ClaimType::Fact;
  if (key == "inference") return ClaimType::Inference;
  if (key == "hypothesis") return ClaimType::Hypothesis;
  return ClaimType::Unknown;
}

std::optional<Relation> relation_from_str_lenient(std::string_view text) {
  std::string key = text::ascii_lower(text::trim_white_space(text));
  // Folding underscores into hyphens lets `derived_from` and `Tested_By` match the hyphenated
  // spellings below.
  std::replace(key.begin(), key.end(), '_', '-');
  if (key == "supports" || key == "support") return Relation::Supports;
  if (key == "contradicts" || key == "contradict") return Relation::Contradicts;
  if (key == "derived-from" || key == "derives-from" || key == "derived") {
    return Relation::DerivedFrom;
  }
  if (key == "tested-by" || key == "tested" || key == "tests") return Relation::TestedBy;
  if (key == "unresolved" || key == "open") return Relation::Unresolved;
  return std::nullopt;
}

// The ellipsis comes on top of `max`, so a shortened line is one character longer than the limit.
// Only line feeds become spaces; other white space stays.
std::string one_line(std::string_view text, std::size_t max) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  const std::string_view head = text::first_chars(line, max);
  // `head` is a prefix of `line`, so equal sizes mean that nothing was cut.
  if (head.size() == line.size()) return line;
  return std::string(head) + "\u2026";
}

// Matches within one kind, ignoring ASCII case. The pointer refers into `nodes`, so adding a node
// may invalidate it; `add_node` copies the id out at once.
const GraphNode* InvestigationGraph::find(NodeKind kind, std::string_view text) const {
  const std::string key = text::ascii_lower(text::trim_white_space(text));
  for (const GraphNode& node : nodes) {
    if (node.kind == kind && text::ascii_lower(node.label) == key) return &node;
  }
  return nullptr;
}

// The same label under another kind counts as a different node here, unlike in `resolve_or_add`.
std::string InvestigationGraph::add_node(NodeKind kind, std::string_view label) {
  if (const GraphNode* node = find(kind, label)) return node->id;
  return make_node(*this, kind, label);
}

// Takes either an id or a label. `kind` matters only when a node has to be made: an existing label
// matches whatever its kind.
std::string InvestigationGraph::resolve_or_add(std::string_view text, NodeKind kind) {
  const std::string_view t = text::trim_white_space(text);
  // Ids get a full pass of their own before labels, so `h1` finds the node with that id even if an
  // earlier node is labelled "h1".
  for (const GraphNode& node : nodes) {
    if (node.id == t) return node.id;
  }
  for (const GraphNode& node : nodes) {
    if (text::equals_ignore_ascii_case(node.label, t)) return node.id;
  }
  return make_node(*this, kind, t);
}

// The source is resolved before the target, so when both name the same new label, the second
// lookup finds the node just made and no twin appears.
void InvestigationGraph::link(std::string_view from, std::string_view to, Relation rel) {
  const auto [source_kind, target_kind] = default_kinds(rel);
  std::string source = resolve_or_add(from, source_kind);
  // A blank target makes the edge point back at its own source, which lets a lone question be
  // recorded as unresolved.
  std::string target =
      text::trim_white_space(to).empty() ? source : resolve_or_add(to, target_kind);
  // Compares resolved ids, so a link repeated with an id in place of a label, or in other letter
  // case, still counts as the same edge.
  for (const GraphEdge& edge : edges) {
    if (edge.from == source && edge.to == target && edge.rel == rel) return;
  }
  edges.push_back(GraphEdge{.from = std::move(source), .to = std::move(target), .rel = rel});
}

// Lists hypotheses and questions that no edge supports or contradicts yet, in the order their
// nodes were added.
std::vector<std::string> InvestigationGraph::frontier() const {
  std::vector<std::string> lines;
  for (const GraphNode& node : nodes) {
    if (node.kind != NodeKind::Hypothesis && node.kind != NodeKind::Question) continue;
    // Only incoming edges settle a node. Evidence `e2` supporting `h1` settles `h1`, whereas a
    // `DerivedFrom` or `Unresolved` edge into it does not.
    const bool settled = std::any_of(edges.begin(), edges.end(), [&](const GraphEdge& e) {
      return e.to == node.id && (e.rel == Relation::Supports || e.rel == Relation::Contradicts);
    });
    if (settled) continue;
    // The first test in edge order is the one shown; further tests of the same node are not
    // listed.
    const auto test = std::find_if(edges.begin(), edges.end(), [&](const GraphEdge& e) {
      return e.to == node.id && e.rel == Relation::TestedBy;
    });
    const std::string label = one_line(node.label, 100);
    if (test == edges.end()) {
      lines.push_back(fmt::format("({}) {} \u2014 no experiment yet", kind_name(node.kind), label));
      continue;
    }
    // Starts as the raw id, which remains the text shown if no node carries that id, as can happen
    // in a graph read from JSON.
    std::string_view experiment = test->from;
    for (const GraphNode& other : nodes) {
      if (other.id == test->from) {
        experiment = other.label;
        break;
      }
    }
    lines.push_back(fmt::format("({}) {} \u2014 test via: {}", kind_name(node.kind), label,
                                one_line(experiment, 80)));
  }
  return lines;
}

void ResearchState::touch() {
  updated_at = time::DateTime::now();
}

// `limit` applies to each section separately, not to the whole text. Empty sections are left out,
// so an empty state gives an empty string.
std::string ResearchState::digest(std::size_t limit) const {
  std::string out;
  if (!goal.empty()) out += fmt::format("GOAL: {}\n", one_line(goal, 300));
  append_section(out, "FINDINGS", findings, limit, claim_line);
  append_section(out, "OPEN HYPOTHESES", hypotheses, limit, claim_line);
  if (!interesting.empty()) {
    // The newest `limit` items, without a note for the older ones.
    out += "INTERESTING:\n";
    // The comparison comes before the subtraction because the sizes are unsigned: 3 items with a
    // limit of 5 would otherwise wrap to a huge start index.
    const std::size_t first = interesting.size() > limit ? interesting.size() - limit : 0;
    for (std::size_t i = first; i < interesting.size(); ++i) {
      const Interesting& item = interesting[i];
      out += fmt::format("  - {}={} {}\n", item.kind, one_line(item.value, 80),
                         one_line(item.why, 100));
    }
  }
  append_section(out, "OPEN QUESTIONS", questions, limit, text_line);
  append_section(out, "REJECTED", rejected, limit, text_line);
  append_section(out, "NEXT ACTIONS", next_actions, limit, text_line);
  const std::vector<std::string> open = graph.frontier();
  if (!open.empty()) {
    out += "UNCERTAINTY FRONTIER:\n";
    // Unlike the lists above, the frontier shows its first `limit` entries and counts the rest at
    // the end: 8 open entries with a limit of 5 give five lines and "+3 more".
    const std::size_t shown = std::min(limit, open.size());
    for (std::size_t i = 0; i < shown; ++i) out += text_line(open[i]) + '\n';
    if (open.size() > limit) out += fmt::format("  \u2026 (+{} more)\n", open.size() - limit);
  }
  return out;
}

}  // namespace vok_core::research
