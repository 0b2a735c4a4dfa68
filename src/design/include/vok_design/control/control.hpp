// The legacy control record of a project ("design.control"): whether Design Studio is
// enabled, the capability generation that outdates every earlier registration and permit, a
// cancellation generation per stopped agent turn, the registered turns, and every proposal an
// agent made with its state and, once kept, its journal receipt. Agents only propose; a
// proposal changes a design only when the person keeps it.
//
// The record is plain data: the transaction engine reads it (`from_bytes`, with every
// consistency rule), changes a copy and writes the copy back under the project's lock; every
// change passes the size checks below, which count its compact JSON without building it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vok_core/json/declare.hpp"
#include "vok_design/core_source/turn_owner.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/model/proposal.hpp"

namespace vok_design::control {

inline constexpr std::uint64_t kMostControlBytes = 67'108'864;
inline constexpr std::uint64_t kMostGrownControlBytes = 50'331'648;
inline constexpr std::size_t kMostControlEntries = 10'000;

struct Entry {
  model::Proposal proposal;
  std::optional<history::Receipt> receipt;  // present exactly when the proposal was kept
  std::uint64_t capability_generation = 0;
};
VOK_JSON_CODEC(Entry);

struct Turn {
  std::uint64_t epoch = 0;
  bool live = false;
  std::optional<core_source::TurnOwner> owner;
  friend bool operator==(const Turn&, const Turn&) = default;
};
VOK_JSON_CODEC(Turn);

// The journal of a design, as the caller loads it for the verification of kept proposals (a
// shared read-only handle, so a journal loaded once serves every check).
using JournalLoader =
    std::function<Result<history::ReceiptVerifier>(const std::string& document_id)>;
// The caller's further check of one kept proposal: its design, keep command, person
// acceptor and entry, called once the design's journal was found to hold the entry's receipt
// for that command and acceptor (so the command is valid and the receipt's request digest is
// theirs).
using ReceiptCheck =
    std::function<Status(const std::string& document_id, const model::Command& keep,
                         const model::Actor& acceptor, const Entry& entry)>;

// The proof, in memory only, that an agent's design invocation began.
struct InvocationPermit {
  std::string project_id;
  model::Actor actor;
  std::uint64_t cancellation_generation = 0;
  std::uint64_t capability_generation = 0;
};

struct Control {
  std::string project_id;
  bool enabled = false;
  bool terminal = false;
  std::uint64_t capability_generation = 0;
  std::map<std::string, std::uint64_t> generations;  // turn id → cancellation generation
  std::map<std::string, Turn> turn_epochs;           // turn id → the registered turn
  std::map<std::string, Entry> proposals;            // proposal id → its entry

  // The disabled record of a new project ("Invalid project identity" for a malformed id).
  static Result<Control> create(std::string_view project_id);
  // Reads a stored record of `project_id` with every rule of the record.
  static Result<Control> from_bytes(std::string_view bytes, std::string_view project_id);
  // `from_bytes`, taken again for the same bytes: the reader is a pure function of the bytes
  // and the project, and a publication reads (and writes) the same few records at every step,
  // so the last four records read are kept per process, by project and the SHA-256 of their
  // bytes (hashed on every call), records of up to 2 MiB only. Refusals are never kept: each
  // is made again.
  static Result<Control> read_again(std::string_view bytes, std::string_view project_id);
  // `read_again` without the copy: the record kept (or, beyond 2 MiB, just read), shared
  // read-only, for a caller that only reads it.
  static Result<std::shared_ptr<const Control>> read_shared(std::string_view bytes,
                                                            std::string_view project_id);

  // ---- operations: each answers a changed copy ----
  Result<Control> enable() const;
  // Disables, ends every turn, revokes pending proposals and advances the generation
  // (terminal at its last value).
  Result<Control> disable() const;
  // Stops `turn_id` (registered or not): its cancellation generation advances and its pending
  // proposals are cancelled, or, where it cannot advance, the capability generation does.
  Result<Control> stop(std::string_view turn_id) const;
  // Records an agent's proposal made under `permit`, tried first on `journal`.
  Result<Control> propose(std::string_view proposal_id, const model::ProposalDraft& draft,
                          const InvocationPermit& permit, const history::Journal& journal) const;
  // Keeps (`preview` false) or previews a proposal on `journal`: the new record, journal and
  // receipt.
  Result<std::tuple<Control, history::Journal, history::Receipt>> preview_or_accept(
      std::string_view proposal_id, std::string_view patch_digest, const history::Journal& journal,
      bool preview) const;
  // Nothing when the compact JSON is at most `budget` bytes; "Cannot encode proposal state:
  // Proposal state exceeds limits" otherwise.
  Status ensure_size(std::uint64_t budget) const;
  // The room that revoking everything may need, kept free below 64 MiB.
  Status ensure_revocation_reserve() const;
  // Both checks of a record that grew, `ensure_size(kMostGrownControlBytes)` then
  // `ensure_revocation_reserve()`, with their messages in that order, from one measurement.
  Status ensure_grown_size() const;
  // The bytes that room takes (more than 64 MiB means none is left).
  std::uint64_t revocation_reserve() const;
  // Every kept proposal's receipt is the one its design's journal holds for its keep command
  // (each journal loaded once, designs and proposals in ascending order), and passes `check`.
  Status verify_all_accepted_with(const JournalLoader& load, const ReceiptCheck& check) const;
};
VOK_JSON_CODEC(Control);

}  // namespace vok_design::control
