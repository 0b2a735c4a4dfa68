// Proposals, their states and actors, and history requests: codecs and checks.
#include "vok_design/model/proposal.hpp"

#include "model/read_forms.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// Carries proposals, their states and actors, and undo or redo requests to and from JSON, and
// checks proposals. A Proposal wraps a ProposalDraft, which holds the operations and their base
// revision, and adds identity, digest, origin and state. Proposal::validate checks the draft first
// and then the parts around it, using valid_actor for the origin; keep_command turns the proposal
// into an ordinary Command. The tables and keep_command run none of these checks, so validate has
// to be called separately, before the command is built.
constexpr auto kDirections = json::vocabulary<HistoryDirection>(
    {{"undo", HistoryDirection::undo}, {"redo", HistoryDirection::redo}});

constexpr auto kHistoryCommandTable =
    json::record<HistoryCommand>("struct HistoryCommand", detail::kClosed,
                                 json::field("command_id", &HistoryCommand::command_id),
                                 json::field("document_id", &HistoryCommand::document_id),
                                 json::field("target_id", &HistoryCommand::target_id),
                                 json::field("base_revision", &HistoryCommand::base_revision),
                                 json::field("direction", &HistoryCommand::direction));

// Accepted is the one state that carries data, its revision. The others are written as `kind`
// alone, such as {"kind":"stale"}.
constexpr auto kStateTable = json::tagged<decltype(ProposalState::value)>(
    "internally tagged enum ProposalState", "kind",
    json::variant<states::Pending>(
        "pending", json::record<states::Pending>("struct variant ProposalState::Pending")),
    json::variant<states::Accepted>(
        "accepted",
        json::record<states::Accepted>("struct variant ProposalState::Accepted", detail::kClosed,
                                       json::field("revision", &states::Accepted::revision))),
    json::variant<states::Discarded>(
        "discarded", json::record<states::Discarded>("struct variant ProposalState::Discarded")),
    json::variant<states::Stale>(
        "stale", json::record<states::Stale>("struct variant ProposalState::Stale")),
    json::variant<states::Cancelled>(
        "cancelled", json::record<states::Cancelled>("struct variant ProposalState::Cancelled")),
    json::variant<states::Revoked>(
        "revoked", json::record<states::Revoked>("struct variant ProposalState::Revoked")));

constexpr auto kActorTable = json::tagged<decltype(Actor::value)>(
    "internally tagged enum Actor", "kind",
    json::variant<actors::Person>("person",
                                  json::record<actors::Person>("struct variant Actor::Person")),
    json::variant<actors::PersonAcceptedProposal>(
        "person_accepted_proposal",
        json::record<actors::PersonAcceptedProposal>(
            "struct variant Actor::PersonAcceptedProposal", detail::kClosed,
            json::field("proposal_id", &actors::PersonAcceptedProposal::proposal_id),
            json::field("invocation_id", &actors::PersonAcceptedProposal::invocation_id),
            json::field("turn_id", &actors::PersonAcceptedProposal::turn_id),
            json::field("patch_digest", &actors::PersonAcceptedProposal::patch_digest))),
    json::variant<actors::Agent>(
        "agent",
        json::record<actors::Agent>("struct variant Actor::Agent", detail::kClosed,
                                    json::field("invocation_id", &actors::Agent::invocation_id),
                                    json::field("turn_id", &actors::Agent::turn_id))));

constexpr auto kDraftTable =
    json::record<ProposalDraft>("struct ProposalDraft", detail::kClosed,
                                json::field("document_id", &ProposalDraft::document_id),
                                json::field("base_revision", &ProposalDraft::base_revision),
                                json::field("operations", &ProposalDraft::operations),
                                json::field("summary", &ProposalDraft::summary));

constexpr auto kProposalTable = json::record<Proposal>(
    "struct Proposal", detail::kClosed, json::field("proposal_id", &Proposal::proposal_id),
    json::field("draft", &Proposal::draft), json::field("patch_digest", &Proposal::patch_digest),
    json::field("origin", &Proposal::origin),
    json::field("cancellation_generation", &Proposal::cancellation_generation),
    json::field("state", &Proposal::state));

// Turn ids go through label() with a limit of 512 and not through id() like the other identifiers,
// so the two checks are not interchangeable.
bool turn_id(std::string_view t) {
  return label(t, 512);
}

}  // namespace

VOK_JSON_CODEC_FROM(HistoryDirection, kDirections)
VOK_JSON_CODEC_FROM(HistoryCommand, kHistoryCommandTable)

json::Status json_write(json::Writer& w, const ProposalState& v) {
  return kStateTable.write(w, v.value);
}
json::Status json_read(const json::In& in, ProposalState& out) {
  return kStateTable.read(in, out.value);
}
json::Status json_write(json::Writer& w, const Actor& v) {
  return kActorTable.write(w, v.value);
}
json::Status json_read(const json::In& in, Actor& out) {
  return kActorTable.read(in, out.value);
}

VOK_JSON_CODEC_FROM(ProposalDraft, kDraftTable)
VOK_JSON_CODEC_FROM(Proposal, kProposalTable)

bool valid_actor(const Actor& actor) {
  if (const auto* agent = std::get_if<actors::Agent>(&actor.value))
    return id(agent->invocation_id) && turn_id(agent->turn_id);
  if (const auto* kept = std::get_if<actors::PersonAcceptedProposal>(&actor.value))
    return id(kept->proposal_id) && id(kept->invocation_id) && turn_id(kept->turn_id) &&
           hex_digest(kept->patch_digest);
  // What remains is a plain person, which has no fields to check. An actor type added later would
  // also pass here until it gets a branch above.
  return true;
}

Status ProposalDraft::validate() const {
  // The summary's length is taken in bytes before trimming, so surrounding white space counts
  // toward the 4'096. Trimming serves only to refuse a summary that is nothing but white space.
  if (!id(document_id) || operations.empty() || operations.size() > 1'000 ||
      summary.size() > 4'096 || vok_core::text::trim_white_space(summary).empty())
    return fail("Invalid proposal");
  return {};
}

Status Proposal::validate() const {
  // A draft failure returns at once with the draft's own message, so the checks below can rely on
  // a sound draft.
  VOK_TRY(draft.validate());
  if (!id(proposal_id) || !hex_digest(patch_digest)) return fail("Invalid proposal identity");
  // Only an agent may be the origin. A person, or a person who accepted a proposal, is refused
  // even where valid_actor would pass it, and the agent's own ids must still be valid.
  if (!std::holds_alternative<actors::Agent>(origin.value) || !valid_actor(origin))
    return fail("Invalid proposal origin");
  // The accepted revision must be strictly later than the base: with base 7, revision 8 passes and
  // 7 fails. The other states carry no revision and skip this test.
  if (const auto* accepted = std::get_if<states::Accepted>(&state.value))
    if (accepted->revision <= draft.base_revision) return fail("Invalid accepted revision");
  return {};
}

Command Proposal::keep_command() const {
  // The values are matched to Command's members by position, so their order must follow its
  // declaration. The proposal's id becomes the command's id, so keeping the same proposal twice
  // gives the same command_id. A proposal that passes validate also gives a command that passes
  // Command::validate, since ids and operation count obey the same rules. The state is not
  // consulted, and the summary, origin and digest are not carried over.
  return Command{proposal_id, draft.document_id, draft.base_revision, draft.operations};
}

}  // namespace vok_design::model
