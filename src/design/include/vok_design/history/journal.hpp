// The legacy journal of one design: the document in its current state, where its history
// began, the identity registry (every identifier the design ever used, never given out
// again), the undo and redo stacks of reversible changes, and one receipt per recorded
// request. Recording a command, undoing and redoing are pure functions that return a new
// journal and the change's receipt, or refuse and change nothing; a retried request with the
// same identity answers with its stored receipt and applies nothing twice.
//
// Digests (SHA-256 of canonical JSON, streamed into a bounded hashing sink, "Cannot encode
// transaction: Encoded value too large" past the bound): of a request (16 MiB), of a
// document (a bound the caller gives), of the pair of stacks (64 MiB).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/delta.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/proposal.hpp"

namespace vok_design::history {

inline constexpr std::uint64_t kRequestBound = 16'777'216;
inline constexpr std::uint64_t kHistoryBound = 67'108'864;
inline constexpr std::size_t kMostHistory = 128;
inline constexpr std::size_t kMostReceipts = 10'000;
inline constexpr std::size_t kMostUsedIds = 100'000;

// A set of identifiers, written as an array in ascending byte order; read in any order.
struct IdSet {
  std::set<std::string, std::less<>> ids;
  friend bool operator==(const IdSet&, const IdSet&) = default;
};
VOK_JSON_CODEC(IdSet);

struct HistoryEntry {
  std::string transaction_id;
  Delta delta;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};
VOK_JSON_CODEC(HistoryEntry);

namespace actions {
struct Apply {
  std::uint64_t base_revision = 0;
  std::uint64_t operation_count = 0;
  friend bool operator==(const Apply&, const Apply&) = default;
};
struct Undo {
  std::uint64_t base_revision = 0;
  std::string target_id;
  friend bool operator==(const Undo&, const Undo&) = default;
};
struct Redo {
  std::uint64_t base_revision = 0;
  std::string target_id;
  friend bool operator==(const Redo&, const Redo&) = default;
};
}  // namespace actions

struct ReceiptAction {
  std::variant<actions::Apply, actions::Undo, actions::Redo> value;
  friend bool operator==(const ReceiptAction&, const ReceiptAction&) = default;
};
VOK_JSON_CODEC(ReceiptAction);

struct Receipt {
  std::string command_id;
  std::string document_id;
  std::uint64_t revision = 0;
  std::string request_digest;
  std::string document_digest;
  std::string history_digest;
  bool history_truncated = false;
  model::Actor actor;
  ReceiptAction action;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};
VOK_JSON_CODEC(Receipt);

enum class IdentityKind : std::uint8_t { node, component, page, style, asset };
struct IdentityClaim {
  IdentityKind kind = IdentityKind::node;
  std::string id;
  friend bool operator==(const IdentityClaim&, const IdentityClaim&) = default;
};

struct Journal {
  model::Document document;
  std::uint64_t initial_revision = 0;
  std::string initial_document_digest;
  std::uint8_t identity_registry_version = 0;
  IdSet used_node_ids;
  IdSet used_component_ids;
  IdSet used_page_ids;
  IdSet used_style_ids;
  IdSet used_asset_ids;
  std::vector<HistoryEntry> undo;
  std::vector<HistoryEntry> redo;
  std::map<std::string, Receipt, std::less<>> receipts;
  friend bool operator==(const Journal&, const Journal&) = default;

  // A journal beginning at the document's revision.
  static Result<Journal> create(model::Document document);
  // Records a command applied by `actor`: the new journal and the change's receipt.
  // `canonical`, when given, receives the edited design's canonical bytes (those its receipt
  // digests, which are its design file's), or stays empty when the command was recorded
  // before.
  Result<std::pair<Journal, Receipt>> apply(const model::Command& command,
                                            const model::Actor& actor,
                                            std::string* canonical = nullptr) const&;
  // The same, the new journal taking this one's history instead of a copy of it.
  Result<std::pair<Journal, Receipt>> apply(const model::Command& command,
                                            const model::Actor& actor,
                                            std::string* canonical = nullptr) &&;
  // The same with the command's result on this journal's document given: the caller applied
  // it already (`model::apply_unmeasured` of the same document and command), and it is not
  // applied twice.
  Result<std::pair<Journal, Receipt>> apply_applied(const model::Command& command,
                                                    const model::Actor& actor,
                                                    model::Document applied,
                                                    std::string* canonical) &&;
  // Undoes the latest change (redo false) or redoes the one undone last.
  Result<std::pair<Journal, Receipt>> travel(std::string_view transaction_id,
                                             std::string_view target_id,
                                             std::uint64_t base_revision, bool redo) const;
  // The stored receipt of the same request, nothing when the request is new.
  Result<std::optional<Receipt>> previous(std::string_view request_id,
                                          std::string_view request_digest) const;
  Result<std::optional<Receipt>> receipt_for_apply(const model::Command& command,
                                                   const model::Actor& actor) const;
  Result<std::optional<Receipt>> receipt_for_history(const model::HistoryCommand& command) const;
  // The identifiers this journal's registry gained over `previous_journal`.
  Result<std::vector<IdentityClaim>> identity_claims_since(const Journal& previous_journal) const;

  // Reads a stored journal (at most 64 MiB, strictly parsed) and proves it whole: limits,
  // registry, receipts, both history stacks replayed, and the digests of the latest receipt.
  static Result<Journal> from_bytes(std::string_view bytes);
  // `from_bytes` for a record read again: one change's steps (the handle's open, the
  // preparation, the exchange, the resume, the receipt checks) read and prove the same journal
  // several times, so the last four proved are kept per process, by the SHA-256 of their bytes
  // (hashed on every call), journals of up to 2 MiB only. Refusals are never kept.
  static Result<Journal> read_again(std::string_view bytes);
  Status validate() const;
  // A version-0 journal with history, read with rebuilt page, style and asset sets (for
  // reading only); nothing when the record needs no such treatment.
  static Result<std::optional<Journal>> legacy_journal_for_read(std::string_view bytes);
  // Whether `d` is the document this journal began with.
  Result<bool> matches_initial(const model::Document& d) const;

 private:
  // `apply`; `taken`, when given, is this journal, whose history the new one takes.
  // `applied`, when given, is the command's result on this journal's document.
  Result<std::pair<Journal, Receipt>> record(const model::Command& command,
                                             const model::Actor& actor, std::string* canonical,
                                             Journal* taken,
                                             std::optional<model::Document> applied) const;
};
VOK_JSON_CODEC(Journal);

// A shared read-only journal for receipt checks.
using ReceiptVerifier = std::shared_ptr<const Journal>;
ReceiptVerifier into_receipt_verifier(Journal j);
Result<ReceiptVerifier> from_bytes_for_receipt_verification(std::string_view bytes);

// The node identifiers a document refers to: its node keys, the addresses of its overrides
// and of its detachments ("Design identity registry is full" past 100,000).
Result<std::set<std::string, std::less<>>> referenced_node_ids(const model::Document& d);

// The digest of a document's canonical bytes within `bound`.
Result<std::string> document_digest(const model::Document& d, std::uint64_t bound);
// The digest of the pair of stacks [undo, redo].
Result<std::string> history_digest(const std::vector<HistoryEntry>& undo,
                                   const std::vector<HistoryEntry>& redo);
// The digests of the requests: an applied command with its actor; an undo or redo.
Result<std::string> apply_request_digest(const model::Command& command, const model::Actor& actor);
Result<std::string> history_request_digest(bool redo, std::string_view command_id,
                                           std::string_view target_id, std::string_view document_id,
                                           std::uint64_t base_revision);

}  // namespace vok_design::history
