// JSON forms of the research records (see research.hpp), evidence cards' builders and
// reference line, and compaction.
//
// JSON forms, keys in declaration order, every key always written:
//   ResearchState  every key may be missing ({} and [] are the empty state), so states
//                  written by older versions still load; `updated_at` is null or nine
//                  integers [year, day of the year, hour, minute, second, nanosecond, offset
//                  hours, offset minutes, offset seconds], never a text;
//   Claim          "text" and "claim_type" required, "cites" defaults to []; a claim type is
//                  one of its four words, nothing else ("variant identifier");
//   Interesting    "kind" and "value" required, "why" defaults to "";
//   graph          every key may be missing; nodes and edges need all three keys; kinds
//                  (objective, hypothesis, question, experiment, evidence, finding) and
//                  relations only by their exact JSON names;
//   EvidenceCard   "identifiers" and "produced" default to []; the rest is required;
//                  "created_at" is RFC 3339 text; "confidence" the shortest 32-bit form.
// Unknown keys are skipped, a key given twice fails, and the array of the values in key
// order is read too (elements left off only at the end, only where a key may be missing).
#include "vok_core/research.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_core/time/ordinal.hpp"

namespace vok_core::research {

namespace {

// The state's `updated_at`: null, or the nine integers of its calendar parts
// [year, day of the year, hour, minute, second, nanosecond, offset hours, offset minutes,
// offset seconds] (see time::OrdinalParts).
struct OrdinalTime {
  static json::Status write(json::Writer& w, const std::optional<time::DateTime>& v) {
    if (!v) return w.null();
    const time::OrdinalParts p = time::to_ordinal(*v);
    VOK_TRY(w.begin_array());
    VOK_TRY(w.i64(p.year));
    for (const std::uint32_t u : {p.ordinal, p.hour, p.minute, p.second, p.nanosecond})
      VOK_TRY(w.u64(u));
    for (const std::int32_t i : {p.offset_hours, p.offset_minutes, p.offset_seconds})
      VOK_TRY(w.i64(i));
    return w.end_array();
  }

  static json::Status read(const json::In& in, std::optional<time::DateTime>& out) {
    constexpr std::string_view kExpected = "an array of 9 integers";
    if (in.kind() == json::Kind::null) {
      out.reset();
      return {};
    }
    if (in.kind() != json::Kind::array) return std::unexpected(json::invalid_type(in, kExpected));
    if (in.count() != 9) return std::unexpected(json::invalid_length(in.count(), kExpected));
    std::array<std::int64_t, 9> v{};
    std::size_t i = 0;
    VOK_TRY(in.each([&](const json::In& e) -> json::Status {
      return json::Codec<std::int64_t>::read(e, v[i++]);
    }));
    const auto part = [](std::int64_t x) -> std::optional<std::int32_t> {
      if (x < -1'000'000'000 || x > 1'000'000'000) return std::nullopt;
      return static_cast<std::int32_t>(x);
    };
    std::array<std::int32_t, 8> small{};
    for (std::size_t k = 1; k < 9; ++k) {
      const auto p = part(v[k]);
      if (!p || (k <= 5 && *p < 0))
        return std::unexpected(json::invalid_value(fmt::format("integer `{}`", v[k]), kExpected));
      small[k - 1] = *p;
    }
    const auto t = time::from_ordinal(time::OrdinalParts{
        .year = v[0],
        .ordinal = static_cast<std::uint32_t>(small[0]),
        .hour = static_cast<std::uint32_t>(small[1]),
        .minute = static_cast<std::uint32_t>(small[2]),
        .second = static_cast<std::uint32_t>(small[3]),
        .nanosecond = static_cast<std::uint32_t>(small[4]),
        .offset_hours = small[5],
        .offset_minutes = small[6],
        .offset_seconds = small[7],
    });
    if (!t)
      return std::unexpected(
          json::invalid_value("a date-time out of range", "a valid date, time of day and offset"));
    out = *t;
    return {};
  }
};

constexpr auto kClaimType = json::vocabulary<ClaimType>({
    {"fact", ClaimType::Fact},
    {"inference", ClaimType::Inference},
    {"hypothesis", ClaimType::Hypothesis},
    {"unknown", ClaimType::Unknown},
});

// A stored claim type is one of the four words and nothing else: any other JSON value (a
// number, a map, null) fails naming the variant identifier it should have been.
struct StoredClaimType {
  static json::Status write(json::Writer& w, ClaimType type) { return kClaimType.write(w, type); }
  static json::Status read(const json::In& in, ClaimType& out) {
    if (in.kind() != json::Kind::string)
      return std::unexpected(json::invalid_type(in, "variant identifier"));
    return kClaimType.lookup(in.str(), out);
  }
};

constexpr auto kClaim = json::record<Claim>("struct Claim", json::field("text", &Claim::text),
                                            json::field("claim_type", &Claim::claim_type),
                                            json::field("cites", &Claim::cites).or_default());

constexpr auto kInteresting = json::record<Interesting>(
    "struct Interesting", json::field("kind", &Interesting::kind),
    json::field("value", &Interesting::value), json::field("why", &Interesting::why).or_default());

constexpr auto kNodeKind = json::vocabulary<NodeKind>({
    {"objective", NodeKind::Objective},
    {"hypothesis", NodeKind::Hypothesis},
    {"question", NodeKind::Question},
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
    json::field("updated_at", &ResearchState::updated_at).with_codec<OrdinalTime>().or_default());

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

json::Status json_write(json::Writer& w, const ClaimType& v) {
  return StoredClaimType::write(w, v);
}
json::Status json_read(const json::In& in, ClaimType& out) {
  return StoredClaimType::read(in, out);
}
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
