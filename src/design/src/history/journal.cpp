// The legacy journal: its records' codecs, the history digests, creating a journal, recording
// a command, undo and redo, retry recognition and the identity registry.
#include "vok_design/history/journal.hpp"

#include "vok_design/history/archive_journal.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "model/kept_proofs.hpp"
#include "model/read_forms.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/text_rules.hpp"
#include "vok_design/model/unique_json.hpp"

namespace vok_design::history {

namespace json = vok_core::json;
using model::Document;

namespace {

constexpr std::string_view kTooLarge = "Encoded value too large";
constexpr std::string_view kCannotEncodeTransaction = "Cannot encode transaction: ";
constexpr std::size_t kMostOrphans = 256;
constexpr std::size_t kMostClaims = 101'000;
// Bytes kept free below the history bound. finish accepts a record without trimming for size only
// when it stays this far under the bound, and otherwise works more carefully.
constexpr std::uint64_t kSizeAllowance = 1'024;

// The transaction id is the command id of the apply that made the delta. Undo and redo move the
// entry between the stacks without renaming it.
constexpr auto kEntryTable =
    json::record<HistoryEntry>("struct HistoryEntry", model::detail::kClosed,
                               json::field("transaction_id", &HistoryEntry::transaction_id),
                               json::field("delta", &HistoryEntry::delta));

// Each kind has a base_revision; base_of reads it without asking for the kind, so a new kind needs
// one too.
constexpr auto kActionTable = json::tagged<decltype(ReceiptAction::value)>(
    "internally tagged enum ReceiptAction", "kind",
    json::variant<actions::Apply>(
        "apply", json::record<actions::Apply>(
                     "struct variant ReceiptAction::Apply", model::detail::kClosed,
                     json::field("base_revision", &actions::Apply::base_revision),
                     json::field("operation_count", &actions::Apply::operation_count))),
    json::variant<actions::Undo>(
        "undo",
        json::record<actions::Undo>("struct variant ReceiptAction::Undo", model::detail::kClosed,
                                    json::field("base_revision", &actions::Undo::base_revision),
                                    json::field("target_id", &actions::Undo::target_id))),
    json::variant<actions::Redo>(
        "redo",
        json::record<actions::Redo>("struct variant ReceiptAction::Redo", model::detail::kClosed,
                                    json::field("base_revision", &actions::Redo::base_revision),
                                    json::field("target_id", &actions::Redo::target_id))));

constexpr auto kReceiptTable = json::record<Receipt>(
    "struct Receipt", model::detail::kClosed, json::field("command_id", &Receipt::command_id),
    json::field("document_id", &Receipt::document_id), json::field("revision", &Receipt::revision),
    json::field("request_digest", &Receipt::request_digest),
    json::field("document_digest", &Receipt::document_digest),
    json::field("history_digest", &Receipt::history_digest),
    json::field("history_truncated", &Receipt::history_truncated),
    json::field("actor", &Receipt::actor), json::field("action", &Receipt::action));

// The registry version and the page, style and asset sets have defaults, so a record lacking them
// can still be read. The loaders then look for version 0 and decide whether the sets may be
// rebuilt.
constexpr auto kJournalTable = json::record<Journal>(
    "struct Journal", model::detail::kClosed, json::field("document", &Journal::document),
    json::field("initial_revision", &Journal::initial_revision),
    json::field("initial_document_digest", &Journal::initial_document_digest),
    json::field("identity_registry_version", &Journal::identity_registry_version)
        .or_default()
        .with_codec<model::detail::U8>(),
    json::field("used_node_ids", &Journal::used_node_ids),
    json::field("used_component_ids", &Journal::used_component_ids),
    json::field("used_page_ids", &Journal::used_page_ids).or_default(),
    json::field("used_style_ids", &Journal::used_style_ids).or_default(),
    json::field("used_asset_ids", &Journal::used_asset_ids).or_default(),
    json::field("undo", &Journal::undo), json::field("redo", &Journal::redo),
    json::field("receipts", &Journal::receipts));

// Streams `write(TextWriter&)` into a bounded hash and gives the digest text; `length`, when
// given, receives the number of bytes hashed.
template <class Write>
Result<std::string> bounded_digest(std::uint64_t bound, Write&& write,
                                   std::uint64_t* length = nullptr) {
  // Hashes while writing, so the text isn't collected in memory, and the bound stops an oversized
  // value. `length` is set only when the whole value was written.
  encoding::BoundedHash hash(bound, kTooLarge);
  model::CanonicalSink canonical(hash);
  json::TextWriter w(canonical);
  if (auto written = write(w); !written)
    return fail(std::string(kCannotEncodeTransaction) + written.error().message());
  if (length != nullptr) *length = hash.written();
  return hash.hex();
}

Result<std::size_t> encoded_length(const auto& value) {
  json::CountingSink counter;
  VOK_TRY(model::write_canonical(counter, value));
  return counter.count();
}

// A copy of the journal whose document the caller is about to replace, without copying the
// document it would drop.
Journal without_document(const Journal& j) {
  // Each member but the document is listed by hand. A member added to Journal must be added here
  // and in the moving overload, or it would be lost with the next recorded change.
  Journal out;
  out.initial_revision = j.initial_revision;
  out.initial_document_digest = j.initial_document_digest;
  out.identity_registry_version = j.identity_registry_version;
  out.used_node_ids = j.used_node_ids;
  out.used_component_ids = j.used_component_ids;
  out.used_page_ids = j.used_page_ids;
  out.used_style_ids = j.used_style_ids;
  out.used_asset_ids = j.used_asset_ids;
  out.undo = j.undo;
  out.redo = j.redo;
  out.receipts = j.receipts;
  return out;
}

// The same, taking the history of a journal no longer needed.
Journal without_document(Journal&& j) {
  Journal out;
  out.initial_revision = j.initial_revision;
  out.initial_document_digest = std::move(j.initial_document_digest);
  out.identity_registry_version = j.identity_registry_version;
  out.used_node_ids = std::move(j.used_node_ids);
  out.used_component_ids = std::move(j.used_component_ids);
  out.used_page_ids = std::move(j.used_page_ids);
  out.used_style_ids = std::move(j.used_style_ids);
  out.used_asset_ids = std::move(j.used_asset_ids);
  out.undo = std::move(j.undo);
  out.redo = std::move(j.redo);
  out.receipts = std::move(j.receipts);
  return out;
}

// The one actor used for undo and redo, both in their receipts and in their request digests.
model::Actor person() {
  return model::Actor{model::actors::Person{}};
}

void add_keys(IdSet& into, const auto& map) {
  for (const auto& [k, _] : map) into.ids.insert(k);
}

// The reservation of a page, style, asset or component identifier by a set operation.
Status reserve_identity(const std::string& id, std::set<std::string, std::less<>>& current,
                        const IdSet& used, IdSet& claims, std::string_view refusal) {
  // An id that is live at this point of the command is being edited, which needs no claim. One
  // that is used or claimed but not live was removed earlier and can't come back: after p1 is
  // removed, setting p1 again is refused.
  if (current.contains(id)) return {};
  if (used.ids.contains(id) || claims.ids.contains(id)) return fail(refusal);
  claims.ids.insert(id);
  current.insert(id);
  return {};
}

// A design's digest and the length of its encoding.
struct MeasuredDocument {
  std::string digest;
  std::uint64_t length = 0;
};

// Passes what it is given on to `hash` and, what the hash took, to `text` (the edited design's
// file bytes its caller asked for).
class CopyingSink final : public json::Sink {
 public:
  // Keeps references to both, so the hash and the text must outlive this sink.
  CopyingSink(json::Sink& hash, std::string& text) : hash_(hash), text_(text) {}
  json::Status write(std::string_view bytes) override {
    // The hash goes first because it enforces the bound; bytes it refuses are not added to the
    // text.
    VOK_TRY(hash_.write(bytes));
    text_.append(bytes);
    return {};
  }

