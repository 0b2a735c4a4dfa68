// The project index records: field tables and the two readers with their checks in order.
#include "vok_design/project/index.hpp"

#include <nlohmann/json.hpp>

#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/text_rules.hpp"
#include "vok_design/model/unique_json.hpp"

namespace vok_design::project {

namespace json = vok_core::json;

namespace {

using model::detail::kClosed;

// Limits the turn_id of a pending proposal, tested in bound_action.
constexpr std::size_t kMostTurnIdBytes = 512;

constexpr auto kArchiveAnchorTable = json::record<ArchiveAnchor>(
    "struct ArchiveAnchor", kClosed, json::field("root", &ArchiveAnchor::root));

// Both index forms read their anchors through this table. The archive is optional here because the
// version 1 form allows anchors without one; sound_anchor demands it for the point form.
constexpr auto kAnchorTable = json::record<DocumentAnchor>(
    "struct DocumentAnchor", kClosed,
    json::field("journal_version", &DocumentAnchor::journal_version).optional(),
    json::field("name", &DocumentAnchor::name), json::field("revision", &DocumentAnchor::revision),
    json::field("journal_digest", &DocumentAnchor::journal_digest),
    json::field("file_digest", &DocumentAnchor::file_digest),
    json::field("archive", &DocumentAnchor::archive).optional());

constexpr auto kIndexV2Table = json::record<ProjectIndexV2>(
    "struct ProjectIndexV2", kClosed, json::field("version", &ProjectIndexV2::version),
    json::field("project_id", &ProjectIndexV2::project_id),
    json::field("generation", &ProjectIndexV2::generation),
    json::field("terminal", &ProjectIndexV2::terminal),
    json::field("documents", &ProjectIndexV2::documents),
    json::field("pending", &ProjectIndexV2::pending));

// Differs from the point form by control_digest, which ties this index to one exact control
// record.
constexpr auto kIndexTable = json::record<ProjectIndex>(
    "struct ProjectIndex", kClosed, json::field("version", &ProjectIndex::version),
    json::field("project_id", &ProjectIndex::project_id),
    json::field("generation", &ProjectIndex::generation),
    json::field("terminal", &ProjectIndex::terminal),
    json::field("control_digest", &ProjectIndex::control_digest),
    json::field("documents", &ProjectIndex::documents),
    json::field("pending", &ProjectIndex::pending));

// Exactly 64 lowercase hexadecimal digits.
bool digest_form(std::string_view text) {
  return auth_map::valid_address(text);
}

// An archive anchor's root fits its design: none only before the first revision.
bool anchored_root(const DocumentAnchor& a) {
  // The caller must already know that the archive is present. Without a root, revision 0 passes
  // and revision 3 fails; with a root, only the form of its digest matters.
  return a.archive->root ? digest_form(*a.archive->root) : a.revision == 0;
}

// The anchor rules both forms share; the point form also wants an archive in every anchor.
bool sound_anchor(const std::string& key, const DocumentAnchor& a, bool point) {
  if (!encoding::valid_id(key) || !model::name(a.name) || !digest_form(a.journal_digest) ||
      !digest_form(a.file_digest))
    return false;
  // The point form takes journal versions 1 and 2, the older form only 1.
  if (point ? a.journal_version.value != 1 && a.journal_version.value != 2
            : a.journal_version.value != 1)
    return false;
  if (!a.archive) return !point;
  return anchored_root(a);
}

// Only parses and fills the fields; the callers apply the rules. The prefix marks errors in the
// fields, while errors from unique_json pass through without it.
template <class T>
Result<T> read_index(std::string_view bytes, std::string_view invalid) {
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto index = model::read_parsed<T>(doc);
  if (!index) return fail(std::string(invalid) + index.error().message());
  return std::move(*index);
}

// The point pending publication's action, bound to the pending transaction and the design.
Status bound_action(const PendingV2& p, const DocumentAnchor& a) {
  namespace pa = pending_actions;
  if (const auto* manual = std::get_if<pa::Manual>(&p.action.value)) {
    VOK_TRY(manual->command.validate());
    const auto& c = manual->command;
    // The command must carry the transaction's own id and start from the anchored revision: with
    // the anchor at revision 4, a command based on revision 3 is refused.
    if (c.command_id != p.transaction_id || c.document_id != p.document_id ||
        c.base_revision != a.revision)
      return fail("Invalid pending command");
    return {};
  }
  if (const auto* history = std::get_if<pa::History>(&p.action.value)) {
    const auto& c = history->command;
    // Only target_id needs a form test here. The command id is compared with transaction_id, whose
    // form from_bytes has already checked.
    if (!encoding::valid_id(c.target_id) || c.command_id != p.transaction_id ||
        c.document_id != p.document_id || c.base_revision != a.revision)
      return fail("Invalid pending history");
    return {};
  }
  // std::get throws if the action holds another alternative, so a new kind of action needs its own
  // branch above this line.
  const auto& keep = std::get<pa::KeepV2>(p.action.value);
  // The three digests are tested for form only; comparing them with the records they name is not
  // done here.
  if (keep.proposal_id != p.transaction_id || !encoding::valid_id(keep.proposal_id) ||
      !encoding::valid_id(keep.turn_nonce) || !model::label(keep.turn_id, kMostTurnIdBytes) ||
      !digest_form(keep.patch_digest) || !digest_form(keep.proposal_record_digest) ||
      !digest_form(keep.turn_record_digest))
    return fail("Invalid pending proposal binding");
  return {};
}

}  // namespace

// The version is written as a bare value, with no object around it. Its allowed range is not
// decided here but in sound_anchor, which knows the form of the index.
json::Status json_write(json::Writer& w, const JournalVersion& v) {
  return model::detail::U8::write(w, v.value);
}
json::Status json_read(const json::In& in, JournalVersion& out) {
  return model::detail::U8::read(in, out.value);
}
VOK_JSON_CODEC_FROM(ArchiveAnchor, kArchiveAnchorTable)
VOK_JSON_CODEC_FROM(DocumentAnchor, kAnchorTable)
VOK_JSON_CODEC_FROM(ProjectIndexV2, kIndexV2Table)
VOK_JSON_CODEC_FROM(ProjectIndex, kIndexTable)

Result<ProjectIndexV2> ProjectIndexV2::from_bytes(std::string_view bytes,
                                                  std::string_view project_id) {
  if (bytes.size() > kMostPointIndexBytes) return fail("Project index exceeds its limit");
  ProjectIndexV2 index = VOK_TRY(read_index<ProjectIndexV2>(bytes, "Invalid project index: "));
  // The project_id argument is checked for form as well, so an index cannot pass just by repeating
  // a malformed id.
  if (!encoding::valid_id(project_id) || index.version != 2 || index.project_id != project_id ||
      index.documents.size() > kMostDesigns)
    return fail("Invalid project index identity");
  for (const auto& [key, anchor] : index.documents)
    if (!sound_anchor(key, anchor, true)) return fail("Invalid design anchor");
  // The remaining rules concern only a pending publication, so an index without one is finished
  // here.
  if (!index.pending) return index;

  const PendingV2& p = *index.pending;
  // A terminal project may still hold a publication, provided that it has been revoked.
  if (index.terminal && !p.revoked) return fail("Terminal project has an active publication");
  const auto found = index.documents.find(p.document_id);
  if (found == index.documents.end()) return fail("Pending design is missing");
  const DocumentAnchor& a = found->second;
  // While a publication is pending, the anchor still describes the state before it, so the old
  // digests must equal the anchored ones. Equal old and new file digests are refused, since
  // nothing would be published. The archive must be present on both sides or on neither, which
  // makes the access to the anchor's root below valid.
  if (!encoding::valid_id(p.transaction_id) || !digest_form(p.old_file_digest) ||
      !digest_form(p.new_file_digest) || !digest_form(p.old_journal_digest) ||
      !digest_form(p.candidate_journal_digest) || a.file_digest != p.old_file_digest ||
      a.journal_digest != p.old_journal_digest || p.old_file_digest == p.new_file_digest ||
      p.archive.has_value() != a.archive.has_value() ||
      (p.archive && !digest_form(p.archive->manifest_digest)))
    return fail("Invalid pending publication");
  if (p.archive) {
    const std::optional<std::string>& root = a.archive->root;
    VOK_TRY(p.archive->checkpoint.validate_shape(p.archive->manifest_digest, root));
    // Verification may lag behind preparation but not pass it, and both checkpoints must fit the
    // same manifest digest and root.
    if (const auto& v = p.archive->verification) {
      VOK_TRY(v->checkpoint.validate_shape(p.archive->manifest_digest, root));
      if (!v->checkpoint.no_later_than(p.archive->checkpoint))
        return fail("Archive verification exceeds preparation");
    }
  }
  // Comes last because it relies on the anchor having been found and the transaction id having
  // been checked.
  VOK_TRY(bound_action(p, a));
  return index;
}

// Accepts only an untouched index: generation 0, not terminal, no designs and nothing pending.
// Since anchors and pending work must be absent, their detailed rules are not needed here. The
// size limit is also separate from that of from_bytes.
Status ProjectIndexV2::validate_initial(std::string_view bytes, std::string_view project_id) {
  if (bytes.size() > kMostInitialIndexBytes) return fail("Initial design index exceeds limits");
  const ProjectIndexV2 index =
      VOK_TRY(read_index<ProjectIndexV2>(bytes, "Invalid initial design index: "));
  if (!encoding::valid_id(project_id) || index.version != 2 || index.project_id != project_id ||
      index.generation != 0 || index.terminal || !index.documents.empty() || index.pending)
    return fail("Invalid initial design index");
  return {};
}

Result<ProjectIndex> ProjectIndex::from_bytes(std::string_view bytes,
                                              std::string_view control_bytes,
                                              std::string_view lock_identity,
                                              std::string_view project_id) {
  if (bytes.size() > encoding::kRecordLimit || control_bytes.size() > encoding::kRecordLimit)
    return fail(encoding::kRecordTooLarge);
  ProjectIndex index = VOK_TRY(read_index<ProjectIndex>(bytes, "Invalid project index: "));
  // Ties four things together: the lock and the index must name the same project as the caller,
  // and the control bytes must hash to the digest kept in the index. Changing the control record
  // without updating the index therefore makes the index unreadable.
  if (lock_identity != project_id || index.version != 1 || index.project_id != project_id ||
      !encoding::valid_id(project_id) || index.documents.size() > kMostDesigns ||
      !digest_form(index.control_digest) || encoding::hash(control_bytes) != index.control_digest)
    return fail("Invalid project index identity");
  // Passing false allows anchors without an archive and limits journals to version 1.
  for (const auto& [key, anchor] : index.documents)
    if (!sound_anchor(key, anchor, false)) return fail("Invalid design anchor");
  if (!index.pending) return index;

  const PendingPublication& p = *index.pending;
  const auto found = index.documents.find(p.document_id);
  if (found == index.documents.end()) return fail("Pending design is missing");
  const DocumentAnchor& a = found->second;
  // As in the point form, the old file digest must be the anchored one and must differ from the
  // new. The candidate control digest is tested for form only.
  if (p.archive.has_value() != a.archive.has_value() ||
      (p.archive && !digest_form(p.archive->manifest_digest)) ||
      !encoding::valid_id(p.transaction_id) || !digest_form(p.old_file_digest) ||
      !digest_form(p.new_file_digest) || !digest_form(p.candidate_journal_digest) ||
      !digest_form(p.candidate_control_digest) || a.file_digest != p.old_file_digest ||
      p.old_file_digest == p.new_file_digest)
    return fail("Invalid pending publication");
  return index;
}

Result<LoadedProject> LoadedProject::from_records(atomic::ProjectLock lock,
                                                  std::string_view index_bytes,
                                                  std::string_view control_bytes,
                                                  std::string_view project_id) {
  // The lock's identity is read here, before the lock is moved into the result. This step also
  // proves that the control bytes belong to the index, so the control record parsed next is the
  // matching one.
  ProjectIndex index = VOK_TRY(
      ProjectIndex::from_bytes(index_bytes, control_bytes, lock.identity_text(), project_id));
  control::Control c = VOK_TRY(control::Control::read_again(control_bytes, project_id));
  // The index and the control record each carry a terminal flag. A terminal index is accepted if
  // the control is disabled or is itself terminal.
  if (index.terminal && c.enabled && !c.terminal) return fail("Terminal project cannot be enabled");
  return LoadedProject{std::move(index), std::move(c), std::move(lock)};
}

// Gives only the id, name and revision; the digests and archive root stay out of the summary.
json::Value design_summary(const std::string& document_id, const DocumentAnchor& anchor) {
  json::Value v = json::Value::object();
  v["document_id"] = document_id;
  v["name"] = anchor.name;
  v["revision"] = anchor.revision;
  return v;
}

}  // namespace vok_design::project
