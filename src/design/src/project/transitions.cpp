// The point publication's transition rules and the matching of pending publications.
#include "vok_design/project/transitions.hpp"

#include <map>
#include <mutex>

#include "reuse.hpp"
#include "vok_core/error_kinds.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_receipts.hpp"

namespace vok_design::project {

namespace {

namespace tr = transitions;

bool by_person(const model::Actor& a) {
  return std::holds_alternative<model::actors::Person>(a.value);
}

// The entries' newest transaction id.
std::optional<std::string> newest(const std::vector<history::HistoryEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  return entries.back().transaction_id;
}

// The texts of the undo and redo entries and the retained receipts of the archived journal
// last written by `bytes_with_document`, each with the value it is the text of, under that
// journal's digest.
template <class Value>
using KeptTexts = std::map<std::string, std::pair<Value, std::string>, std::less<>>;
struct MemberTexts {
  std::string digest;
  KeptTexts<history::HistoryEntry> entries;
  KeptTexts<history::Receipt> receipts;
};

std::mutex& kept_members_mutex() {
  static std::mutex mutex;
  return mutex;
}
MemberTexts& kept_members() {
  static MemberTexts kept;
  return kept;
}

// The text of `value` (an entry or a receipt) under `id`: the one `was` kept when it holds the
// same value there, else its encoding; `now` keeps it for the next journal.
template <class Value>
Status member_text(const std::string& id, const Value& value, KeptTexts<Value>& was,
                   KeptTexts<Value>& now, std::string& out) {
  if (auto found = was.find(id); found != was.end() && found->second.first == value) {
    out.append(found->second.second);
    now.insert(was.extract(found));
    return {};
  }
  std::string text = VOK_TRY(encoding::encode(value));
  out.append(text);
  now.insert_or_assign(id, std::pair{value, std::move(text)});
  return {};
}

// The bytes of `j` around `document_text`, written member by member with the texts kept of the
// journal it was made from (`source_digest`); nothing when its form is not the expected one.
Result<std::optional<std::string>> archived_bytes(const history::ArchiveJournalV2& j,
                                                  std::string_view document_text,
                                                  std::string_view source_digest) {
  constexpr std::string_view kKey = "\"document\":";
  constexpr std::string_view kStacks = ",\"undo\":[],\"redo\":[],\"hot_receipts\":{}}";
  history::ArchiveJournalV2 shell;
  shell.version = j.version;
  shell.initial_revision = j.initial_revision;
  shell.initial_document_digest = j.initial_document_digest;
  shell.committed_receipts = j.committed_receipts;
  const auto around = encoding::encode(shell);
  const auto empty = encoding::encode(model::Document{});
  if (!around || !empty) return std::nullopt;
  const std::size_t at = around->find(kKey);
  if (at == std::string::npos || around->compare(at + kKey.size(), empty->size(), *empty) != 0 ||
      !around->ends_with(kStacks))
    return std::nullopt;
  for (const auto& [id, _] : j.hot_receipts)
    if (!encoding::valid_id(id)) return std::nullopt;

  std::string out;
  out.reserve(around->size() + document_text.size());
  out.append(*around, 0, at + kKey.size());
  out.append(document_text);
  out.append(*around, at + kKey.size() + empty->size(),
             around->size() - kStacks.size() - at - kKey.size() - empty->size());
  const std::lock_guard held(kept_members_mutex());
  MemberTexts was = std::move(kept_members());
  kept_members() = {};
  if (source_digest.empty() || was.digest != source_digest) was = {};
  MemberTexts now;
  const auto stack = [&](std::string_view name,
                         const std::vector<history::HistoryEntry>& entries) -> Status {
    out.append(name);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out.push_back(',');
      const history::HistoryEntry& e = entries[i];
      VOK_TRY(member_text(e.transaction_id, e, was.entries, now.entries, out));
    }
    out.push_back(']');
    return {};
  };
  VOK_TRY(stack(",\"undo\":[", j.undo));
  VOK_TRY(stack(",\"redo\":[", j.redo));
  out.append(",\"hot_receipts\":{");
  bool first = true;
  for (const auto& [id, receipt] : j.hot_receipts) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(id);
    out.append("\":");
    VOK_TRY(member_text(id, receipt, was.receipts, now.receipts, out));
  }
  out.append("}}");
  if (out.size() > encoding::kRecordLimit) return std::nullopt;
  // The digest is the candidate's, which its publication names next (and is kept with it).
  now.digest = encoding::hash(out);
  kept_members() = std::move(now);
  return out;
}

}  // namespace