 private:
  json::Sink& hash_;
  std::string& text_;
};

// The digest of an edited design, which also measures it: past 16 MiB it is refused as the
// edit's own size check would. The canonical text is streamed into the bounded hash; only
// `canonical`, when given, receives a copy of the bytes hashed.
Result<MeasuredDocument> measured_edit(const Document& d, std::string* canonical) {
  encoding::BoundedHash hash(kRequestBound, kTooLarge);
  std::optional<CopyingSink> copying;
  if (canonical != nullptr) {
    // Emptied first, since the sink appends and the caller's string may hold earlier text.
    canonical->clear();
    copying.emplace(hash, *canonical);
  }
  json::Sink& sink = copying ? static_cast<json::Sink&>(*copying) : hash;
  if (auto written = model::write_canonical(sink, d); !written) {
    // Swapping with an empty string releases the partial copy's memory, which clear() need not do.
    // The caller is left with no half-written text.
    if (canonical != nullptr) std::string().swap(*canonical);
    // The same write can fail on size or on encoding; the count of bytes tells the two apart for
    // the message.
    if (hash.written() > kRequestBound) return fail("Design exceeds 16 MiB");
    return fail("Cannot encode design: " + written.error().message());
  }
  return MeasuredDocument{hash.hex(), hash.written()};
}

// The digest of the pair of stacks [undo, redo]: the SHA-256 of their canonical text, written
// compactly, so of "[", the undo entries' texts between "[" and "]" and parted by ",", a ",",
// the redo entries' the same way, and "]", streamed into the bounded hash entry by entry.
// `hashed` receives the length of the text hashed.
Result<std::string> stacks_digest(const std::vector<HistoryEntry>& undo,
                                  const std::vector<HistoryEntry>& redo, std::uint64_t* hashed) {
  // `hashed` may be null, as it is when history_digest needs only the digest. Otherwise it lets
  // finish know the length of the stacks without encoding them a second time.
  return bounded_digest(
      kHistoryBound,
      [&](json::Writer& w) -> json::Status {
        VOK_TRY(w.begin_array());
        VOK_TRY(json::write(w, undo));
        VOK_TRY(json::write(w, redo));
        return w.end_array();
      },
      hashed);
}

// `measured`: the journal's document's digest and length, when taken already.
Result<std::pair<Journal, Receipt>> finish(Journal j, const std::string& command_id,
                                           const std::string& request_digest,
                                           const model::Actor& actor, ReceiptAction action,
                                           std::optional<MeasuredDocument> measured = {}) {
  // The document's digest also measures it: its compact length is the number of bytes hashed.
  if (!measured) {
    // Undo and redo arrive here without a measurement, while record passes the one it took of the
    // edited design.
    measured.emplace();
    measured->digest = VOK_TRY(bounded_digest(
        kRequestBound, [&](json::Writer& w) { return json::write(w, j.document); },
        &measured->length));
  }
  const std::uint64_t document_length = measured->length;
  std::string digest = std::move(measured->digest);
  Receipt r{command_id,
            j.document.document_id,
            j.document.revision,
            request_digest,
            std::move(digest),
            std::string(64, '0'),
            false,
            actor,
            std::move(action)};
  // The new receipt joins the record before any measuring, because it counts towards the stored
  // length.
  j.receipts.insert_or_assign(command_id, r);
  // Takes the front entry of the longer stack, which is the one furthest from the current design;
  // on a tie undo loses it. With 3 undo and 5 redo entries, redo is trimmed. One stack must have
  // an entry, which the loop's condition ensures.
  const auto trim_one = [&] {
    auto& stack = j.redo.size() > j.undo.size() ? j.redo : j.undo;
    stack.erase(stack.begin());
    r.history_truncated = true;
  };
  while (j.undo.size() + j.redo.size() > kMostHistory) trim_one();
  // The whole stored record's length: the journal's text is that of its parts, so the record
  // with an empty document stands in for it, less the empty document's text plus this one's.
  const auto stored_length = [&]() -> Result<std::uint64_t> {
    // The document is moved out and back, not copied, and it returns before either error is handed
    // on. If the record takes 500 bytes with an empty document of 200, a document of 3,000 makes
    // it 3,300.
    Document document = std::move(j.document);
    j.document = Document{};
    auto rest = encoded_length(j);
    auto empty = encoded_length(j.document);
    j.document = std::move(document);
    if (!rest) return fail("Cannot encode history: " + rest.error().message());
    if (!empty) return fail("Cannot encode history: " + empty.error().message());
    return *rest - *empty + document_length;
  };
  // The same length with the stacks' text given: the history digest hashes "[undo,redo]", the
  // very texts the record holds, so the stacks are written out once, for their digest, and the
  // rest of the record (its receipts and identities) apart, with empty stacks ("[]" each).
  const auto length_with_stacks = [&](std::uint64_t stacks) -> Result<std::uint64_t> {
    // Both stacks are set aside while the rest is measured and restored before the result is
    // looked at, so a failure doesn't lose them.
    std::vector<HistoryEntry> undo = std::move(j.undo);
    std::vector<HistoryEntry> redo = std::move(j.redo);
    j.undo.clear();
    j.redo.clear();
    auto rest = stored_length();
    j.undo = std::move(undo);
    j.redo = std::move(redo);
    if (!rest) return rest;
    // The 4 bytes are the two empty arrays counted in the rest. If undo takes 40 bytes and redo is
    // empty, the stacks take 42, which replace those 4.
    return *rest - 4 + stacks;
  };
  std::optional<std::uint64_t> length;
  std::uint64_t hashed = 0;
  // The pair's text adds three bytes to the two stacks: its brackets and the comma between them.
  // The test for at least 3 keeps the subtraction below from wrapping.
  if (auto digest = stacks_digest(j.undo, j.redo, &hashed); digest && hashed >= 3) {
    // Within the bound with the allowance to spare, the record is trimmed of nothing more.
    if (const std::uint64_t first = VOK_TRY(length_with_stacks(hashed - 3));
        first <= kHistoryBound - kSizeAllowance) {
      // The digest is still right because the stacks haven't changed since it was taken. The
      // stored receipt must be replaced too, as it was a copy made before the digest and perhaps
      // before the truncated flag.
      r.history_digest = std::move(*digest);
      j.receipts.insert_or_assign(command_id, r);
      // Measured again when the receipt's flag changed with a trimmed entry; its digest had
      // the placeholder's length.
      length = r.history_truncated ? VOK_TRY(length_with_stacks(hashed - 3)) : first;
    }
  }
  if (!length) {
    // Near the bound (or the stacks not written out): the record's text holds the receipts'
    // text and every entry's apart, so the estimate below is at most its length and the
    // allowance, and the record is trimmed oldest first until it fits.
    if (const std::uint64_t first = VOK_TRY(stored_length());
        first <= kHistoryBound - kSizeAllowance)
      length = first;
    if (!length) {
      // Adds up the parts once, so each dropped entry can be subtracted without encoding the whole
      // record again.
      std::uint64_t estimate = kSizeAllowance + document_length;
      estimate += VOK_TRY(encoded_length(j.receipts));
      for (const auto* stack : {&j.undo, &j.redo})
        for (const HistoryEntry& e : *stack) {
          auto entry = encoded_length(e);
          if (!entry) return fail("Cannot encode history: " + entry.error().message());
          estimate += *entry;
        }
      // Ends when the estimate fits or both stacks are empty. The document and the receipts are
      // not trimmed, so an empty history may still be too large.
      while (estimate > kHistoryBound && !(j.undo.empty() && j.redo.empty())) {
        auto& stack = j.redo.size() > j.undo.size() ? j.redo : j.undo;
        const std::size_t entry = encoded_length(stack.front()).value_or(0);
        // Stops at zero, as an unsigned subtraction below it would turn into a huge estimate.
        estimate = estimate > entry ? estimate - entry : 0;
        stack.erase(stack.begin());
        r.history_truncated = true;
      }
    }
    // Taken after trimming, since Journal::validate hashes the stacks that were kept and compares
    // the result with this latest receipt.
    r.history_digest = VOK_TRY(history_digest(j.undo, j.redo));
    j.receipts.insert_or_assign(command_id, r);
    // Measured again unless only the receipt's digest changed, whose placeholder had its length.
    if (!length || r.history_truncated) length = VOK_TRY(stored_length());
  }
  // Decided on the measured length, not the estimate, which leaves out the identity sets. If the
  // record is still too large, the change is refused as a whole.
  if (*length > kHistoryBound) return fail("Design history exceeds its storage limit");
  return std::pair{std::move(j), std::move(r)};
}

}  // namespace

json::Status json_write(json::Writer& w, const IdSet& v) {
  VOK_TRY(w.begin_array());
  // The set is ordered, so the same ids give the same array whatever order they were added in.
  for (const auto& id : v.ids) VOK_TRY(w.string(id));
  return w.end_array();
}
json::Status json_read(const json::In& in, IdSet& out) {
  std::vector<std::string> list;
  VOK_TRY(json::read(in, list));
  // The listed order doesn't matter and repeated ids fall together, so the set may be smaller than
  // the array read.
  out.ids = std::set<std::string, std::less<>>(list.begin(), list.end());
  return {};
}
VOK_JSON_CODEC_FROM(HistoryEntry, kEntryTable)
json::Status json_write(json::Writer& w, const ReceiptAction& v) {
  return kActionTable.write(w, v.value);
}
json::Status json_read(const json::In& in, ReceiptAction& out) {
  return kActionTable.read(in, out.value);
}
VOK_JSON_CODEC_FROM(Receipt, kReceiptTable)
VOK_JSON_CODEC_FROM(Journal, kJournalTable)

Result<std::string> document_digest(const Document& d, std::uint64_t bound) {
  // The bound limits how much may be hashed and isn't part of the hashed text. Callers can use
  // different bounds and still compare their digests.
  return bounded_digest(bound, [&](json::Writer& w) { return json::write(w, d); });
}

Result<std::string> history_digest(const std::vector<HistoryEntry>& undo,
                                   const std::vector<HistoryEntry>& redo) {
  return stacks_digest(undo, redo, nullptr);
}

// Identifies an apply request by its whole command and its actor. The same command sent by another
// actor is therefore different work to Journal::previous.
Result<std::string> apply_request_digest(const model::Command& command, const model::Actor& actor) {
  return bounded_digest(kRequestBound, [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_object());
    VOK_TRY(w.key("kind"));
    VOK_TRY(w.string("apply"));
    VOK_TRY(w.key("command"));
    VOK_TRY(json::write(w, command));
    VOK_TRY(w.key("actor"));
    VOK_TRY(json::write(w, actor));
    return w.end_object();
  });
}

