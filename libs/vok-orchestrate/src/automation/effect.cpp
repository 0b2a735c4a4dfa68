// The run authority records: field tables, identities, digests and store reads (see effect.hpp).
#include "vok_orchestrate/automation/effect.hpp"

#include <utility>

#include "digest.hpp"
#include "stored.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

constexpr auto kEffectPhase = json::vocabulary<EffectPhase>({
    {"prepared", EffectPhase::prepared},
    {"running", EffectPhase::running},
    {"confirmed", EffectPhase::confirmed},
    {"uncertain", EffectPhase::uncertain},
    {"abandoned", EffectPhase::abandoned},
});

constexpr auto kQuotaReservation = json::record<QuotaReservation>(
    "struct QuotaReservation", json::field("key", &QuotaReservation::key),
    json::field("start", &QuotaReservation::start),
    json::field("window_ms", &QuotaReservation::window_ms));

// The names here are also query keys: run_effects matches stored records on "run", so renaming
// that field has to be done in both places.
constexpr auto kEffect = json::record<Effect>(
    "struct Effect", json::field("run", &Effect::run),
    json::field("invocation", &Effect::invocation), json::field("project", &Effect::project),
    json::field("action", &Effect::action), json::field("digest", &Effect::digest),
    json::field("risk", &Effect::risk), json::field("phase", &Effect::phase),
    json::field("at_ms", &Effect::at_ms), json::field("quotas", &Effect::quotas));

constexpr auto kMetaCalls =
    json::record<MetaCalls>("struct MetaCalls", json::field("calls", &MetaCalls::calls));

}  // namespace

VOK_JSON_CODEC_FROM(EffectPhase, kEffectPhase)
VOK_JSON_CODEC_FROM(QuotaReservation, kQuotaReservation)
VOK_JSON_CODEC_FROM(Effect, kEffect)
VOK_JSON_CODEC_FROM(MetaCalls, kMetaCalls)

namespace authority {

// Derives the record id of an effect from its run and invocation. Run "r1" with invocation "a"
// hashes the text "r1/a", and the same pair gives the same id every time, so a later phase of an
// effect is stored under the id of the earlier one.
std::string identity(std::string_view run, std::string_view invocation) {
  std::string text;
  text.reserve(run.size() + 1 + invocation.size());
  text.append(run).append("/").append(invocation);
  return "ae-" + vok_core::hash::blake3_hex(text);
}

// Hashes the array of action, input and risk in this order. A change to any of the three, or to
// the order, gives another digest, so digests already stored in effects would no longer match.
Result<std::string> digest(std::string_view action, const json::Value& input,
                           vok_core::RiskTier risk) {
  return detail::digest("", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(action));
    VOK_TRY(w.value(input));
    VOK_TRY(json::write(w, risk));
    return w.end_array();
  });
}

Result<std::string> digest(const vok_core::Invocation& invocation) {
  // The input is dereferenced here, so the invocation must carry one.
  return digest(invocation.action, *invocation.input, invocation.risk);
}

std::string action_quota_key(std::string_view action, std::uint64_t window_ms) {
  // A name that is not UTF-8 cannot be granted (the draft's validation refuses it); the
  // replacement keeps the key defined for any text all the same.
  auto key = detail::digest("automation:", [&](json::Writer& w) -> json::Status {
    // The window length is part of the key, so one action limited per 60000 ms and per 3600000 ms
    // gets two separate keys.
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string("v1"));
    VOK_TRY(w.string(action));
    VOK_TRY(w.u64(window_ms));
    return w.end_array();
  });
  if (key) return *key;
  // Reached when the writer refuses the action text. This form hashes the action alone, so the
  // window length plays no part in it.
  return "automation:" + vok_core::hash::blake3_hex(std::string(action));
}

std::uint64_t window_start(std::uint64_t now_ms, std::uint64_t window_ms) {
  // Integer division rounds down to a multiple of the window: now 125000 with window 60000 gives 2
  // * 60000 = 120000. The product never exceeds now_ms, so it cannot overflow. A zero window
  // returns now_ms itself, which also avoids a division by zero.
  return window_ms == 0 ? now_ms : window_ms * (now_ms / window_ms);
}

Result<std::uint64_t> meta_calls(vok_store::records::RecordTransaction& tx, std::string_view run) {
  const auto stored = VOK_TRY(detail::get<MetaCalls>(tx, kMetaCallsKind, run));
  // A run with no stored counter has made zero calls; absence is not an error.
  return stored ? stored->calls : 0;
}

Status put_meta_calls(vok_store::records::RecordTransaction& tx, std::string_view run,
                      std::uint64_t calls) {
  return detail::put(tx, kMetaCallsKind, run, MetaCalls{.calls = calls});
}

Result<std::vector<Effect>> run_effects(vok_store::records::RecordTransaction& tx,
                                        std::string_view run) {
  auto stored = tx.queries().matching(kEffectKind, "run", run);
  if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
  std::vector<Effect> out;
  out.reserve(stored->size());
  for (const json::Value& value : *stored) {
    auto read = json::from_value<Effect>(value);
    // One record that cannot be read fails the whole list, so callers never get a partial set of
    // effects.
    if (!read) return std::unexpected(OrchError(std::move(read).error()));
    out.push_back(std::move(*read));
  }
  return out;
}

Result<std::optional<Effect>> read_effect(vok_store::records::RecordTransaction& tx,
                                          std::string_view id) {
  return detail::get<Effect>(tx, kEffectKind, id);
}

Status put_effect(vok_store::records::RecordTransaction& tx, const Effect& effect) {
  // The id comes from the effect's own fields. To read the record back, pass read_effect the
  // result of identity for the same run and invocation.
  return detail::put(tx, kEffectKind, identity(effect.run, effect.invocation), effect);
}

OrchError deny(std::string message) {
  return OrchError::not_allowed(std::move(message));
}

}  // namespace authority

}  // namespace vok_orchestrate::automation
