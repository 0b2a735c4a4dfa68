// One accessibility call's answer classified for a mutation (signal.hpp).
#include "atspi/signal.hpp"

#include <string>

#include "drovik_macos/atspi/ipc.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::atspi {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;

namespace {

std::string status_text(CallStatus s) {
  return std::string(call_status_name(s));
}

AdapterError uncertain(ErrorCode code, std::string_view op, std::string_view api,
                       std::string_view what, CallStatus status) {
  return AdapterError(code, std::string(op) + " returned " + std::string(what) +
                                "; mutation outcome is uncertain")
      .with_suggestion(
          "Inspect the target state with a fresh snapshot before deciding whether to retry.")
      .with_platform_detail(std::string(api) + "(" + std::string(op) + ") returned " +
                            status_text(status))
      .with_details(json::Value{{"atspi_status", status_text(status)}, {"operation", op}})
      .with_delivery(DeliveryDisposition::delivery_uncertain);
}

}  // namespace

drovik_core::Result<Signal> signal_or_error(std::string_view op, std::string_view api,
                                            const Read<bool>& r, const drovik_core::Deadline&) {
  switch (r.status) {
    case CallStatus::ok:
      return r.value ? Signal::applied : Signal::uninformative;
    case CallStatus::unsupported:
      return Signal::unsupported;
    case CallStatus::no_value:
      return Signal::uninformative;
    case CallStatus::disabled:
      return std::unexpected(drovik_core::errors::permission_denied().with_platform_detail(
          std::string(api) + "(" + std::string(op) +
          ") failed: the accessibility bus refused "
          "the call"));
    case CallStatus::invalid_element:
      return std::unexpected(
          AdapterError(ErrorCode::stale_ref,
                       std::string(op) + " targeted an invalid accessibility element")
              .with_suggestion("Refresh the snapshot and retry with the new element reference.")
              .with_details(json::Value{{"atspi_status", "invalid_element"}, {"operation", op}})
              .with_delivery(DeliveryDisposition::not_delivered));
    case CallStatus::invalid_argument:
      return std::unexpected(
          AdapterError(ErrorCode::invalid_args,
                       std::string(op) + " rejected an invalid accessibility argument")
              .with_platform_detail(std::string(api) + "(" + std::string(op) +
                                    ") returned invalid_argument")
              .with_details(json::Value{{"atspi_status", "invalid_argument"}, {"operation", op}})
              .with_delivery(DeliveryDisposition::not_delivered));
    case CallStatus::cannot_complete:
      // No time was left for the call: it was never made.
      if (r.deadline_exhausted)
        return std::unexpected(
            deadline_exhausted_before_ipc().with_delivery(DeliveryDisposition::not_delivered));
      return std::unexpected(
          uncertain(ErrorCode::app_unresponsive, op, api, "no answer in time", r.status));
    case CallStatus::over_bound:
    case CallStatus::failure:
      break;
  }
  return std::unexpected(uncertain(ErrorCode::action_failed, op, api, "a failure", r.status));
}

drovik_core::AdapterError no_verifiable_effect(std::string_view op, CallStatus status) {
  return AdapterError(ErrorCode::action_failed,
                      std::string(op) +
                          " did not establish a verifiable effect; mutation outcome is uncertain")
      .with_suggestion(
          "Inspect the target state with a fresh snapshot before deciding whether to retry.")
      .with_details(json::Value{{"atspi_status", status_text(status)}, {"operation", op}})
      .with_delivery(DeliveryDisposition::delivery_uncertain);
}

}  // namespace drovik_macos::atspi
