// Revisions: their codecs, digest, input check and store reads (see revision.hpp).
#include "vok_orchestrate/automation/revision.hpp"

#include <fmt/format.h>

#include "digest.hpp"
#include "stored.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/closed.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/text.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Gives revisions their identity and guards it on the way out of the store. A revision is filed
// under its automation and number, and its digest is computed from its content; read_revision
// accepts a record only when both the key and the recomputed digest agree with what the record
// says. The digest must therefore be set before insert_revision is called. The input check works
// on a loaded revision, against the inputs its draft declares.
constexpr auto kAutoAdoption = json::record<LegacyAdoption>(
    "struct LegacyAdoption", detail::kClosed, json::field("schedule", &LegacyAdoption::schedule),
    json::field("expected", &LegacyAdoption::expected),
    json::field("config", &LegacyAdoption::config).or_default());

constexpr std::size_t kMaxGivenInputs = 32;
// Counted for each file input separately, not over all inputs together.
constexpr std::size_t kMaxFileRefs = 32;
constexpr std::size_t kMaxTextInput = 64'000;
// Applies to all inputs as written in JSON, so names and escapes count too. Five texts of 60,000
// bytes each pass the single limit but fail this one together.
constexpr std::size_t kMaxInputBytes = 262'144;

OrchError mismatch() {
  return OrchError::not_allowed("the automation revision does not match its identity");
}

}  // namespace

VOK_JSON_CODEC_FROM(LegacyPolicies, records::kLegacyPolicies)
VOK_JSON_CODEC_FROM(LegacyAdoption, kAutoAdoption)
VOK_JSON_CODEC_FROM(Revision, records::kRevision)

Result<std::string> Revision::computed_digest() const {
  // Without legacy policies the revision shares its draft's digest. With them, the pair [draft,
  // policies] is hashed under another prefix, so a change to the policies alone also changes the
  // digest.
  if (!legacy) return draft.digest();
  return detail::digest("v2:", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(json::write(w, draft));
    VOK_TRY(json::write(w, *legacy));
    return w.end_array();
  });
}

std::optional<std::string> Revision::validate_inputs(const Inputs& inputs) const {
  if (inputs.size() > kMaxGivenInputs) return "too many automation inputs";
  for (const Input& declared : draft.inputs) {
    const auto given = inputs.find(declared.name);
    if (given != inputs.end()) {
      const bool text = std::holds_alternative<value::Text>(given->second);
      // Both sides say "is text", so they differ exactly on a type mismatch: a file value for a
      // text port compares false with true and is refused.
      if (text != (declared.port == Port::text))
        return fmt::format("input {} has another type", declared.name);
    } else if (declared.required) {
      return fmt::format("input {} is required", declared.name);
    }
  }
  // The first pass starts from the declarations and can't notice extra names, so this one starts
  // from the given inputs and also applies the size limits.
  for (const auto& [name, value] : inputs) {
    bool known = false;
    for (const Input& declared : draft.inputs) known = known || declared.name == name;
    if (!known) return fmt::format("input {} is not declared", name);
    if (const auto* files = std::get_if<value::Files>(&value)) {
      if (files->ids.size() > kMaxFileRefs) return "file inputs need bounded artifact references";
      for (const std::string& id : files->ids)
        if (!bounded(id, 128)) return "file inputs need bounded artifact references";
    } else if (std::get<value::Text>(value).value.size() > kMaxTextInput) {
      return "a text input is too long";
    }
  }
  json::CountingSink size;
  if (auto written = json::write_to(size, inputs); !written) return written.error().message();
  if (size.count() > kMaxInputBytes) return "the automation inputs are too large";
  return std::nullopt;
}

std::string revision_id(std::string_view automation, std::uint64_t number) {
  // Automation "a-12" with number 3 gives "a-12/3".
  return fmt::format("{}/{}", automation, number);
}

Result<Revision> read_revision(vok_store::records::RecordTransaction& tx,
                               std::string_view automation, std::uint64_t number) {
  auto value = tx.get_record(kRevisionKind, revision_id(automation, number));
  if (!value) return std::unexpected(OrchError(std::move(value).error()));
  if (!*value)
    return std::unexpected(OrchError::not_allowed("the automation revision is unavailable"));
  // A record that does not read as a revision is not the revision its key names either.
  auto stored = json::from_value<Revision>(**value);
  if (!stored || stored->automation != automation || stored->number != number)
    return std::unexpected(mismatch());
  // The digest covers only the draft and the legacy policies, which is why automation and number
  // were compared with the key separately.
  const std::string digest = VOK_TRY(stored->computed_digest());
  if (digest != stored->digest) return std::unexpected(mismatch());
  return std::move(*stored);
}

Status insert_revision(vok_store::records::RecordTransaction& tx, const Revision& revision) {
  return detail::insert(tx, kRevisionKind, revision_id(revision.automation, revision.number),
                        revision);
}

}  // namespace vok_orchestrate::automation
