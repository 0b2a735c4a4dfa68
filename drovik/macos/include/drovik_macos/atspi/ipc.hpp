// Accessibility calls under deadlines. Every call to another application over the
// accessibility bus has its own timeout, cut from the operation's deadline:
//
//   read slice      the time left, at most 250 ms: a read never waits longer than that for
//                   one answer, so a long deadline is spent on further reads and retries
//   mutation slice  half the time left, at least 250 ms, never more than the time left
//
// With no time left no call is made: TIMEOUT "Accessibility deadline exhausted before IPC"
// (hint "The target application may be busy or unresponsive"). The timeout is the bus
// library's own per-call timeout (libatspi has one process-wide timeout only, so the client
// is the project's own).
//
// Every answer is classified into one of the outcomes the readers act on:
//
//   ok               a reply of the expected type
//   no_value         the object has no such value (a null object reference)
//   unsupported      the object does not implement the interface or method
//                    (UnknownMethod, UnknownInterface, UnknownProperty, NotSupported)
//   cannot_complete  no answer within the call's timeout, or no reply (Timeout, NoReply,
//                    TimedOut, a local timeout)
//   invalid_element  the object or its application is gone (UnknownObject, ServiceUnknown,
//                    NameHasNoOwner, or a DEFUNCT state)
//   disabled         the accessibility bus refused or is gone (AccessDenied, AuthFailed, a
//                    closed connection): accessibility is not available
//   invalid_argument the call's arguments were refused (InvalidArgs): nothing was done
//   over_bound       a single text read answered more than kSingleTextBytes (bus.hpp): the
//                    text is dropped, never kept cut short
//   failure          anything else, a reply of another type included
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "drovik_core/wait/deadline.hpp"

namespace drovik_macos::atspi {

enum class CallStatus : std::uint8_t {
  ok,
  no_value,
  unsupported,
  cannot_complete,
  invalid_element,
  disabled,
  invalid_argument,
  over_bound,
  failure,
};

std::string_view call_status_name(CallStatus status);

// The outcome a D-Bus error name stands for.
CallStatus classify_error_name(std::string_view name);

inline constexpr std::chrono::milliseconds kReadSliceCap{250};

std::chrono::nanoseconds read_slice(std::chrono::nanoseconds left);
std::chrono::nanoseconds mutation_slice(std::chrono::nanoseconds left);

// The read slice of the deadline in whole milliseconds for the bus (at least 1 while any
// time is left), or the deadline-exhausted error.
drovik_core::Result<int> read_timeout_ms(const drovik_core::Deadline& deadline);
drovik_core::Result<int> mutation_timeout_ms(const drovik_core::Deadline& deadline);
// All the time left, for a call that may start the service it asks (the session bus starts
// the accessibility bus's launcher on the first call, which on a busy machine takes longer
// than a read slice).
drovik_core::Result<int> start_timeout_ms(const drovik_core::Deadline& deadline);
drovik_core::AdapterError deadline_exhausted_before_ipc();

}  // namespace drovik_macos::atspi
