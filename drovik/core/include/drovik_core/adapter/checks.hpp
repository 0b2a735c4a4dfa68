// The engine's entry checks of the requests a platform would otherwise send on as they came:
// an application launch, a window's new position or size, a scroll's number of steps. Every
// check here is a pure function of the request (and the clock, for the launch budget); the
// composed operations of ops.hpp ask them before the platform is, so no platform can skip
// them, and a platform that repeats a request step by step words its partial outcome with
// `partial_scroll_error`.
//
// Every refusal is made before anything reaches the desktop: its delivery is "not_delivered"
// for a launch and "unknown" otherwise, and nothing here is retryable.
//
//   launch_identifier   INVALID_ARGS "Invalid app identifier: use a bare app name or bundle
//                       identifier" (details {"app_name"}, hint "Use an app name like
//                       'Safari' or bundle ID like 'com.apple.Safari'."): empty, "..", "/",
//                       a character below U+0020 or from U+007F to U+009F, and in bundle-id
//                       form anything but ASCII letters, digits, "-", "." and "_"
//   launch_limits       INVALID_ARGS "Launch argument or environment entry count exceeds the
//                       supported limit" above 256 arguments or 256 environment entries;
//                       "Launch options are too large" when the byte sum overflows; "Launch
//                       argument and environment data exceeds one MiB" above 1,048,576 bytes
//   launch_budget       the deadline capped to the options' timeout_ms (0 keeps it); the
//                       deadline's TIMEOUT (details {"app_name"}) when no time is left;
//                       INVALID_ARGS "Launch deadline is out of range" when its end instant
//                       cannot be represented
//   window_op           INVALID_ARGS "Window coordinates must be finite and within
//                       -1000000..=1000000"; "Window width and height must be finite,
//                       positive, and at most 1000000"
//   scroll_amount       INVALID_ARGS "Scroll amount must be between 1 and 1000" (a whole
//                       number of steps)
#pragma once

#include <cstdint>
#include <string_view>

#include "drovik_core/actions/operation_report.hpp"
#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core::checks {

inline constexpr std::size_t kMaxLaunchEntries = 256;
inline constexpr std::uint64_t kMaxLaunchBytes = 1'048'576;
inline constexpr double kMaxWindowCoordinate = 1'000'000;
inline constexpr std::uint32_t kMaxScrollSteps = 1000;

// Bundle-identifier form: a ".", no space, and not ending in ".app" (case-sensitive).
// Everything else is a bare application name.
bool looks_like_bundle_id(std::string_view identifier);

Result<void> launch_identifier(std::string_view identifier);
Result<void> launch_limits(const LaunchOptions& options);
Result<Deadline> launch_budget(std::string_view identifier, const LaunchOptions& options,
                               const Deadline& deadline);
// The three launch checks in their order, then the budget the platform launches under.
Result<Deadline> launch_request(std::string_view identifier, const LaunchOptions& options,
                                const Deadline& deadline);

Result<void> window_op(const WindowOp& op);

// The whole number of steps a scroll amount asks for.
Result<std::uint32_t> scroll_amount(double amount);

// "{action} stopped after {completed} of {requested} requested scroll steps": ACTION_FAILED,
// or the source's code; details "action_may_have_completed": true, "completed_steps",
// "requested_steps", and with a source also "source_code" and "source_message" (the source's
// hint and details are dropped); hint "Inspect the current scroll position before deciding
// whether to retry."; delivery "delivered_unverified"; retry "unknown".
AdapterError partial_scroll_error(std::string_view action, std::uint32_t completed,
                                  std::uint32_t requested, const AdapterError* source);

}  // namespace drovik_core::checks
