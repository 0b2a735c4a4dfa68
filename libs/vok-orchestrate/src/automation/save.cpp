// Saving an automation's source once per request key (see save.hpp).
#include "vok_orchestrate/automation/save.hpp"

#include <limits>

#include "digest.hpp"
#include "stored.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Turns one edit into a new revision, at most once per request key. prepare_save derives the
// digest of the edit and the keys from the request; save_in then looks for an earlier receipt,
// checks the definition and any adopted schedule, and writes the revision, the definition and the
// receipt in the caller's transaction. cancel_in uses the same receipt key, so whichever of the
// two commits first settles the request. A stored record without a receipt stands for a cancelled
// request.
constexpr auto kAutoSaved = json::record<Saved>(
    "struct Saved", json::field("digest", &Saved::digest), json::field("receipt", &Saved::receipt));

OrchError save_refused(std::string_view message) {
  return OrchError::not_allowed(std::string(message));
}

// The hex both identities of a request share: [project, request key].
Result<std::string> save_request_hex(std::string_view project, std::string_view key) {
  // The array keeps the two texts apart: project "ab" with key "c" hashes differently from project
  // "a" with key "bc".
  return detail::digest("", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(project));
    VOK_TRY(w.string(key));
    return w.end_array();
  });
}

// The revision's task policies keep its first step: the agent step, aimed at a named agent,
// that carries the adopted schedule's task.
bool save_keeps_policy_step(const Draft& draft, const LegacyPolicies& policies) {
  // The empty test must come first, as front() on an empty vector is undefined.
  if (draft.steps.empty() || draft.steps.front().id != policies.step) return false;
  const auto* agent = std::get_if<action::Agent>(&draft.steps.front().action);
  return agent != nullptr && std::holds_alternative<spec::target::Agent>(agent->target);
}

// The schedule an adoption takes over, checked once more inside the save: still stored, at the
// version its policies were taken from and with no automation of its own; an automation saved
// before adopts it again only when it already names it and was never activated. The definition
// names it from now on.
Status adopt_in(vok_store::records::RecordTransaction& tx, Definition& definition, bool fresh,
                const LegacyPolicies& policies) {
  const auto source = VOK_TRY(schedule::read_schedule(tx, policies.schedule));
  if (!source) return std::unexpected(save_refused("the schedule is unavailable"));
  const auto refused = [] {
    return std::unexpected(
        save_refused("the schedule changed or already has an automation; reload before saving"));
  };
  // For a definition saved before, the schedule must already be its own: one that names "s1" can't
  // adopt "s2". A fresh definition names none yet and skips that comparison.
  const bool taken_elsewhere = definition.activation || definition.active_revision ||
                               (!fresh && definition.schedule != source->id);
  if (source->target || source->version != policies.source_version || taken_elsewhere)
    return refused();
  // No other automation names the schedule (one saved before may, while never activated).
  for (const json::Value& other :
       VOK_TRY(tx.queries().matching(kDefinitionKind, "schedule", source->id))) {
    // A match that is no object or has no text id can't be shown to be this automation, so it
    // counts as another one and the adoption is refused.
    const auto named = other.is_object() ? other.find("id") : other.end();
    if (named == other.end() || !named->is_string() ||
        named->get_ref<const std::string&>() != definition.id)
      return refused();
  }
  // This changes only the definition in memory; save_in stores it later with the new revision.
  definition.schedule = source->id;
  return {};
}

}  // namespace

VOK_JSON_CODEC_FROM(Saved, kAutoSaved)

bool bounded_save_key(std::string_view key) {
  // The length is counted in bytes, not characters.
  return !key.empty() && key.size() <= kMaxSaveKey;
}

Result<std::string> save_digest(const std::optional<std::string>& automation,
                                std::optional<std::uint64_t> expected, const Draft& draft,
                                const std::optional<LegacyAdoption>& legacy) {
  // Absent values are written as null to keep their places: a new automation gives [null, null,
  // draft]. An adoption adds a fourth element and switches the prefix, so it never shares a digest
  // with a plain save.
  return detail::digest(legacy ? "v2:" : "v1:", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(automation ? w.string(*automation) : w.null());
    VOK_TRY(expected ? w.u64(*expected) : w.null());
    VOK_TRY(json::write(w, draft));
    if (legacy) VOK_TRY(json::write(w, *legacy));
    return w.end_array();
  });
}

Result<PreparedSave> prepare_save(std::string_view project, const SaveRequest& request,
                                  Draft stored) {
  PreparedSave out;
  // The digest needs the draft, so it is taken before the draft is moved into the result. The
  // adopted policies are not filled in here; save_in refuses a legacy request that comes without
  // them.
  out.digest = VOK_TRY(save_digest(request.automation, request.expected, stored, request.legacy));
  const std::string hex = VOK_TRY(save_request_hex(project, request.request));
  // Both names come from project and request key alone, so a retry finds the receipt of its first
  // attempt and would create the same automation id.
  out.receipt_key = "as-" + hex;
  out.new_id = "a-" + hex;
  out.draft = std::move(stored);
  return out;
}

