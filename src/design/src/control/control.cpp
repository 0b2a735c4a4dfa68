// The legacy control record: its field tables, its reader's rules in order and its size
// checks.
#include "vok_design/control/control.hpp"

#include <memory>
#include <utility>

#include "model/kept_proofs.hpp"
#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/text_rules.hpp"
#include "vok_design/model/unique_json.hpp"

namespace vok_design::control {

namespace json = vok_core::json;

namespace {

using model::detail::kClosedObject;

constexpr std::size_t kMostTurnIdLength = 512;
constexpr std::uint64_t kReserveBase = 1024;
constexpr std::uint64_t kReservePerFreeGeneration = 1100;

constexpr auto kEntryTable =
    json::record<Entry>("struct Entry", kClosedObject, json::field("proposal", &Entry::proposal),
                        json::field("receipt", &Entry::receipt),
                        json::field("capability_generation", &Entry::capability_generation));

constexpr auto kLegacyTurnTable =
    json::record<Turn>("struct Turn", kClosedObject, json::field("epoch", &Turn::epoch),
                       json::field("live", &Turn::live), json::field("owner", &Turn::owner));

constexpr auto kControlTable = json::record<Control>(
    "struct Control", kClosedObject, json::field("project_id", &Control::project_id),
    json::field("enabled", &Control::enabled), json::field("terminal", &Control::terminal),
    json::field("capability_generation", &Control::capability_generation),
    json::field("generations", &Control::generations),
    json::field("turn_epochs", &Control::turn_epochs),
    json::field("proposals", &Control::proposals));

// The decimal length of n: 0 and 9 give 1, 10 gives 2, and the largest 64-bit value gives 20, the
// figure revocation_reserve subtracts from.
std::uint64_t digits(std::uint64_t n) {
  std::uint64_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

bool turn_key(std::string_view id) {
  return model::label(id, kMostTurnIdLength);
}

// One proposal entry against the record: identity, origin, generations, lifecycle.
Status check_entry(const Control& c, const std::string& key, const Entry& e) {
  const model::Proposal& p = e.proposal;
  VOK_TRY(p.validate());
  // The digest is computed anew from the project and the draft, so an entry moved from another
  // project or altered after its digest was taken does not pass.
  if (key != p.proposal_id || VOK_TRY(encoding::digest(c.project_id, p.draft)) != p.patch_digest)
    return fail("Proposal state does not match this design");
  const auto* agent = std::get_if<model::actors::Agent>(&p.origin.value);
  if (!agent) return fail("Invalid proposal origin");
  const auto generation = c.generations.find(agent->turn_id);
  // Zero stands for a turn with no cancellation so far. It cannot be mistaken for a stored value,
  // because from_bytes refuses generations below 1.
  const std::uint64_t g = generation == c.generations.end() ? 0 : generation->second;
  const auto turn = c.turn_epochs.find(agent->turn_id);
  // The turn must be registered under the very generation the entry carries. The entry's
  // cancellation number may lag behind the turn's but not run ahead of it.
  if (turn == c.turn_epochs.end() || turn->second.epoch != e.capability_generation ||
      g < p.cancellation_generation || e.capability_generation > c.capability_generation)
    return fail("Invalid proposal generation");
  if (std::holds_alternative<model::states::Pending>(p.state.value)) {
    // A pending proposal must match both generations exactly. With the record at 7, a pending
    // entry from 6 is refused, while a settled one from 6 is fine. Whoever raises either number
    // must therefore settle the affected pending entries in the same change.
    if (e.capability_generation != c.capability_generation || p.cancellation_generation != g ||
        e.receipt || !c.enabled)
      return fail("Invalid proposal lifecycle");
    return {};
  }
  if (const auto* accepted = std::get_if<model::states::Accepted>(&p.state.value)) {
    if (!e.receipt || e.receipt->revision != accepted->revision)
      return fail("Invalid proposal lifecycle");
    const model::Actor acceptor = VOK_TRY(encoding::person_acceptor(p));
    // An accepted proposal's receipt must carry the proposal's id as its command id, name the
    // draft's document and have the person who accepted it as its actor.
    if (e.receipt->command_id != key || e.receipt->document_id != p.draft.document_id ||
        !(e.receipt->actor == acceptor))
      return fail("Accepted receipt does not match this design");
    return {};
  }
  // Neither pending nor accepted, so nothing was applied and there must be no receipt.
  if (e.receipt) return fail("Invalid proposal lifecycle");
  return {};
}

}  // namespace

VOK_JSON_CODEC_FROM(Entry, kEntryTable)
VOK_JSON_CODEC_FROM(Turn, kLegacyTurnTable)
VOK_JSON_CODEC_FROM(Control, kControlTable)

Status Control::ensure_size(std::uint64_t budget) const {
  encoding::SizeCounter counter(budget);
  if (auto written = model::write_canonical(counter, *this); !written)
    return fail("Cannot encode proposal state: " + written.error().message());
  return {};
}

// The bytes to keep free so that cancelling can still be recorded in a full file. Numbers are
// counted as if they grew to 20 digits: a capability generation of 7 adds 19 to the base of 1,024,
// and a turn's generation of 12 adds 18.
std::uint64_t Control::revocation_reserve() const {
  std::uint64_t r = kReserveBase + (20 - digits(capability_generation));
  for (const auto& [turn, g] : generations) r += 20 - digits(g);
  // Each unused slot may yet receive a turn's first cancellation. The comparison keeps the
  // unsigned subtraction from wrapping when the map is at or over its limit.
  if (generations.size() < kMostControlEntries)
    r += kReservePerFreeGeneration * (kMostControlEntries - generations.size());
  for (const auto& [id, e] : proposals)
    if (std::holds_alternative<model::states::Pending>(e.proposal.state.value)) r += 2;
  // Switching a flag from true to false makes the JSON one byte longer, here for each live turn
  // and below for enabled.
  for (const auto& [id, t] : turn_epochs)
    if (t.live) r += 1;
  if (enabled) r += 1;
  return r;
}

Status Control::ensure_revocation_reserve() const {
  const std::uint64_t r = revocation_reserve();
  // Must come before the subtraction, which would otherwise wrap to a huge budget and let any size
  // through.
  if (r > kMostControlBytes) return fail("Proposal state has no room for cancellation");
  return ensure_size(kMostControlBytes - r);
}

// Applies two limits: the record alone against kMostGrownControlBytes, then the record together
// with its reserve against kMostControlBytes.
Status Control::ensure_grown_size() const {
  // The counter refuses exactly when the record passes its budget, so what it leaves gives the
  // record's size and the second budget is a comparison (a refusal is measured again, for its
  // message).
  encoding::SizeCounter counter(kMostGrownControlBytes);
  if (auto written = model::write_canonical(counter, *this); !written)
    return fail("Cannot encode proposal state: " + written.error().message());
  const std::uint64_t size = kMostGrownControlBytes - counter.left();
  const std::uint64_t r = revocation_reserve();
  if (r > kMostControlBytes) return fail("Proposal state has no room for cancellation");
  if (size > kMostControlBytes - r) return ensure_size(kMostControlBytes - r);
  return {};
}

// Compares each accepted proposal with the journal of its design. Grouping by design first means
// load runs once per design, however many proposals it has. The grouped pointers lead into
// proposals, which must not change meanwhile.
Status Control::verify_all_accepted_with(const JournalLoader& load,
                                         const ReceiptCheck& check) const {
  std::map<std::string, std::vector<const Entry*>> by_design;
  for (const auto& [id, e] : proposals)  // ascending proposal ids within each design
    if (std::holds_alternative<model::states::Accepted>(e.proposal.state.value))
      by_design[e.proposal.draft.document_id].push_back(&e);
  for (const auto& [design, entries] : by_design) {
    // loaded has to stay in scope for the whole inner loop, since journal is a reference obtained
    // through it.
    const history::ReceiptVerifier loaded = VOK_TRY(load(design));
    const history::Journal& journal = *loaded;
    if (journal.document.document_id != design) return fail("Accepted design identity changed");
    for (const Entry* e : entries) {
      // Tested here as well because this method can run on a record that did not come through
      // from_bytes, and the receipt is dereferenced below.
      if (!e->receipt) return fail("Invalid proposal lifecycle");
      const model::Command keep = e->proposal.keep_command();
      const model::Actor acceptor = VOK_TRY(encoding::person_acceptor(e->proposal));
      const auto& accepted = std::get<model::states::Accepted>(e->proposal.state.value);
      if (accepted.revision != e->receipt->revision)
        return fail("Accepted receipt does not match this design");
      // The command is rebuilt from the proposal and looked up in the journal. Both a missing
      // receipt and one that differs from the stored copy are refused.
      const auto held = VOK_TRY(journal.receipt_for_apply(keep, acceptor));
      if (!held || !(*held == *e->receipt))
        return fail("Accepted receipt does not match this design");
      // The caller's check runs last, so it sees only entries whose receipt already agrees with
      // the journal.
      VOK_TRY(check(design, keep, acceptor, *e));
    }
  }
  return {};
}

Result<Control> Control::from_bytes(std::string_view bytes, std::string_view project_id) {
  if (bytes.size() > kMostControlBytes) return fail("Proposal state exceeds limits");
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto read = model::read_parsed<Control>(doc);
  if (!read) return fail("Invalid proposal state: " + read.error().message());
  Control c = std::move(*read);
  if (!model::id(c.project_id)) return fail("Invalid project identity");
  if (c.project_id != project_id || c.generations.size() > kMostControlEntries ||
      c.turn_epochs.size() > kMostControlEntries || c.proposals.size() > kMostControlEntries)
    return fail("Invalid proposal state identity or size");
  if (c.enabled && c.terminal) return fail("Terminal control cannot be enabled");
  // A record can be within the size limit and still be refused here, when it leaves too little
  // room for its own cancellations.
  VOK_TRY(c.ensure_revocation_reserve());
  for (const auto& [turn, g] : c.generations)
    if (!turn_key(turn) || g < 1) return fail("Invalid cancellation generation");
  for (const auto& [turn, t] : c.turn_epochs) {
    // An owner is optional, and so is its lease, but a lease without an identity is refused, as is
    // a process id of 0.
    const bool owner_ok =
        !t.owner || (t.owner->pid != 0 && (!t.owner->lease || t.owner->lease_identity));
    if (!turn_key(turn) || t.epoch > c.capability_generation || !owner_ok)
      return fail("Invalid turn registration");
  }
  // Comes last because check_entry looks up generations and turn_epochs, whose entries have been
  // checked by now.
  for (const auto& [key, e] : c.proposals) VOK_TRY(check_entry(c, key, e));
  return c;
}

// Hands out a copy of the shared record, so the caller can change it without affecting other
// readers.
Result<Control> Control::read_again(std::string_view bytes, std::string_view project_id) {
  return *VOK_TRY(read_shared(bytes, project_id));
}

Result<std::shared_ptr<const Control>> Control::read_shared(std::string_view bytes,
                                                            std::string_view project_id) {
  // One store for all calls in the process. The key joins the hash of the bytes with the project
  // id, because from_bytes judges the same bytes differently for another project.
  static model::detail::KeptProofs<Control> kept;
  return kept.read(encoding::hash(bytes) + std::string(project_id), bytes.size(),
                   [&] { return from_bytes(bytes, project_id); });
}

}  // namespace vok_design::control
