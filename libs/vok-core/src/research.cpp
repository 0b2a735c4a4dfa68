// JSON forms of the research records (see research.hpp). Lists and the graph read as empty
// when missing, so states written by older versions still load.
#include "vok_core/research.hpp"

#include "vok_core/json/record.hpp"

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

}  // namespace vok_core::research
