// Actionability records and their JSON forms.
#include "drovik_core/actionability/report.hpp"

#include "util/json_value.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

namespace {

constexpr auto kStatus = json::vocabulary<ActionabilityStatus>({
    {"pass", ActionabilityStatus::pass},
    {"fail", ActionabilityStatus::fail},
    {"unknown", ActionabilityStatus::unknown},
});

using U8 = detail::U8Codec;

}  // namespace

json::Status json_write(json::Writer& w, const ActionabilityStatus& v) {
  return kStatus.write(w, v);
}
json::Status json_read(const json::In& in, ActionabilityStatus& v) {
  return kStatus.read(in, v);
}

namespace {

constexpr auto kStability = json::record<StabilityEvidence>(
    "struct StabilityEvidence", json::field("samples", &StabilityEvidence::samples),
    json::field("span_ms", &StabilityEvidence::span_ms));
constexpr auto kHitTest = json::record<HitTestEvidence>(
    "struct HitTestEvidence",
    json::field("attempted", &HitTestEvidence::attempted).with_codec<U8>(),
    json::field("unknown", &HitTestEvidence::unknown).with_codec<U8>(),
    json::field("occluded", &HitTestEvidence::occluded).with_codec<U8>());
constexpr auto kOccluder =
    json::record<Occluder>("struct Occluder", json::field("role", &Occluder::role).optional(),
                           json::field("name", &Occluder::name).optional(),
                           json::field("bounds", &Occluder::bounds).optional());

}  // namespace

json::Status json_write(json::Writer& w, const StabilityEvidence& v) {
  return kStability.write(w, v);
}
json::Status json_read(const json::In& in, StabilityEvidence& v) {
  return kStability.read(in, v);
}
json::Status json_write(json::Writer& w, const HitTestEvidence& v) {
  return kHitTest.write(w, v);
}
json::Status json_read(const json::In& in, HitTestEvidence& v) {
  return kHitTest.read(in, v);
}
json::Status json_write(json::Writer& w, const Occluder& v) {
  return kOccluder.write(w, v);
}
json::Status json_read(const json::In& in, Occluder& v) {
  return kOccluder.read(in, v);
}

namespace {

constexpr auto kCheck = json::record<ActionabilityCheck>(
    "struct ActionabilityCheck", json::field("check", &ActionabilityCheck::check),
    json::field("status", &ActionabilityCheck::status),
    json::field("reason", &ActionabilityCheck::reason).optional(),
    json::field("occluder", &ActionabilityCheck::occluder).optional(),
    json::field("hit_test", &ActionabilityCheck::hit_test).optional(),
    json::field("stability", &ActionabilityCheck::stability).optional());
constexpr auto kReport = json::record<ActionabilityReport>(
    "struct ActionabilityReport", json::field("actionable", &ActionabilityReport::actionable),
    json::field("checks", &ActionabilityReport::checks),
    json::field("verified_point", &ActionabilityReport::verified_point).optional());

}  // namespace

VOK_JSON_CODEC_FROM(ActionabilityCheck, kCheck)
VOK_JSON_CODEC_FROM(ActionabilityReport, kReport)

json::Value to_json(const ActionabilityReport& report) {
  return detail::to_json_value(report);
}
json::Value to_json(const ActionabilityCheck& check) {
  return detail::to_json_value(check);
}

bool ActionabilityCheck::blocks() const {
  if (status == ActionabilityStatus::fail) return true;
  if (status != ActionabilityStatus::unknown) return false;
  if (check == "receives_events") return hit_test && hit_test->occluded > 0;
  return true;
}

std::string ActionabilityReport::failure_reasons() const {
  std::string out;
  for (const auto& c : checks) {
    if (!c.blocks()) continue;
    if (!out.empty()) out += ", ";
    out += c.check + " (" + c.reason.value_or("failed") + ")";
  }
  return out;
}

bool ActionabilityReport::only_blocking_check_is_stability() const {
  std::size_t blocking = 0;
  bool stable = false;
  for (const auto& c : checks)
    if (c.blocks()) {
      ++blocking;
      stable = c.check == "stable";
    }
  return blocking == 1 && stable;
}

namespace check_result {

ActionabilityCheck occluded(std::optional<std::string> role, std::optional<std::string> name,
                            std::optional<Rect> bounds) {
  ActionabilityCheck c;
  c.check = "receives_events";
  c.status = ActionabilityStatus::fail;
  c.reason = role ? "occluded by " + *role : std::string("occluded by another element");
  c.occluder = Occluder{std::move(role), std::move(name), bounds};
  return c;
}

}  // namespace check_result

}  // namespace drovik_core
