// The activation records' codecs and store reads (see activation.hpp, records.hpp).
#include "vok_orchestrate/automation/activation.hpp"

#include "digest.hpp"
#include "stored.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Maps activation records to and from JSON, reads and writes them in the caller's transaction, and
// fingerprints an activation. The codecs below take their layout from the tables here and in
// records.hpp. The digest writes the webhook through one of those codecs, so a change to that
// table alters digests as well as JSON.
constexpr auto kAutoActivationPhase = json::vocabulary<ActivationPhase>({
    {"prepared", ActivationPhase::prepared},
    {"active", ActivationPhase::active},
    {"revoked", ActivationPhase::revoked},
});

constexpr auto kAutoPreparedActivation = json::record<PreparedActivation>(
    "struct PreparedActivation", json::field("value", &PreparedActivation::value),
    json::field("observed", &PreparedActivation::observed));

}  // namespace

VOK_JSON_CODEC_FROM(ActivationPhase, kAutoActivationPhase)
VOK_JSON_CODEC_FROM(WebhookSnapshot, records::kWebhookSnapshot)
VOK_JSON_CODEC_FROM(Activation, records::kActivation)
VOK_JSON_CODEC_FROM(PreparedActivation, kAutoPreparedActivation)

Result<std::string> Activation::computed_digest(std::string_view revision_digest) const {
  // The parts are streamed in a fixed order, since the same parts in another order would hash
  // differently. Without a webhook the hashed text has the shape
  // ["revision",selections,agents,descriptors,null].
  return detail::digest("v2:", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(revision_digest));
    VOK_TRY(json::write(w, selections));
    VOK_TRY(json::write(w, agents));
    VOK_TRY(json::write(w, descriptors));
    // The null keeps the array at five elements whether or not a webhook exists.
    if (webhook)
      VOK_TRY(json::write(w, *webhook));
    else
      VOK_TRY(w.null());
    return w.end_array();
  });
}

Result<std::optional<PreparedActivation>> read_activation(vok_store::records::RecordTransaction& tx,
                                                          std::string_view id) {
  return detail::get<PreparedActivation>(tx, kActivationKind, id);
}

Status put_activation(vok_store::records::RecordTransaction& tx,
                      const PreparedActivation& activation) {
  // The key comes from the nested value, so read_activation needs that same id.
  return detail::put(tx, kActivationKind, activation.value.id, activation);
}

}  // namespace vok_orchestrate::automation