Result<std::string> history_request_digest(bool redo, std::string_view command_id,
                                           std::string_view target_id, std::string_view document_id,
                                           std::uint64_t base_revision) {
  return bounded_digest(kRequestBound, [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_object());
    VOK_TRY(w.key("kind"));
    // Without the kind, an undo and a redo with the same ids and base revision would have the same
    // digest.
    VOK_TRY(w.string(redo ? "redo" : "undo"));
    VOK_TRY(w.key("command_id"));
    VOK_TRY(w.string(command_id));
    VOK_TRY(w.key("target_id"));
    VOK_TRY(w.string(target_id));
    VOK_TRY(w.key("document_id"));
    VOK_TRY(w.string(document_id));
    VOK_TRY(w.key("base_revision"));
    VOK_TRY(w.u64(base_revision));
    VOK_TRY(w.key("actor"));
    VOK_TRY(json::write(w, person()));
    return w.end_object();
  });
}

// Collects the ids of the nodes present and those only mentioned by overrides and detachments.
// Mentioned ids count as used even where no node with that id exists.
Result<std::set<std::string, std::less<>>> referenced_node_ids(const Document& d) {
  std::set<std::string, std::less<>> out;
  for (const auto& [id, _] : d.nodes) out.insert(id);
  // Asked after each override and each detachment, so a long list of mentions stops soon after the
  // limit is passed. A design without either isn't checked here, so the callers compare the size
  // themselves.
  const auto full = [&] { return out.size() > kMostUsedIds; };
  for (const auto& [id, node] : d.nodes)
    if (const auto* instance = node.kind.instance())
      for (const model::InstanceOverride& o : instance->overrides) {
        out.insert(o.definition_node_id);
        out.insert(o.instance_chain.begin(), o.instance_chain.end());
        if (full()) return fail("Design identity registry is full");
      }
  for (const model::Detachment& det : d.detachments) {
    out.insert(det.owner_instance_id);
    out.insert(det.definition_node_id);
    out.insert(det.root_id);
    out.insert(det.instance_chain.begin(), det.instance_chain.end());
    if (full()) return fail("Design identity registry is full");
  }
  return out;
}