Result<std::pair<history::Journal, history::Receipt>> V2Transition::apply(
    const history::Journal& j, std::string* canonical) const {
  if (const auto* a = std::get_if<tr::Apply>(&value))
    return j.apply(a->command, a->actor, canonical);
  const auto& c = std::get<tr::Travel>(value).command;
  return j.travel(c.command_id, c.target_id, c.base_revision,
                  c.direction == model::HistoryDirection::redo);
}

Result<std::optional<history::Receipt>> V2Transition::previous(const history::Journal& j) const {
  if (const auto* a = std::get_if<tr::Apply>(&value))
    return j.receipt_for_apply(a->command, a->actor);
  return j.receipt_for_history(std::get<tr::Travel>(value).command);
}

Status V2Transition::verify_receipt(const history::Receipt& receipt) const {
  if (const auto* a = std::get_if<tr::Apply>(&value))
    return history::verify_archived_apply(receipt, a->command, a->actor);
  return history::verify_archived_history(receipt, std::get<tr::Travel>(value).command);
}

bool V2Transition::matches_pending(const PendingActionV2& action) const {
  if (const auto* a = std::get_if<tr::Apply>(&value)) {
    const auto* manual = std::get_if<pending_actions::Manual>(&action.value);
    return manual && by_person(a->actor) && manual->command == a->command;
  }
  const auto* history = std::get_if<pending_actions::History>(&action.value);
  return history && history->command == std::get<tr::Travel>(value).command;
}

Result<std::pair<ManualAbandonKind, std::string>> V2Transition::abandon_identity() const {
  if (const auto* t = std::get_if<tr::Travel>(&value))
    return std::pair{ManualAbandonKind::history_abandon,
                     encoding::hash(VOK_TRY(encoding::encode(t->command)))};
  const auto& a = std::get<tr::Apply>(value);
  if (!by_person(a.actor)) return fail("Only person edits can be abandoned");
  return std::pair{ManualAbandonKind::manual_abandon,
                   encoding::hash(VOK_TRY(encoding::encode(a.command)))};
}

std::pair<std::optional<std::string>, std::optional<std::string>> V2Journal::history_targets()
    const {
  return std::visit([](const auto& j) { return std::pair{newest(j.undo), newest(j.redo)}; }, value);
}

Result<std::string> V2Journal::bytes() const {
  return std::visit([](const auto& j) { return encoding::encode(j); }, value);
}

// The compact writer writes each member on its own, so a member's text is the same wherever it
// stands: the journal's text is its text around an empty document, with the empty document's
// text replaced. Only numbers precede the document member, so the first `"document":` is its
// key. Anything unexpected, or a record past the limit, is left to the plain encoding.
Result<std::string> V2Journal::bytes_with_document(std::string_view document_text,
                                                   std::string_view source_digest) {
  if (auto* archived = std::get_if<history::ArchiveJournalV2>(&value))
    if (auto written = VOK_TRY(archived_bytes(*archived, document_text, source_digest)))
      return std::move(*written);
  constexpr std::string_view kKey = "\"document\":";
  auto around = std::visit(
      [](auto& j) {
        model::Document held = std::move(j.document);
        j.document = model::Document{};
        auto text = encoding::encode(j);
        j.document = std::move(held);
        return text;
      },
      value);
  if (!around) return bytes();
  const auto empty = encoding::encode(model::Document{});
  if (!empty) return bytes();
  const std::size_t at = around->find(kKey);
  if (at == std::string::npos || around->compare(at + kKey.size(), empty->size(), *empty) != 0 ||
      around->size() - empty->size() + document_text.size() > encoding::kRecordLimit)
    return bytes();
  std::string out;
  out.reserve(around->size() - empty->size() + document_text.size());
  out.append(*around, 0, at + kKey.size());
  out.append(document_text);
  out.append(*around, at + kKey.size() + empty->size());
  return out;
}

void reuse::forget_member_texts() {
  const std::lock_guard held(kept_members_mutex());
  kept_members() = {};
}

Result<bool> matches_identity(const PendingV2& a, const PendingV2& b) {
  if (b.revoked) return false;
  if (a.document_id != b.document_id || a.transaction_id != b.transaction_id ||
      a.old_file_digest != b.old_file_digest || a.new_file_digest != b.new_file_digest ||
      a.old_journal_digest != b.old_journal_digest ||
      a.candidate_journal_digest != b.candidate_journal_digest)
    return false;
  if (!(a.action == b.action)) return false;
  if (a.archive.has_value() != b.archive.has_value()) return false;
  return !a.archive || a.archive->manifest_digest == b.archive->manifest_digest;
}

Result<bool> matches_publication(const PendingV2& a, const PendingV2& b) {
  if (a.revoked) return false;
  return matches_identity(a, b);
}

}  // namespace vok_design::project
