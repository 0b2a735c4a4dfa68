// AdapterError's builders with their fixed texts, the two dispositions and AppError's
// display.
#include "drovik_core/response/adapter_error.hpp"

#include <fmt/format.h>

#include <array>

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

namespace {

constexpr std::array<std::string_view, 16> kCodeNames = {"PERM_DENIED",
                                                         "ELEMENT_NOT_FOUND",
                                                         "APP_NOT_FOUND",
                                                         "ACTION_FAILED",
                                                         "ACTION_NOT_SUPPORTED",
                                                         "STALE_REF",
                                                         "AMBIGUOUS_TARGET",
                                                         "WINDOW_NOT_FOUND",
                                                         "PLATFORM_NOT_SUPPORTED",
                                                         "TIMEOUT",
                                                         "INVALID_ARGS",
                                                         "NOTIFICATION_NOT_FOUND",
                                                         "SNAPSHOT_NOT_FOUND",
                                                         "POLICY_DENIED",
                                                         "APP_UNRESPONSIVE",
                                                         "INTERNAL"};

constexpr auto kRetryWords = json::vocabulary<RetryDisposition>({
    {"unknown", RetryDisposition::unknown},
    {"safe", RetryDisposition::safe},
    {"unsafe", RetryDisposition::unsafe},
});

constexpr auto kDeliveryWords = json::vocabulary<DeliveryDisposition>({
    {"unknown", DeliveryDisposition::unknown},
    {"not_delivered", DeliveryDisposition::not_delivered},
    {"delivery_uncertain", DeliveryDisposition::delivery_uncertain},
    {"delivered_unverified", DeliveryDisposition::delivered_unverified},
    {"delivered_verified", DeliveryDisposition::delivered_verified},
});

}  // namespace

std::string_view code_name(ErrorCode code) {
  return kCodeNames[static_cast<std::size_t>(code)];
}

std::string_view retry_text(RetryDisposition retry) {
  return kRetryWords.text(retry);
}
std::string_view delivery_text(DeliveryDisposition delivery) {
  return kDeliveryWords.text(delivery);
}

std::string_view delivery_display_name(DeliveryDisposition delivery) {
  switch (delivery) {
    case DeliveryDisposition::unknown:
      return "Unknown";
    case DeliveryDisposition::not_delivered:
      return "NotDelivered";
    case DeliveryDisposition::delivery_uncertain:
      return "DeliveryUncertain";
    case DeliveryDisposition::delivered_unverified:
      return "DeliveredUnverified";
    case DeliveryDisposition::delivered_verified:
      return "DeliveredVerified";
  }
  return "Unknown";
}

RetryDisposition implied_retry(DeliveryDisposition delivery) {
  switch (delivery) {
    case DeliveryDisposition::unknown:
      return RetryDisposition::unknown;
    case DeliveryDisposition::not_delivered:
      return RetryDisposition::safe;
    default:
      return RetryDisposition::unsafe;
  }
}

json::Status json_write(json::Writer& w, const RetryDisposition& v) {
  return kRetryWords.write(w, v);
}
json::Status json_read(const json::In& in, RetryDisposition& out) {
  return kRetryWords.read(in, out);
}
json::Status json_write(json::Writer& w, const DeliveryDisposition& v) {
  return kDeliveryWords.write(w, v);
}
json::Status json_read(const json::In& in, DeliveryDisposition& out) {
  return kDeliveryWords.read(in, out);
}

AdapterError::AdapterError(ErrorCode code, std::string message)
    : code_(code), message_(std::move(message)) {}
AdapterError::AdapterError(const AdapterError& other) = default;
AdapterError::AdapterError(AdapterError&& other) noexcept = default;
AdapterError& AdapterError::operator=(const AdapterError& other) = default;
AdapterError& AdapterError::operator=(AdapterError&& other) noexcept = default;
AdapterError::~AdapterError() = default;

bool operator==(const AdapterError& a, const AdapterError& b) {
  return a.code_ == b.code_ && a.message_ == b.message_ && a.suggestion_ == b.suggestion_ &&
         a.platform_detail_ == b.platform_detail_ && a.details_ == b.details_ &&
         a.retry_ == b.retry_ && a.delivery_ == b.delivery_;
}

const json::Value* AdapterError::details() const {
  return details_ ? &**details_ : nullptr;
}

AdapterError AdapterError::with_suggestion(std::string text) && {
  suggestion_ = std::move(text);
  return std::move(*this);
}

AdapterError AdapterError::with_platform_detail(std::string text) && {
  platform_detail_ = std::move(text);
  return std::move(*this);
}

AdapterError AdapterError::with_details(json::Value details) && {
  if (details.is_object()) {
    const auto it = details.find("retryable");
    if (it != details.end() && it->is_boolean())
      retry_ = it->get<bool>() ? RetryDisposition::safe : RetryDisposition::unsafe;
  }
  details_ = json::BoxedValue(std::move(details));
  return std::move(*this);
}

AdapterError AdapterError::with_retry(RetryDisposition retry) && {
  retry_ = retry;
  return std::move(*this);
}

AdapterError AdapterError::with_delivery(DeliveryDisposition delivery) && {
  delivery_ = delivery;
  return std::move(*this);
}

void AdapterError::set_details_keeping_retry(json::Value details) {
  details_ = json::BoxedValue(std::move(details));
}

