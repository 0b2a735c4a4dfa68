#include "drovik_macos/atspi/ipc.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace drovik_macos::atspi {
namespace {

using drovik_core::AdapterError;
using drovik_core::ErrorCode;

constexpr std::array<std::pair<std::string_view, CallStatus>, 15> kNames = {{
    {"org.freedesktop.DBus.Error.UnknownMethod", CallStatus::unsupported},
    {"org.freedesktop.DBus.Error.UnknownInterface", CallStatus::unsupported},
    {"org.freedesktop.DBus.Error.UnknownProperty", CallStatus::unsupported},
    {"org.freedesktop.DBus.Error.NotSupported", CallStatus::unsupported},
    {"org.freedesktop.DBus.Error.PropertyReadOnly", CallStatus::unsupported},
    {"org.freedesktop.DBus.Error.Timeout", CallStatus::cannot_complete},
    {"org.freedesktop.DBus.Error.TimedOut", CallStatus::cannot_complete},
    {"org.freedesktop.DBus.Error.NoReply", CallStatus::cannot_complete},
    {"org.freedesktop.DBus.Error.UnknownObject", CallStatus::invalid_element},
    {"org.freedesktop.DBus.Error.ServiceUnknown", CallStatus::invalid_element},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", CallStatus::invalid_element},
    {"org.freedesktop.DBus.Error.AccessDenied", CallStatus::disabled},
    {"org.freedesktop.DBus.Error.AuthFailed", CallStatus::disabled},
    {"org.freedesktop.DBus.Error.Disconnected", CallStatus::disabled},
    {"org.freedesktop.DBus.Error.InvalidArgs", CallStatus::invalid_argument},
}};

drovik_core::Result<int> to_ms(const drovik_core::Deadline& deadline,
                               std::chrono::nanoseconds (*slice)(std::chrono::nanoseconds)) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.remaining());
  const auto s = slice(left);
  if (s <= std::chrono::nanoseconds::zero())
    return std::unexpected(deadline_exhausted_before_ipc());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 1, 86'400'000));
}

}  // namespace

std::string_view call_status_name(CallStatus status) {
  switch (status) {
    case CallStatus::ok:
      return "ok";
    case CallStatus::no_value:
      return "no_value";
    case CallStatus::unsupported:
      return "unsupported";
    case CallStatus::cannot_complete:
      return "cannot_complete";
    case CallStatus::invalid_element:
      return "invalid_element";
    case CallStatus::disabled:
      return "disabled";
    case CallStatus::invalid_argument:
      return "invalid_argument";
    case CallStatus::over_bound:
      return "over_bound";
    case CallStatus::failure:
      return "failure";
  }
  return "failure";
}

CallStatus classify_error_name(std::string_view name) {
  for (const auto& [n, s] : kNames)
    if (n == name) return s;
  return CallStatus::failure;
}

std::chrono::nanoseconds read_slice(std::chrono::nanoseconds left) {
  if (left <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(left, kReadSliceCap);
}

std::chrono::nanoseconds mutation_slice(std::chrono::nanoseconds left) {
  if (left <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(
      left, std::max<std::chrono::nanoseconds>(left / 2, kReadSliceCap));
}

AdapterError deadline_exhausted_before_ipc() {
  return AdapterError(ErrorCode::timeout, "Accessibility deadline exhausted before IPC")
      .with_suggestion("The target application may be busy or unresponsive");
}

drovik_core::Result<int> read_timeout_ms(const drovik_core::Deadline& deadline) {
  return to_ms(deadline, &read_slice);
}

drovik_core::Result<int> mutation_timeout_ms(const drovik_core::Deadline& deadline) {
  return to_ms(deadline, &mutation_slice);
}

drovik_core::Result<int> start_timeout_ms(const drovik_core::Deadline& deadline) {
  return to_ms(deadline, [](std::chrono::nanoseconds left) {
    return std::max(left, std::chrono::nanoseconds::zero());
  });
}

}  // namespace drovik_macos::atspi
