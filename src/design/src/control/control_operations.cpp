// The operations on the legacy control record: each works on a copy and ends with the size
// checks where it can grow the record.
#include <limits>

#include "vok_design/control/control.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::control {

namespace {

namespace st = model::states;

// Both counters are compared with this value before one is added, so neither wraps to 0, the
// number cancellation_of gives for a turn that was never stopped.
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMostOperationTurnBytes = 512;

bool is_pending(const Entry& e) {
  return std::holds_alternative<st::Pending>(e.proposal.state.value);
}

// The turn a proposal came from, when an agent made it.
const std::string* origin_turn(const model::Proposal& p) {
  const auto* agent = std::get_if<model::actors::Agent>(&p.origin.value);
  return agent ? &agent->turn_id : nullptr;
}

// A turn with no entry counts as 0, so its first proposals carry 0 and stay valid until stop
// writes 1 for that turn.
std::uint64_t cancellation_of(const Control& c, const std::string& turn) {
  const auto found = c.generations.find(turn);
  return found == c.generations.end() ? 0 : found->second;
}

// Advances the capability generation, or makes the record terminal at its last value.
void advance(Control& c) {
  // Adding one here would wrap to 0 and let permits of early generations match again. The counter
  // keeps its value instead, and enable refuses from then on.
  if (c.capability_generation == kLastGeneration) {
    c.enabled = false;
    c.terminal = true;
  } else {
    ++c.capability_generation;
  }
}

}  // namespace

Result<Control> Control::create(std::string_view project_id) {
  if (!model::id(project_id)) return fail("Invalid project identity");
  Control c;
  c.project_id = std::string(project_id);
  return c;
}

// Only the flag changes. Turns that disable ended stay ended, and the generation it moved on stays
// moved, so permits given out before a disable remain refused.
Result<Control> Control::enable() const {
  if (terminal) return fail("Design Studio control is exhausted");
  Control c = *this;
  c.enabled = true;
  return c;
}

// Each call moves the generation on, even on a disabled record. At generation 7 it becomes 8, so a
// permit or turn epoch carrying 7 still fails in propose after a later enable.
Result<Control> Control::disable() const {
  Control c = *this;
  c.enabled = false;
  for (auto& [id, t] : c.turn_epochs) t.live = false;
  advance(c);
  for (auto& [id, e] : c.proposals)
    if (is_pending(e)) e.proposal.state = model::ProposalState{st::Revoked{}};
  VOK_TRY(c.ensure_revocation_reserve());
  return c;
}

Result<Control> Control::stop(std::string_view turn_id) const {
  if (!model::label(turn_id, kMostOperationTurnBytes)) return fail("Invalid turn identity");
  Control c = *this;
  const std::string turn(turn_id);
  if (auto t = c.turn_epochs.find(turn); t != c.turn_epochs.end()) t->second.live = false;
  const auto g = c.generations.find(turn);
  // A turn already counted needs its own counter below the last value; a new turn needs a free
  // place in the map.
  const bool can_advance = g != c.generations.end() ? g->second < kLastGeneration
                                                    : c.generations.size() < kMostControlEntries;
  if (can_advance) {
    // The first stop takes a turn from 0 to 1, so permits and proposals that carry 0 no longer
    // match; a second stop makes it 2.
    c.generations[turn] = (g != c.generations.end() ? g->second : 0) + 1;
    for (auto& [id, e] : c.proposals) {
      const std::string* origin = origin_turn(e.proposal);
      if (is_pending(e) && origin && *origin == turn)
        e.proposal.state = model::ProposalState{st::Cancelled{}};
    }
  } else {
    // The stop cannot be counted for this turn alone, so old permits of the turn would still
    // match. Moving the generation all turns share refuses them, at the price of cancelling every
    // pending proposal, whichever turn made it.
    advance(c);
    for (auto& [id, e] : c.proposals)
      if (is_pending(e)) e.proposal.state = model::ProposalState{st::Cancelled{}};
  }
  VOK_TRY(c.ensure_revocation_reserve());
  return c;
}

