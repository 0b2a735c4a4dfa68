// The one failure value of the desktop-automation engine and of the platform layers written
// against it. An AdapterError is read by a person and by a model driving the engine: a machine
// code, the message that is its whole display text, an optional recovery hint, an optional
// platform detail, optional JSON details (by convention an object whose keys keep their
// order) and two dispositions: whether the failed operation reached the target application,
// and whether repeating it is safe.
//
// Builders only shape the value: they never fail and never ask the operating system. They take
// the value and give it back, so an error held in a variable is reshaped in place as
// `e = std::move(e).with_delivery(...)`. The one rule they share is that of `with_details`: a
// boolean "retryable" in an object sets the retry disposition ("safe" for true, "unsafe" for
// false), and later details without that key keep what an earlier call set.
//
// AppError is the wider error of the storage, session and trace layers: an adapter error, an
// input/output error, a JSON error or a plain message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"

namespace drovik_core {

namespace json = vok_core::json;

// The sixteen codes in their declaration order; only their names are ever written.
enum class ErrorCode : std::uint8_t {
  perm_denied,
  element_not_found,
  app_not_found,
  action_failed,
  action_not_supported,
  stale_ref,
  ambiguous_target,
  window_not_found,
  platform_not_supported,
  timeout,
  invalid_args,
  notification_not_found,
  snapshot_not_found,
  policy_denied,
  app_unresponsive,
  internal,
};

// "PERM_DENIED" ... "INTERNAL".
std::string_view code_name(ErrorCode code);

enum class RetryDisposition : std::uint8_t { unknown, safe, unsafe };
enum class DeliveryDisposition : std::uint8_t {
  unknown,
  not_delivered,
  delivery_uncertain,
  delivered_unverified,
  delivered_verified,
};

// "unknown", "safe", "unsafe".
std::string_view retry_text(RetryDisposition retry);
// "unknown", "not_delivered", ... "delivered_verified".
std::string_view delivery_text(DeliveryDisposition delivery);
// The display names used inside error texts: "Unknown", "NotDelivered", ...
std::string_view delivery_display_name(DeliveryDisposition delivery);
// The retry disposition a stated delivery implies: unknown for unknown, safe for
// not_delivered, unsafe for the three others.
RetryDisposition implied_retry(DeliveryDisposition delivery);

VOK_JSON_CODEC(RetryDisposition);
VOK_JSON_CODEC(DeliveryDisposition);

// The process ids of the process-target builders (an unsigned 32-bit operating-system id).
using ProcessId = std::uint32_t;

class AdapterError {
 public:
  // Every optional field absent, both dispositions "unknown".
  AdapterError(ErrorCode code, std::string message);
  // Defined with the JSON value's complete type, so that headers naming only the value can
  // copy and move errors.
  AdapterError(const AdapterError& other);
  AdapterError(AdapterError&& other) noexcept;
  AdapterError& operator=(const AdapterError& other);
  AdapterError& operator=(AdapterError&& other) noexcept;
  ~AdapterError();

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& suggestion() const { return suggestion_; }
  const std::optional<std::string>& platform_detail() const { return platform_detail_; }
  // The details, or null when absent.
  const json::Value* details() const;
  RetryDisposition retry() const { return retry_; }
  DeliveryDisposition delivery() const { return delivery_; }

  // ---- builders (by value) ----
  AdapterError with_suggestion(std::string text) &&;
  AdapterError with_platform_detail(std::string text) &&;
  // The "retryable" rule, then the details replaced.
  AdapterError with_details(json::Value details) &&;
  AdapterError with_retry(RetryDisposition retry) &&;
  AdapterError with_delivery(DeliveryDisposition delivery) &&;

  // ---- in place ----
  // Replaces the details without looking for "retryable".
  void set_details_keeping_retry(json::Value details);
  // "unknown" becomes "not_delivered"; any other value stays.
  void raise_delivery_to_not_delivered();

  friend bool operator==(const AdapterError& a, const AdapterError& b);

 private:
  ErrorCode code_;
  std::string message_;
  std::optional<std::string> suggestion_;
  std::optional<std::string> platform_detail_;
  std::optional<json::BoxedValue> details_;
  RetryDisposition retry_ = RetryDisposition::unknown;
  DeliveryDisposition delivery_ = DeliveryDisposition::unknown;
};

template <class T>
using Result = vok_core::Expected<T, AdapterError>;

// The named errors of the engine, each with its message and recovery hint; each sets delivery
// "not_delivered" except timeout.
namespace errors {

AdapterError element_not_found(std::string_view target);
AdapterError permission_denied();
AdapterError not_supported(std::string_view capability);
// Whether `error` is exactly the not-supported error of `capability`.
bool is_not_supported(const AdapterError& error, std::string_view capability);
AdapterError app_unresponsive(std::string_view application);
AdapterError notification_not_found(std::uint64_t index);
AdapterError stale_ref_because(std::string reason);
AdapterError ambiguous_target(std::string message);
AdapterError timeout(std::string message);
AdapterError policy_denied_for_policy(std::string message, bool allow_focus_change,
                                      bool allow_cursor_move);
AdapterError ambiguous_process_target(std::string message, const std::vector<ProcessId>& pids);
AdapterError ambiguous_process_target_with_details(std::string message,
                                                   const std::vector<ProcessId>& pids,
                                                   json::Value details);

}  // namespace errors

// The engine's wider error. Display: the adapter error's message, "IO error: {error}",
// "JSON error: {error}" or the plain text.
class AppError {
 public:
  struct Json {
    std::string text;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };

  AppError(AdapterError e) : v_(std::move(e)) {}     // NOLINT: an adapter error is one
  AppError(vok_os::IoError e) : v_(std::move(e)) {}  // NOLINT
  static AppError json(std::string text) { return AppError(Json{std::move(text)}); }
  static AppError message(std::string text) { return AppError(Message{std::move(text)}); }

  const AdapterError* adapter() const { return std::get_if<AdapterError>(&v_); }
  const vok_os::IoError* io() const { return std::get_if<vok_os::IoError>(&v_); }
  bool is_json() const { return std::holds_alternative<Json>(v_); }
  bool is_message() const { return std::holds_alternative<Message>(v_); }

  std::string display() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  explicit AppError(Json j) : v_(std::move(j)) {}
  explicit AppError(Message m) : v_(std::move(m)) {}
  std::variant<AdapterError, vok_os::IoError, Json, Message> v_;
};

template <class T>
using AppResult = vok_core::Expected<T, AppError>;

// The adapter error of an application error: an adapter error unchanged; any other error
// INTERNAL with the display text as message, no hint or details, both dispositions
// "unknown".
AdapterError into_adapter_error(AppError error);

// The JSON of a ProcessId list: an array of numbers in list order.
json::Value pid_list_json(const std::vector<ProcessId>& pids);

}  // namespace drovik_core
