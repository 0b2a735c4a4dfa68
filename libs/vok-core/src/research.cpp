// JSON forms of the research records (see research.hpp). Lists and the graph read as empty
// when missing, so states written by older versions still load.
#include "vok_core/research.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::research {

namespace {

constexpr auto kClaimType = json::vocabulary<ClaimType>({
    {"fact", ClaimType::Fact},
    {"inference", ClaimType::Inference},
    {"hypothesis", ClaimType::Hypothesis},
    {"unknown", ClaimType::Unknown},
});

constexpr auto kClaim = json::record<Claim>("struct Claim", json::field("text", &Claim::text),
                                            json::field("claim_type", &Claim::claim_type),
                                            json::field("cites", &Claim::cites).or_default());

constexpr auto kInteresting = json::record<Interesting>(
    "struct Interesting", json::field("kind", &Interesting::kind),
    json::field("value", &Interesting::value), json::field("why", &Interesting::why).or_default());

constexpr auto kNodeKind = json::vocabulary<NodeKind>({
    {"objective", NodeKind::Objective},
    {"question", NodeKind::Question},
    {"hypothesis", NodeKind::Hypothesis},
    {"experiment", NodeKind::Experiment},
    {"evidence", NodeKind::Evidence},
    {"finding", NodeKind::Finding},
});

constexpr auto kRelation = json::vocabulary<Relation>({
    {"supports", Relation::Supports},
    {"contradicts", Relation::Contradicts},
    {"derived-from", Relation::DerivedFrom},
    {"tested-by", Relation::TestedBy},
    {"unresolved", Relation::Unresolved},
});

constexpr auto kNode = json::record<GraphNode>(
    "struct GraphNode", json::field("id", &GraphNode::id), json::field("kind", &GraphNode::kind),
    json::field("label", &GraphNode::label));

constexpr auto kEdge =
    json::record<GraphEdge>("struct GraphEdge", json::field("from", &GraphEdge::from),
                            json::field("to", &GraphEdge::to), json::field("rel", &GraphEdge::rel));

constexpr auto kGraph = json::record<InvestigationGraph>(
    "struct InvestigationGraph", json::field("nodes", &InvestigationGraph::nodes).or_default(),
    json::field("edges", &InvestigationGraph::edges).or_default(),
    json::field("seq", &InvestigationGraph::seq).or_default());

constexpr auto kState = json::record<ResearchState>(
    "struct ResearchState", json::field("goal", &ResearchState::goal).or_default(),
    json::field("hypotheses", &ResearchState::hypotheses).or_default(),
    json::field("findings", &ResearchState::findings).or_default(),
    json::field("rejected", &ResearchState::rejected).or_default(),
    json::field("interesting", &ResearchState::interesting).or_default(),
    json::field("questions", &ResearchState::questions).or_default(),
    json::field("next_actions", &ResearchState::next_actions).or_default(),
    json::field("graph", &ResearchState::graph).or_default(),
    json::field("updated_at", &ResearchState::updated_at));

constexpr auto kCard = json::record<EvidenceCard>(
    "struct EvidenceCard", json::field("invocation", &EvidenceCard::invocation),
    json::field("action", &EvidenceCard::action), json::field("ok", &EvidenceCard::ok),
    json::field("summary", &EvidenceCard::summary),
    json::field("identifiers", &EvidenceCard::identifiers).or_default(),
    json::field("produced", &EvidenceCard::produced).or_default(),
    json::field("confidence", &EvidenceCard::confidence),
    json::field("call_digest", &EvidenceCard::call_digest),
    json::field("created_at", &EvidenceCard::created_at));

}  // namespace

VOK_JSON_CODEC_FROM(ClaimType, kClaimType)
VOK_JSON_CODEC_FROM(Claim, kClaim)
VOK_JSON_CODEC_FROM(Interesting, kInteresting)
VOK_JSON_CODEC_FROM(NodeKind, kNodeKind)
VOK_JSON_CODEC_FROM(Relation, kRelation)
VOK_JSON_CODEC_FROM(GraphNode, kNode)
VOK_JSON_CODEC_FROM(GraphEdge, kEdge)
VOK_JSON_CODEC_FROM(InvestigationGraph, kGraph)
VOK_JSON_CODEC_FROM(ResearchState, kState)
VOK_JSON_CODEC_FROM(EvidenceCard, kCard)

EvidenceCard EvidenceCard::create(InvocationId invocation, std::string action, bool ok,
                                  std::string summary) {
  return EvidenceCard{.invocation = std::move(invocation),
                      .action = std::move(action),
                      .ok = ok,
                      .summary = std::move(summary),
                      .identifiers = {},
                      .produced = {},
                      .confidence = 1.0F,
                      .call_digest = {},
                      .created_at = time::DateTime::now()};
}

EvidenceCard EvidenceCard::with_identifiers(std::vector<std::string> ids) && {
  identifiers = std::move(ids);
  return std::move(*this);
}

EvidenceCard EvidenceCard::with_produced(std::vector<ArtifactId> ids) && {
  produced = std::move(ids);
  return std::move(*this);
}

std::string EvidenceCard::reference_line() const {
  std::string_view first = summary;
  if (const auto end = first.find('\n'); end != std::string_view::npos) {
    first = first.substr(0, end);
    if (first.ends_with('\r')) first.remove_suffix(1);
  }
  return fmt::format("[inv:{}] {} \u2014 {}", invocation.short_form(), action,
                     text::first_chars(first, 160));
}

std::string norm(std::string_view text) {
  std::string joined;
  for (std::string_view word : text::split_white_space(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return text::to_lower(joined);
}

namespace {

// Removes the items whose key an earlier item already had; answers how many went.
template <class T, class Key>
std::uint64_t drop_repeats(std::vector<T>& items, Key key) {
  std::unordered_set<std::string> seen;
  const auto end = std::remove_if(items.begin(), items.end(),
                                  [&](const T& item) { return !seen.insert(key(item)).second; });
  const auto removed = static_cast<std::uint64_t>(items.end() - end);
  items.erase(end, items.end());
  return removed;
}

std::uint64_t keep_last(std::vector<std::string>& items, std::size_t keep) {
  if (items.size() <= keep) return 0;
  const std::size_t drop = items.size() - keep;
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(drop));
  return drop;
}

}  // namespace

std::uint64_t ResearchState::compact(std::size_t keep) {
  const auto claim_key = [](const Claim& c) { return norm(c.text); };
  const auto text_key = [](const std::string& t) { return norm(t); };
  std::uint64_t removed = drop_repeats(findings, claim_key);
  removed += drop_repeats(hypotheses, claim_key);
  removed += drop_repeats(rejected, text_key);
  std::unordered_set<std::string> gone;
  for (const auto& r : rejected) gone.insert(norm(r));
  const auto open_end = std::remove_if(hypotheses.begin(), hypotheses.end(),
                                       [&](const Claim& c) { return gone.contains(norm(c.text)); });
  removed += static_cast<std::uint64_t>(hypotheses.end() - open_end);
  hypotheses.erase(open_end, hypotheses.end());
  removed += drop_repeats(questions, text_key);
  removed += drop_repeats(next_actions, text_key);
  removed += keep_last(questions, keep);
  removed += keep_last(next_actions, keep);
  // The kind's length goes first, so that no kind and value run into another pair.
  removed += drop_repeats(interesting, [](const Interesting& i) {
    return fmt::format("{}:{}{}", i.kind.size(), i.kind, norm(i.value));
  });
  if (removed > 0) touch();
  return removed;
}

}  // namespace vok_core::research