// Starts a journal with empty stacks and no receipts. The identities already in the design are
// registered as used, so later commands can't take them for something new.
Result<Journal> Journal::create(Document document) {
  VOK_TRY(document.validate());
  Journal j;
  // This digest is what validate compares the design with until the first change is recorded, and
  // what matches_initial checks against.
  j.initial_document_digest = VOK_TRY(document_digest(document, kRequestBound));
  const auto nodes = VOK_TRY(referenced_node_ids(document));
  if (nodes.size() > kMostUsedIds) return fail("Design identity registry is full");
  j.used_node_ids.ids = nodes;
  add_keys(j.used_component_ids, document.component_defs);
  add_keys(j.used_page_ids, document.pages);
  add_keys(j.used_style_ids, document.styles);
  add_keys(j.used_asset_ids, document.assets);
  j.initial_revision = document.revision;
  j.identity_registry_version = 1;
  // The document is moved in last because the digest, the registries and the initial revision are
  // read from it above.
  j.document = std::move(document);
  return j;
}

// Tells a retry from new work. A known id with the same digest returns its receipt, a known id
// with another digest is refused, and an unknown id returns none.
Result<std::optional<Receipt>> Journal::previous(std::string_view request_id,
                                                 std::string_view request_digest) const {
  if (const auto found = receipts.find(request_id); found != receipts.end()) {
    if (found->second.request_digest == request_digest)
      return std::optional<Receipt>(found->second);
    return fail("Command id is already used for different work");
  }
  // The limit applies only to unknown ids, so a full journal can still answer a repeated request.
  if (receipts.size() >= kMostReceipts) return fail("Design receipt limit reached");
  return std::optional<Receipt>();
}

