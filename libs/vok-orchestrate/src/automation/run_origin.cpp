// Run origins: their field tables and the identities derived from them (see run_origin.hpp).
#include "vok_orchestrate/automation/run_origin.hpp"

#include "digest.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/closed.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/text.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Describes what started a run and derives two digests from it. Both hash a JSON array that
// contains the origin as its codec writes it, so the table below decides the identities as well as
// the stored form: renaming a kind or a field would give the same origin another run id. The run
// id names the start itself, while the input digest also covers what it was started with.
constexpr auto kAutoOrigin = json::tagged<
    std::variant<origin::Manual, origin::Schedule, origin::ScheduleManual, origin::Webhook>>(
    "internally tagged enum RunOrigin", "kind",
    json::variant<origin::Manual>(
        "manual", json::record<origin::Manual>("struct variant RunOrigin::Manual", detail::kClosed,
                                               json::field("request", &origin::Manual::request))),
    json::variant<origin::Schedule>(
        "schedule",
        json::record<origin::Schedule>("struct variant RunOrigin::Schedule", detail::kClosed,
                                       json::field("schedule", &origin::Schedule::schedule),
                                       json::field("slot_ms", &origin::Schedule::slot_ms))),
    json::variant<origin::ScheduleManual>(
        "schedule_manual", json::record<origin::ScheduleManual>(
                               "struct variant RunOrigin::ScheduleManual", detail::kClosed,
                               json::field("schedule", &origin::ScheduleManual::schedule),
                               json::field("request", &origin::ScheduleManual::request))),
    json::variant<origin::Webhook>(
        "webhook",
        json::record<origin::Webhook>("struct variant RunOrigin::Webhook", detail::kClosed,
                                      json::field("endpoint", &origin::Webhook::endpoint),
                                      json::field("source", &origin::Webhook::source),
                                      json::field("account", &origin::Webhook::account),
                                      json::field("event", &origin::Webhook::event))));

// Whether every identifying text of the origin is a bounded text.
bool bounded_identity(const RunOrigin& origin) {
  const auto ok = [](const std::string& t) { return bounded(t, kMaxTriggerText); };
  // Each branch returns a bool, and std::visit needs one return type for every alternative, so a
  // new kind of origin without a branch here does not compile.
  return std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, origin::Manual>) return ok(o.request);
        // The slot is a number and has no length to check.
        if constexpr (std::is_same_v<O, origin::Schedule>) return ok(o.schedule);
        if constexpr (std::is_same_v<O, origin::ScheduleManual>)
          return ok(o.schedule) && ok(o.request);
        if constexpr (std::is_same_v<O, origin::Webhook>)
          return ok(o.endpoint) && ok(o.source) && ok(o.account) && ok(o.event);
      },
      origin);
}

}  // namespace

VOK_JSON_CODEC_FROM(RunOrigin, kAutoOrigin)

Status RunOrigin::validate() const {
  // One overlong or otherwise unbounded text is enough to refuse the whole origin.
  if (bounded_identity(*this)) return {};
  return std::unexpected(OrchError::not_allowed(std::string(kUnboundedTrigger)));
}

Result<std::string> RunOrigin::input_digest(std::string_view automation, std::uint64_t revision,
                                            const Inputs& inputs) const {
  // The revision counts only for the origins a person started against a revision they saw.
  const bool counts = std::holds_alternative<origin::Manual>(*this) ||
                      std::holds_alternative<origin::ScheduleManual>(*this);
  // A null holds the revision's place when it does not count, so the array has four elements
  // either way. The same webhook event with equal inputs gives one digest under revisions 3 and 4;
  // a manual request gives two.
  return detail::digest("v1:", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(automation));
    VOK_TRY(counts ? w.u64(revision) : w.null());
    VOK_TRY(json::write(w, *this));
    VOK_TRY(json::write(w, inputs));
    return w.end_array();
  });
}

Result<std::string> RunOrigin::run_id(std::string_view project, std::string_view automation) const {
  // Revision and inputs are left out on purpose of identity: repeating a request for the same
  // project and automation gives the same id even with other inputs, and only input_digest tells
  // the two apart. The project is part of the array, so equal origins in two projects get
  // different ids.
  return detail::digest("ar-", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(project));
    VOK_TRY(w.string(automation));
    VOK_TRY(json::write(w, *this));
    return w.end_array();
  });
}

}  // namespace vok_orchestrate::automation