void AdapterError::raise_delivery_to_not_delivered() {
  if (delivery_ == DeliveryDisposition::unknown) delivery_ = DeliveryDisposition::not_delivered;
}

bool errors::is_not_supported(const AdapterError& error, std::string_view capability) {
  return error.code() == ErrorCode::platform_not_supported &&
         error.message() == fmt::format("{} is not supported on this platform", capability);
}

namespace {

AdapterError not_delivered(ErrorCode code, std::string message, std::string suggestion) {
  return AdapterError(code, std::move(message))
      .with_suggestion(std::move(suggestion))
      .with_delivery(DeliveryDisposition::not_delivered);
}

}  // namespace

AdapterError errors::element_not_found(std::string_view target) {
  return not_delivered(ErrorCode::element_not_found,
                       fmt::format("Element {} could not be resolved", target),
                       "Re-run a snapshot to obtain fresh refs, then retry with the new ref");
}

AdapterError errors::permission_denied() {
  return not_delivered(ErrorCode::perm_denied, "Accessibility permission not granted",
                       "Run drovik permissions to see which permission is denied and how to "
                       "grant it. On macOS, drovik permissions --guide opens System Settings "
                       "with a guide");
}

AdapterError errors::not_supported(std::string_view capability) {
  return not_delivered(ErrorCode::platform_not_supported,
                       fmt::format("{} is not supported on this platform", capability),
                       "Use a platform/build that advertises this capability or choose a "
                       "supported command");
}

AdapterError errors::app_unresponsive(std::string_view application) {
  return not_delivered(ErrorCode::app_unresponsive,
                       fmt::format("Application '{}' is not responding", application),
                       "Wait for the app to recover or force-quit it before retrying automation");
}

AdapterError errors::notification_not_found(std::uint64_t index) {
  return not_delivered(ErrorCode::notification_not_found,
                       fmt::format("Notification at index {} not found", index),
                       "Notification may have been dismissed or expired. Re-run a notification "
                       "list to see current notifications (CLI: list-notifications; FFI: "
                       "rv_list_notifications)");
}

AdapterError errors::stale_ref_because(std::string reason) {
  return not_delivered(ErrorCode::stale_ref, std::move(reason),
                       "Run 'snapshot' to refresh, then retry with the updated ref.");
}

AdapterError errors::ambiguous_target(std::string message) {
  return not_delivered(ErrorCode::ambiguous_target, std::move(message),
                       "Re-run a snapshot to refresh refs, then retry with a more specific ref");
}

AdapterError errors::timeout(std::string message) {
  return AdapterError(ErrorCode::timeout, std::move(message))
      .with_suggestion("The target application may be busy or unresponsive");
}

AdapterError errors::policy_denied_for_policy(std::string message, bool allow_focus_change,
                                              bool allow_cursor_move) {
  std::string hint;
  if (allow_cursor_move) {
    hint = "Use an explicit mouse/focus command if physical interaction is intended";
  } else if (allow_focus_change) {
    hint =
        "Enable cursor movement in the interaction policy to permit cursor-driven actions (CLI: "
        "--headed; FFI: set allow_cursor_move in the policy), or use an explicit mouse command "
        "if physical input is intended";
  } else {
    hint =
        "Headless mode allows only accessibility-backed actions; enable physical interaction in "
        "the policy (CLI: --headed) only if cursor/focus movement is intended, otherwise "
        "refresh the snapshot or target an element with the needed semantic action";
  }
  return not_delivered(ErrorCode::policy_denied, std::move(message), std::move(hint));
}

json::Value pid_list_json(const std::vector<ProcessId>& pids) {
  json::Value list = json::Value::array();
  for (const ProcessId pid : pids) list.push_back(pid);
  return list;
}

namespace {

std::string process_target_hint(const std::vector<ProcessId>& pids) {
  std::string ids = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i) ids += ", ";
    ids += std::to_string(pids[i]);
  }
  ids += "]";
  return fmt::format(
      "{} running instances match (pids {}); this command selects a process by name and has no "
      "pid or instance flag to disambiguate",
      pids.size(), ids);
}

}  // namespace

AdapterError errors::ambiguous_process_target(std::string message,
                                              const std::vector<ProcessId>& pids) {
  return not_delivered(ErrorCode::ambiguous_target, std::move(message), process_target_hint(pids))
      .with_details(json::Value{{"candidate_pids", pid_list_json(pids)}});
}

AdapterError errors::ambiguous_process_target_with_details(std::string message,
                                                           const std::vector<ProcessId>& pids,
                                                           json::Value details) {
  return not_delivered(ErrorCode::ambiguous_target, std::move(message), process_target_hint(pids))
      .with_details(std::move(details));
}

std::string AppError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AdapterError>) {
          return e.message();
        } else if constexpr (std::is_same_v<E, vok_os::IoError>) {
          return "IO error: " + e.message();
        } else if constexpr (std::is_same_v<E, Json>) {
          return "JSON error: " + e.text;
        } else {
          return e.text;
        }
      },
      v_);
}

AdapterError into_adapter_error(AppError error) {
  if (const AdapterError* e = error.adapter()) return *e;
  return AdapterError(ErrorCode::internal, error.display());
}

}  // namespace drovik_core