Result<std::optional<Receipt>> Journal::receipt_for_apply(const model::Command& command,
                                                          const model::Actor& actor) const {
  VOK_TRY(command.validate());
  if (!model::valid_actor(actor)) return fail("Invalid trusted actor");
  const std::string digest = VOK_TRY(apply_request_digest(command, actor));
  return previous(command.command_id, digest);
}

// Answers whether this undo or redo was already recorded, without trying it. It doesn't check the
// base revision or the stacks.
Result<std::optional<Receipt>> Journal::receipt_for_history(
    const model::HistoryCommand& command) const {
  if (command.document_id != document.document_id) return fail("History belongs to another design");
  if (!model::id(command.command_id) || !model::id(command.document_id) ||
      !model::id(command.target_id))
    return fail("Invalid transaction identity");
  const std::string digest = VOK_TRY(
      history_request_digest(command.direction == model::HistoryDirection::redo, command.command_id,
                             command.target_id, command.document_id, command.base_revision));
  return previous(command.command_id, digest);
}

Result<std::pair<Journal, Receipt>> Journal::apply(const model::Command& command,
                                                   const model::Actor& actor,
                                                   std::string* canonical) const& {
  // Passes no journal to take from, so the history is copied and this journal stays as it was.
  return record(command, actor, canonical, nullptr, std::nullopt);
}

// Hands over this journal's history instead of copying it. Once record has taken it, a later
// failure in finish doesn't put it back, so the caller shouldn't use this journal after the call.
Result<std::pair<Journal, Receipt>> Journal::apply(const model::Command& command,
                                                   const model::Actor& actor,
                                                   std::string* canonical) && {
  return record(command, actor, canonical, this, std::nullopt);
}

// For a caller that has already applied the command. The given design is not computed again from
// the command, so the caller must pass the result of this very command on this journal's document.
Result<std::pair<Journal, Receipt>> Journal::apply_applied(const model::Command& command,
                                                           const model::Actor& actor,
                                                           model::Document applied,
                                                           std::string* canonical) && {
  return record(command, actor, canonical, this, std::move(applied));
}

