/*
 * Keeps the tally of failed child reads and tells each recorded failure to the debug log. A read
 * passes its own ChildReadTelemetry to record_child_read, which files the status under a counter
 * or a flag, and read_resilient folds the tallies of its passes together with add. The fields
 * attempts, deadline, count_changed and short_read are left to the reader to set.
 */
#include "child_read.hpp"

#include <string>

#include "vok_os/log.hpp"

namespace drovik_macos::atspi {

void ChildReadTelemetry::add(const ChildReadTelemetry& other) {
  attempts += other.attempts;
  cannot_complete += other.cannot_complete;
  native_failures += other.native_failures;
  // A flag raised in one pass stays raised in the sum: count_changed true in pass one and false in
  // a complete pass two still totals true.
  deadline = deadline || other.deadline;
  invalid_element = invalid_element || other.invalid_element;
  api_disabled = api_disabled || other.api_disabled;
  count_changed = count_changed || other.count_changed;
  short_read = short_read || other.short_read;
}

void record_child_read(ChildReadTelemetry& t, std::string_view phase, CallStatus status,
                       std::optional<std::int32_t> count) {
  switch (status) {
    case CallStatus::cannot_complete:
      t.cannot_complete += 1;
      break;
    case CallStatus::invalid_element:
      t.invalid_element = true;
      break;
    case CallStatus::disabled:
      t.api_disabled = true;
      break;
    case CallStatus::failure:
    case CallStatus::invalid_argument:
    case CallStatus::over_bound:
      t.native_failures += 1;
      break;
    // These raise nothing but still reach the log below; a second count answered with no_value
    // comes this way.
    case CallStatus::ok:
    case CallStatus::no_value:
    case CallStatus::unsupported:
      break;
  }
  constexpr std::string_view kTarget = "drovik_macos::tree::query::child_read_telemetry";
  // The tally is already updated here, so it does not depend on the log level; only the string
  // building is skipped.
  if (!vok_os::log::enabled(kTarget, vok_os::log::Level::debug)) return;
  const std::string ph(phase);
  const std::string outcome(call_status_name(status));
  const std::string cannot = std::to_string(t.cannot_complete);
  const std::string native = std::to_string(t.native_failures);
  const std::string invalid = t.invalid_element ? "true" : "false";
  const std::string disabled = t.api_disabled ? "true" : "false";
  // An unknown count leaves the child_count field out, so a logged 0 is a real count of zero.
  if (count)
    vok_os::log::debug(kTarget, "AX child read failed",
                       {{"attribute", "children"},
                        {"phase", ph},
                        {"status", outcome},
                        {"child_count", std::to_string(*count)},
                        {"cannot_complete_count", cannot},
                        {"native_read_failure_count", native},
                        {"invalid_element", invalid},
                        {"api_disabled", disabled}});
  else
    vok_os::log::debug(kTarget, "AX child read failed",
                       {{"attribute", "children"},
                        {"phase", ph},
                        {"status", outcome},
                        {"cannot_complete_count", cannot},
                        {"native_read_failure_count", native},
                        {"invalid_element", invalid},
                        {"api_disabled", disabled}});
}

}  // namespace drovik_macos::atspi