Result<Control> Control::propose(std::string_view proposal_id, const model::ProposalDraft& draft,
                                 const InvocationPermit& permit,
                                 const history::Journal& journal) const {
  if (!enabled) return fail("Design Studio is disabled");
  if (permit.project_id != project_id || permit.capability_generation != capability_generation)
    return fail("Proposal was revoked");
  const auto* agent = std::get_if<model::actors::Agent>(&permit.actor.value);
  if (!agent) return fail("Proposal requires a trusted agent origin");
  // Being live is not enough: the turn's epoch must equal the current generation, so a turn
  // registered before a disable cannot propose after it.
  const auto turn = turn_epochs.find(agent->turn_id);
  if (turn == turn_epochs.end() || !turn->second.live ||
      turn->second.epoch != capability_generation)
    return fail("Invocation turn was not registered");
  const std::uint64_t g = cancellation_of(*this, agent->turn_id);
  if (g != permit.cancellation_generation) return fail("Proposal was cancelled");
  model::Proposal p{std::string(proposal_id),
                    draft,
                    VOK_TRY(encoding::digest(project_id, draft)),
                    permit.actor,
                    g,
                    model::ProposalState{st::Pending{}}};
  VOK_TRY(p.validate());
  // A repeat with the same draft, origin, cancellation generation and digest gets the record back
  // unchanged, whatever state the stored proposal has reached. This comes before the registry
  // limit, so a repeat also succeeds when the registry is full.
  if (const auto stored = proposals.find(p.proposal_id); stored != proposals.end()) {
    const model::Proposal& s = stored->second.proposal;
    if (s.draft == p.draft && s.origin == p.origin &&
        s.cancellation_generation == p.cancellation_generation && s.patch_digest == p.patch_digest)
      return *this;
    return fail("Proposal identity was already used");
  }
  if (proposals.size() >= kMostControlEntries) return fail("Proposal registry is full");
  // A trial run whose journal is dropped: it shows that the draft applies now. A result with an
  // unchanged revision added nothing, so it is refused as a used identity.
  const auto trial = VOK_TRY(journal.apply(p.keep_command(), permit.actor));
  if (trial.first.document.revision == journal.document.revision)
    return fail("Proposal identity was already used");
  Control c = *this;
  // Copied first, because moving p into the entry would leave its proposal_id unspecified as a
  // key.
  std::string key = p.proposal_id;
  c.proposals.emplace(std::move(key), Entry{std::move(p), std::nullopt, capability_generation});
  VOK_TRY(c.ensure_grown_size());
  return c;
}

// Preview and accept compute the same tuple; only the check that the turn has ended differs.
// Nothing is stored here, so whether the new control and journal take effect is up to the caller.
Result<std::tuple<Control, history::Journal, history::Receipt>> Control::preview_or_accept(
    std::string_view proposal_id, std::string_view patch_digest, const history::Journal& journal,
    bool preview) const {
  const auto found = proposals.find(std::string(proposal_id));
  if (found == proposals.end()) return fail("Proposal not found");
  const Entry& e = found->second;
  const model::Proposal& p = e.proposal;
  // The caller's digest is held to the stored one, and the stored one to a fresh digest of the
  // draft, so a change on either side is found.
  if (patch_digest != p.patch_digest ||
      VOK_TRY(encoding::digest(project_id, p.draft)) != p.patch_digest)
    return fail("Proposal changed since review");
  // Answered before the enabled check, so an accepted proposal can be asked for again after a
  // disable. The journal comes back as it was, provided it holds an equal receipt.
  if (std::holds_alternative<st::Accepted>(p.state.value)) {
    if (!e.receipt)
      return fail(enabled ? "Proposal is no longer pending" : "Design Studio is disabled");
    const model::Actor acceptor = VOK_TRY(encoding::person_acceptor(p));
    const auto held = VOK_TRY(journal.receipt_for_apply(p.keep_command(), acceptor));
    if (!held || !(*held == *e.receipt)) return fail("Accepted receipt does not match this design");
    return std::tuple{*this, journal, *e.receipt};
  }
  if (!enabled) return fail("Design Studio is disabled");
  if (!is_pending(e)) return fail("Proposal is no longer pending");
  if (e.capability_generation != capability_generation) return fail("Proposal was revoked");
  const std::string* origin = origin_turn(p);
  if (!origin) return fail("Invalid proposal origin");
  if (cancellation_of(*this, *origin) != p.cancellation_generation)
    return fail("Proposal was cancelled");
  if (!preview) {
    // A turn with no entry is refused just like one still running.
    const auto turn = turn_epochs.find(*origin);
    if (turn == turn_epochs.end() || turn->second.live)
      return fail("Wait for the turn to finish before keeping this proposal");
  }
  const model::Actor acceptor = VOK_TRY(encoding::person_acceptor(p));
  auto [next, receipt] = VOK_TRY(journal.apply(p.keep_command(), acceptor));
  if (next.document.revision == journal.document.revision)
    return fail("Proposal identity was already used");
  Control c = *this;
  // The id was found above, so this reaches the existing entry and does not insert one.
  Entry& kept = c.proposals[std::string(proposal_id)];
  kept.proposal.state = model::ProposalState{st::Accepted{receipt.revision}};
  kept.receipt = receipt;
  VOK_TRY(c.ensure_grown_size());
  return std::tuple{std::move(c), std::move(next), std::move(receipt)};
}

}  // namespace vok_design::control