// Works in a fixed order: recognise a retry, reserve identities, build the design, take the delta,
// and only then take over the old history. Failures before that last step leave this journal
// whole, even when it was passed for taking.
Result<std::pair<Journal, Receipt>> Journal::record(const model::Command& command,
                                                    const model::Actor& actor,
                                                    std::string* canonical, Journal* taken,
                                                    std::optional<Document> applied) const {
  namespace op = model::operations;
  VOK_TRY(command.validate());
  if (!model::valid_actor(actor)) return fail("Invalid trusted actor");
  const std::string digest = VOK_TRY(apply_request_digest(command, actor));
  // A retry returns the journal unchanged with the first receipt. `canonical` isn't written in
  // that case, so the caller can't rely on it holding the design's text.
  if (auto known = VOK_TRY(previous(command.command_id, digest))) return std::pair{*this, *known};

  // Identity reservation, operation by operation.
  IdSet node_claims, component_claims, page_claims, style_claims, asset_claims;
  // The identities live at the current point of the command. They start from the document and
  // follow each set and remove operation.
  std::set<std::string, std::less<>> pages, styles, assets, components;
  for (const auto& [k, _] : document.pages) pages.insert(k);
  for (const auto& [k, _] : document.styles) styles.insert(k);
  for (const auto& [k, _] : document.assets) assets.insert(k);
  for (const auto& [k, _] : document.component_defs) components.insert(k);
  // A node id can be introduced only once in a journal's life. The insert also catches an id used
  // twice within this command, which the registry can't know yet.
  const auto claim_node = [&](const std::string& id) -> Status {
    if (used_node_ids.ids.contains(id) || !node_claims.ids.insert(id).second)
      return fail("Object identity was already used");
    return {};
  };
  for (const model::Operation& operation : command.operations) {
    const auto& v = operation.value;
    if (const auto* o = std::get_if<op::InsertNode>(&v)) VOK_TRY(claim_node(o->id));
    // Attaching a detachment brings several nodes at once, and each of their ids is claimed like
    // that of a single inserted node.
    if (const auto* o = std::get_if<op::AttachDetachment>(&v))
      for (const auto& [id, _] : o->nodes) VOK_TRY(claim_node(id));
    if (const auto* o = std::get_if<op::SetPage>(&v))
      VOK_TRY(reserve_identity(o->id, pages, used_page_ids, page_claims,
                               "Page identity was already used"));
    if (const auto* o = std::get_if<op::SetStyle>(&v))
      VOK_TRY(reserve_identity(o->id, styles, used_style_ids, style_claims,
                               "Style identity was already used"));
    if (const auto* o = std::get_if<op::SetAsset>(&v))
      VOK_TRY(reserve_identity(o->id, assets, used_asset_ids, asset_claims,
                               "Asset identity was already used"));
    if (const auto* o = std::get_if<op::SetComponent>(&v))
      VOK_TRY(reserve_identity(o->id, components, used_component_ids, component_claims,
                               "Component identity was already used"));
    // Removal ends only the live use. The id stays in the used set or the claims, so setting it
    // again later in the same command is refused.
    if (const auto* o = std::get_if<op::RemovePage>(&v)) pages.erase(o->id);
    if (const auto* o = std::get_if<op::RemoveStyle>(&v)) styles.erase(o->id);
    if (const auto* o = std::get_if<op::RemoveAsset>(&v)) assets.erase(o->id);
    if (const auto* o = std::get_if<op::RemoveComponent>(&v)) components.erase(o->id);
  }
  const std::pair<const IdSet*, const IdSet*> kinds[] = {{&used_node_ids, &node_claims},
                                                         {&used_component_ids, &component_claims},
                                                         {&used_page_ids, &page_claims},
                                                         {&used_style_ids, &style_claims},
                                                         {&used_asset_ids, &asset_claims}};
  // Checked before the design is built. The claims hold only ids not yet used, so adding the two
  // sizes counts none twice.
  for (const auto& [used, claims] : kinds)
    if (used->ids.size() + claims->ids.size() > kMostUsedIds)
      return fail("Design identity registry is full");

  Document next =
      applied ? std::move(*applied) : VOK_TRY(model::apply_unmeasured(document, command));
  // Measured once, as its digest is taken for the receipt.
  MeasuredDocument measured = VOK_TRY(measured_edit(next, canonical));
  const auto referenced = VOK_TRY(referenced_node_ids(next));
  std::size_t orphans = 0;
  // Ids the registry doesn't know yet are claimed too, even if no operation named them directly.
  // One that is only mentioned, with no node behind it, counts as an orphan.
  for (const auto& id : referenced) {
    if (used_node_ids.ids.contains(id)) continue;
    if (!next.nodes.contains(id)) ++orphans;
    node_claims.ids.insert(id);
  }
  if (orphans > kMostOrphans) return fail("Too many new orphan identities in one change");
  // Checked again because the loop above may have added claims after the first check.
  if (used_node_ids.ids.size() + node_claims.ids.size() > kMostUsedIds)
    return fail("Design identity registry is full");
  // Needs the old document, so it must come before the history is taken. It also refuses a result
  // whose revision isn't exactly one higher.
  Delta delta = VOK_TRY(between(document, next));

  // Nothing of this journal is read below.
  Journal j = taken ? without_document(std::move(*taken)) : without_document(*this);
  // merge moves the set's nodes across without copying the strings. What stays behind are ids
  // already present.
  j.used_node_ids.ids.merge(node_claims.ids);
  j.used_component_ids.ids.merge(component_claims.ids);
  j.used_page_ids.ids.merge(page_claims.ids);
  j.used_style_ids.ids.merge(style_claims.ids);
  j.used_asset_ids.ids.merge(asset_claims.ids);
  j.undo.push_back(HistoryEntry{command.command_id, std::move(delta)});
  // The redo deltas expect the design as it was before this change, so they no longer fit and are
  // dropped.
  j.redo.clear();
  j.document = std::move(next);
  return finish(std::move(j), command.command_id, digest, actor,
                ReceiptAction{actions::Apply{command.base_revision, command.operations.size()}},
                std::move(measured));
}

// Moves the latest entry of one stack to the other and applies its delta. It counts as a new
// change, with its own receipt and a higher revision.
Result<std::pair<Journal, Receipt>> Journal::travel(std::string_view transaction_id,
                                                    std::string_view target_id,
                                                    std::uint64_t base_revision, bool redo) const {
  if (!model::id(transaction_id) || !model::id(target_id))
    return fail("Invalid transaction identity");
  const std::string digest = VOK_TRY(
      history_request_digest(redo, transaction_id, target_id, document.document_id, base_revision));
  // The retry check comes before the revision check. A repeated undo finds the design already
  // moved on by the first one and must still get its receipt.
  if (auto known = VOK_TRY(previous(transaction_id, digest))) return std::pair{*this, *known};
  if (base_revision != document.revision) return fail("Design changed. Reload before continuing");
  const auto& from = redo ? this->redo : undo;
  if (from.empty()) return fail(redo ? "Nothing to redo" : "Nothing to undo");
  // Only the last entry can be moved, because its delta is the one that meets the current design.
  // Naming the target guards against undoing something other than what the caller saw.
  if (from.back().transaction_id != target_id)
    return fail("The requested change is no longer the latest history item");
  Document next = VOK_TRY(history::apply(from.back().delta, document,
                                         redo ? Direction::forwards : Direction::backwards));
  Journal j = without_document(*this);
  auto& take = redo ? j.redo : j.undo;
  auto& put = redo ? j.undo : j.redo;
  // With undo [a, b] and target b, undo becomes [a] and redo gains b at its end, so a following
  // redo takes b first. The entry is moved over before its empty shell is popped.
  put.push_back(std::move(take.back()));
  take.pop_back();
  j.document = std::move(next);
  ReceiptAction action = redo ? ReceiptAction{actions::Redo{base_revision, std::string(target_id)}}
                              : ReceiptAction{actions::Undo{base_revision, std::string(target_id)}};
  return finish(std::move(j), std::string(transaction_id), digest, person(), std::move(action));
}