Result<SaveReceipt> saved_answer(const Saved& stored, std::string_view digest) {
  // The digest is compared before the receipt is looked at, so reusing a key for another edit is
  // refused whether the first one was saved or cancelled.
  if (stored.digest != digest)
    return std::unexpected(save_refused("this save request already names another edit"));
  if (!stored.receipt) return std::unexpected(save_refused("this save request was cancelled"));
  return *stored.receipt;
}

Result<std::optional<Saved>> stored_receipt(const vok_store::Store& store, std::string_view key) {
  auto stored = store.records().get(kSaveReceiptKind, key);
  if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
  // No record yet is an empty result, not an error; a record that does not read is an error.
  if (!*stored) return std::optional<Saved>();
  auto read = json::from_value<Saved>(**stored);
  if (!read) return std::unexpected(OrchError(std::move(read).error()));
  return std::optional<Saved>(std::move(*read));
}

Result<SaveDone> save_in(vok_store::records::RecordTransaction& tx, std::string_view project,
                         const SaveRequest& request, const PreparedSave& prepared,
                         std::uint64_t now_ms) {
  // The check before the transaction only spares a plain retry the lock; this one decides.
  if (const auto stored = VOK_TRY(detail::get<Saved>(tx, kSaveReceiptKind, prepared.receipt_key)))
    return SaveDone{.receipt = VOK_TRY(saved_answer(*stored, prepared.digest)), .wrote = false};

  Definition definition;
  if (!request.automation) {
    if (request.expected)
      return std::unexpected(save_refused("a new automation has no prior revision"));
    definition = Definition{.id = prepared.new_id,
                            .project = std::string(project),
                            .created_ms = now_ms,
                            .updated_ms = now_ms};
  } else {
    auto found = VOK_TRY(read_definition(tx, *request.automation));
    if (!found) return std::unexpected(save_refused("the automation is unavailable"));
    // An edit must name the revision it was based on. If two edits both start from revision 4, the
    // first makes revision 5 and the second, still expecting 4, is refused.
    if (found->project != project || found->id != *request.automation || !request.expected ||
        found->revision != *request.expected)
      return std::unexpected(save_refused("the automation changed; reload before saving"));
    definition = std::move(*found);
  }

  std::optional<LegacyPolicies> legacy;
  if (request.legacy) {
    // The policies must belong to the very schedule the request names.
    if (!prepared.adopted || prepared.adopted->schedule != request.legacy->schedule)
      return std::unexpected(save_refused("the schedule is unavailable"));
    VOK_TRY(adopt_in(tx, definition, !request.automation, *prepared.adopted));
    legacy = prepared.adopted;
  } else if (definition.revision != 0) {
    // Later saves carry the policies on from the current revision, so a plain edit does not drop
    // them.
    legacy = VOK_TRY(read_revision(tx, definition.id, definition.revision)).legacy;
  }
  // Holds for carried policies as well as new ones: while a revision has them, its first step
  // can't be removed, renumbered or aimed at another kind of target.
  if (legacy && !save_keeps_policy_step(prepared.draft, *legacy))
    return std::unexpected(save_refused(
        "keep the original agent step first to preserve this schedule's task policies"));

  // Adding 1 to the largest value would wrap to 0 and restart the numbering.
  if (definition.revision == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(save_refused("the revision limit was reached"));
  definition.revision += 1;
  definition.updated_ms = now_ms;

  Revision revision{.legacy = std::move(legacy),
                    .automation = definition.id,
                    .number = definition.revision,
                    .draft = prepared.draft,
                    .created_ms = now_ms};
  // Draft and policies must be in place by now, as the digest is computed from them; the receipt
  // then repeats it.
  revision.digest = VOK_TRY(revision.computed_digest());
  SaveReceipt receipt{
      .automation = definition.id, .revision = revision.number, .digest = revision.digest};

  // The three records belong together: a definition without its revision could not be read on, and
  // without the receipt a retry would be treated as a new save.
  VOK_TRY(insert_revision(tx, revision));
  VOK_TRY(put_definition(tx, definition));
  VOK_TRY(detail::insert(tx, kSaveReceiptKind, prepared.receipt_key,
                         Saved{.digest = prepared.digest, .receipt = receipt}));
  return SaveDone{.receipt = std::move(receipt), .wrote = true};
}

Result<std::optional<SaveReceipt>> cancel_in(vok_store::records::RecordTransaction& tx,
                                             const PreparedSave& prepared) {
  const auto stored = VOK_TRY(detail::get<Saved>(tx, kSaveReceiptKind, prepared.receipt_key));
  if (!stored) {
    // Leaves a record without a receipt under the key, so a save that arrives later is answered as
    // cancelled by saved_answer.
    VOK_TRY(detail::insert(tx, kSaveReceiptKind, prepared.receipt_key,
                           Saved{.digest = prepared.digest, .receipt = std::nullopt}));
    return std::optional<SaveReceipt>();
  }
  if (stored->digest != prepared.digest)
    return std::unexpected(save_refused("this save request names another edit"));
  // The save came first, so its receipt is returned and nothing is undone. Cancelling a second
  // time finds the empty receipt and returns that.
  return stored->receipt;
}

}  // namespace vok_orchestrate::automation