// Lists the identities one change added to the registries. `before` must be the same design
// exactly one revision earlier.
Result<std::vector<IdentityClaim>> Journal::identity_claims_since(const Journal& before) const {
  if (document.document_id != before.document.document_id ||
      before.document.revision == UINT64_MAX || document.revision != before.document.revision + 1)
    return fail("Invalid design identity transition");
  std::vector<IdentityClaim> out;
  // The position in this array is cast to IdentityKind below, so the order must stay that of the
  // enumeration.
  const std::pair<const IdSet*, const IdSet*> kinds[] = {
      {&used_node_ids, &before.used_node_ids},
      {&used_component_ids, &before.used_component_ids},
      {&used_page_ids, &before.used_page_ids},
      {&used_style_ids, &before.used_style_ids},
      {&used_asset_ids, &before.used_asset_ids}};
  for (std::size_t k = 0; k < 5; ++k) {
    const auto& [now, was] = kinds[k];
    // std::includes needs both ranges sorted alike, which the sets are. An id that vanished from a
    // registry could be used again, so a shrunken set is refused.
    if (!std::includes(now->ids.begin(), now->ids.end(), was->ids.begin(), was->ids.end()))
      return fail("Design identity history moved backwards");
    for (const auto& id : now->ids) {
      if (was->ids.contains(id)) continue;
      out.push_back(IdentityClaim{static_cast<IdentityKind>(k), id});
      // Counted after adding, so exactly 101,000 claims pass and the next one fails. The count
      // runs over the five kinds together.
      if (out.size() > kMostClaims) return fail("Too many identity claims in one change");
    }
  }
  return out;
}

}  // namespace vok_design::history

namespace vok_design::history {

namespace {

// A journal counts as unused only when the revision is still the initial one and the receipts and
// both stacks are empty.
bool has_history(const Journal& j) {
  return j.document.revision != j.initial_revision || !j.receipts.empty() || !j.undo.empty() ||
         !j.redo.empty();
}

// Fills the page, style and asset sets from the present document alone, so ids that were removed
// earlier can't be recovered. The node and component sets are left as read.
void rebuild_sets(Journal& j) {
  j.used_page_ids.ids.clear();
  j.used_style_ids.ids.clear();
  j.used_asset_ids.ids.clear();
  add_keys(j.used_page_ids, j.document.pages);
  add_keys(j.used_style_ids, j.document.styles);
  add_keys(j.used_asset_ids, j.document.assets);
  j.identity_registry_version = 1;
}

Result<Journal> read_record(std::string_view bytes) {
  // The size is checked before parsing, so an oversized record costs no parsing work.
  if (bytes.size() > kHistoryBound) return fail("Design history exceeds its storage limit");
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto read = model::read_parsed<Journal>(doc);
  if (!read) return fail("Invalid design history: " + read.error().message());
  return std::move(*read);
}

std::uint64_t base_of(const ReceiptAction& a) {
  return std::visit([](const auto& v) { return v.base_revision; }, a.value);
}

}  // namespace

// Checks the document and limits first, then the registries, then the receipts, then replays both
// stacks, and last compares the digests. Each later step relies on the earlier ones having passed.
Status Journal::validate() const {
  VOK_TRY(document.validate());
  json::CountingSink size;
  VOK_TRY(model::write_canonical(size, document));
  if (size.count() > kRequestBound) return fail("Design exceeds 16 MiB");
  if (identity_registry_version != 1 || undo.size() > kMostHistory || redo.size() > kMostHistory ||
      receipts.size() > kMostReceipts)
    return fail("Design history exceeds its limits");
  for (const IdSet* set :
       {&used_node_ids, &used_component_ids, &used_page_ids, &used_style_ids, &used_asset_ids})
    if (set->ids.size() > kMostUsedIds) return fail("Design history exceeds its limits");
  for (const IdSet* set :
       {&used_node_ids, &used_component_ids, &used_page_ids, &used_style_ids, &used_asset_ids})
    for (const auto& id : set->ids)
      if (!model::id(id)) return fail("Invalid design identity registry");
  // Ids that are only mentioned must be registered as well, just as record and create register
  // them.
  for (const auto& id : VOK_TRY(referenced_node_ids(document)))
    if (!used_node_ids.ids.contains(id)) return fail("Invalid design identity registry");
  const auto covered = [](const IdSet& used, const auto& map) {
    return std::all_of(map.begin(), map.end(),
                       [&](const auto& entry) { return used.ids.contains(entry.first); });
  };
  if (!covered(used_component_ids, document.component_defs) ||
      !covered(used_page_ids, document.pages) || !covered(used_style_ids, document.styles) ||
      !covered(used_asset_ids, document.assets))
    return fail("Invalid design identity registry");
  // Must come before the subtraction below, which would wrap if the design were older than its
  // start.
  if (document.revision < initial_revision) return fail("Invalid initial revision");
  // Each change, undo and redo included, raises the revision by one and leaves one receipt. From
  // initial revision 3 to 7 there must be 4 receipts.
  if (document.revision - initial_revision != receipts.size())
    return fail("Design receipts are incomplete");
  // With the count right, distinct revisions inside the range leave no gap: 4 different values
  // between 4 and 7 must be 4, 5, 6 and 7.
  std::set<std::uint64_t> revisions;
  for (const auto& [key, r] : receipts) {
    const std::uint64_t base = base_of(r.action);
    // The key must repeat the receipt's own command id. The base revision is ruled out as the
    // maximum before 1 is added to it, so the comparison can't wrap.
    if (key != r.command_id || !model::id(key) || r.document_id != document.document_id ||
        r.revision <= initial_revision || r.revision > document.revision ||
        !revisions.insert(r.revision).second || !model::hex_digest(r.request_digest) ||
        !model::hex_digest(r.document_digest) || !model::hex_digest(r.history_digest) ||
        !model::valid_actor(r.actor) || !valid_action(r.action) || base == UINT64_MAX ||
        r.revision != base + 1)
      return fail("Invalid design receipt");
  }
  if (!model::hex_digest(initial_document_digest)) return fail("Invalid initial digest");
  // Shared by both replays, so a transaction can't stand in the undo and redo stacks at once, nor
  // twice in one of them.
  std::set<std::string_view> met;
  const auto replay = [&](const std::vector<HistoryEntry>& stack, Direction d) -> Status {
    // Each stack starts from a fresh copy of the current design, since undo leads back from it and
    // redo leads on from it. The copy may be changed in place because it is dropped afterwards.
    Document work = document;
    for (auto e = stack.rbegin(); e != stack.rend(); ++e) {
      const auto receipt = receipts.find(e->transaction_id);
      // Only an apply creates an entry, so each entry must name the receipt of an apply. An undo's
      // own id in a stack is refused.
      if (!met.insert(e->transaction_id).second || !model::id(e->transaction_id) ||
          receipt == receipts.end() ||
          !std::holds_alternative<actions::Apply>(receipt->second.action.value))
        return fail("Invalid history identity");
      // The result isn't kept; what counts is that each delta finds the values it expects and
      // leaves a valid design.
      VOK_TRY(history::apply_in_place(e->delta, work, d));
    }
    return {};
  };
  VOK_TRY(replay(undo, Direction::backwards));
  VOK_TRY(replay(redo, Direction::forwards));
  const std::string digest = VOK_TRY(document_digest(document, kHistoryBound));
  // With no change recorded there is no receipt to compare with, so the design must still have its
  // initial digest and both stacks must be empty.
  if (initial_revision == document.revision) {
    if (digest != initial_document_digest) return fail("Design changed outside VOK");
    if (!undo.empty() || !redo.empty()) return fail("Unexpected initial history");
    return {};
  }
  // Receipts are ordered by command id, not by revision, so the latest has to be searched for.
  const auto latest = std::find_if(receipts.begin(), receipts.end(), [&](const auto& entry) {
    return entry.second.revision == document.revision;
  });
  if (latest == receipts.end()) return fail("Missing latest receipt");
  // The latest receipt fixes the digest of the design, and the next check does the same for the
  // stacks. An edit to either in the stored record shows up here.
  if (digest != latest->second.document_digest) return fail("Design changed outside VOK");
  if (VOK_TRY(history_digest(undo, redo)) != latest->second.history_digest)
    return fail("Design history changed outside VOK");
  return {};
}

Result<Journal> Journal::from_bytes(std::string_view bytes) {
  Journal j = VOK_TRY(read_record(bytes));
  // A version 0 record without history loses nothing when its sets are rebuilt from the document,
  // so it is brought to version 1. With history, removed ids could be missing, so it is refused.
  // Other versions fail in validate.
  if (j.identity_registry_version == 0) {
    if (has_history(j)) return fail("Legacy design identity history needs migration");
    rebuild_sets(j);
  }
  VOK_TRY(j.validate());
  return j;
}

namespace {

// The proof of `bytes` taken again when a journal with their digest was proved lately.
Result<std::shared_ptr<const Journal>> proved(std::string_view bytes) {
  // One store for the whole program, shared by the callers of this function. The journals in it
  // are const, so a reader can't alter what another gets.
  static model::detail::KeptProofs<Journal> kept;
  return kept.read(encoding::hash(bytes), bytes.size(), [&] { return Journal::from_bytes(bytes); });
}

}  // namespace

// Returns a copy, so the caller may change its journal while the kept one stays as proved.
Result<Journal> Journal::read_again(std::string_view bytes) {
  return *VOK_TRY(proved(bytes));
}

// Reads just the records from_bytes refuses for needing migration: version 0 with history. For
// others it returns none, which is not an error.
Result<std::optional<Journal>> Journal::legacy_journal_for_read(std::string_view bytes) {
  Journal j = VOK_TRY(read_record(bytes));
  if (j.identity_registry_version != 0 || !has_history(j)) return std::optional<Journal>();
  // The rebuilt sets know only the present pages, styles and assets. That satisfies validate, but
  // ids removed earlier are not in them.
  rebuild_sets(j);
  VOK_TRY(j.validate());
  return std::optional<Journal>(std::move(j));
}

Result<bool> Journal::matches_initial(const Document& d) const {
  // A different revision answers the question without hashing the design.
  if (initial_revision != d.revision) return false;
  return VOK_TRY(document_digest(d, kRequestBound)) == initial_document_digest;
}

// Takes over the journal and shares it as const, so holders of the verifier can read receipts but
// not change them.
ReceiptVerifier into_receipt_verifier(Journal j) {
  return std::make_shared<const Journal>(std::move(j));
}

// Tries the normal reading first and the legacy one only after it fails. A legacy journal accepted
// here isn't added to the kept proofs, so its bytes are read again on the next call.
Result<ReceiptVerifier> from_bytes_for_receipt_verification(std::string_view bytes) {
  auto loaded = proved(bytes);
  if (loaded) return std::move(*loaded);
  auto legacy = VOK_TRY(Journal::legacy_journal_for_read(bytes));
  // The record isn't a legacy one, so the first error is the one that explains the refusal. It is
  // still there, as `loaded` is moved from only on success.
  if (!legacy) return std::unexpected(std::move(loaded).error());
  return into_receipt_verifier(std::move(*legacy));
}

}  // namespace vok_design::history
