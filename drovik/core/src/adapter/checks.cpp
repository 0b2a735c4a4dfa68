// The entry checks of launches, window operations and scrolls. They run before any platform
// work, so a refused request costs no inventory read and touches nothing on the desktop.
#include "drovik_core/adapter/checks.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_core::checks {
namespace {

// The ranges are spelled out so that the answer does not depend on the locale. Bytes of non-ASCII
// characters fail the test, which matters only for identifiers that look like bundle ids.
bool ascii_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

AdapterError bad_identifier(std::string_view identifier) {
  return AdapterError(ErrorCode::invalid_args,
                      "Invalid app identifier: use a bare app name or bundle identifier")
      .with_suggestion("Use an app name like 'Safari' or bundle ID like 'com.apple.Safari'.")
      .with_details(json::Value{{"app_name", std::string(identifier)}})
      .with_delivery(DeliveryDisposition::not_delivered);
}

AdapterError bad_launch(std::string message) {
  return AdapterError(ErrorCode::invalid_args, std::move(message))
      .with_delivery(DeliveryDisposition::not_delivered);
}

// Adds `n` to `total`; false when the sum does not fit.
bool add_bytes(std::uint64_t& total, std::size_t n) {
  // The room left is compared before adding, because an unsigned sum would wrap silently. With
  // three bytes of room and n = 5 the function returns false and leaves the total as it was.
  if (n > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += n;
  return true;
}

bool coordinate_ok(double v) {
  return std::isfinite(v) && v >= -kMaxWindowCoordinate && v <= kMaxWindowCoordinate;
}

bool extent_ok(double v) {
  return std::isfinite(v) && v > 0 && v <= kMaxWindowCoordinate;
}

}  // namespace

// Decides which rule launch_identifier applies. A dot is needed, a space rules it out, and so does
// a trailing ".app": "com.apple.Safari" and "node.js" count as bundle ids, "Safari.app" and
// "Safari" as names. The suffix test is case-sensitive.
bool looks_like_bundle_id(std::string_view identifier) {
  if (identifier.find('.') == std::string_view::npos) return false;
  if (identifier.size() >= 4 && identifier.ends_with(".app")) return false;
  return identifier.find(' ') == std::string_view::npos;
}

Result<void> launch_identifier(std::string_view identifier) {
  // These refusals come before the choice between name and bundle id, so neither form can carry a
  // slash or a parent-directory step.
  if (identifier.empty() || identifier.find("..") != std::string_view::npos ||
      identifier.find('/') != std::string_view::npos)
    return std::unexpected(bad_identifier(identifier));
  if (looks_like_bundle_id(identifier)) {
    for (const char c : identifier)
      if (!ascii_identifier_char(c)) return std::unexpected(bad_identifier(identifier));
    return {};
  }
  // A name is any text but control characters (C0, DEL and C1); ill-formed UTF-8 is no name.
  for (std::size_t i = 0; i < identifier.size();) {
    // The control ranges are tested on decoded code points, not bytes. In UTF-8 the letter "À" is
    // C3 80, so a byte test for 0x80 to 0x9F would refuse an ordinary name.
    const auto d = vok_core::text::decode_at(identifier, i);
    if (!d.valid || d.value < 0x20 || (d.value >= 0x7F && d.value <= 0x9F))
      return std::unexpected(bad_identifier(identifier));
    i += d.length;
  }
  return {};
}

Result<void> launch_limits(const LaunchOptions& options) {
  // Entry counts are checked first, which bounds the two loops below.
  if (options.arguments.size() > kMaxLaunchEntries ||
      options.environment.size() > kMaxLaunchEntries)
    return std::unexpected(
        bad_launch("Launch argument or environment entry count exceeds the supported limit"));
  std::uint64_t total = 0;
  bool fits = true;
  // Once one addition fails, the short circuit skips the later ones and the total no longer means
  // anything. That is why fits is tested before the total is compared with the limit.
  for (const std::string& a : options.arguments) fits = fits && add_bytes(total, a.size());
  for (const auto& [k, v] : options.environment)
    fits = fits && add_bytes(total, k.size()) && add_bytes(total, v.size());
  if (!fits) return std::unexpected(bad_launch("Launch options are too large"));
  if (total > kMaxLaunchBytes)
    return std::unexpected(bad_launch("Launch argument and environment data exceeds one MiB"));
  return {};
}

Result<Deadline> launch_budget(std::string_view identifier, const LaunchOptions& options,
                               const Deadline& deadline) {
  Deadline budget = deadline;
  if (options.timeout_ms > 0) {
    // A budget past the clock's range is no earlier end than the caller's.
    const auto most =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::Duration::max());
    // The comparison is made on the unsigned value before it becomes a duration, since a larger
    // one would not fit the clock. A timeout of 0 sets no limit of its own.
    if (options.timeout_ms < static_cast<std::uint64_t>(most.count()))
      budget = deadline.capped(std::chrono::milliseconds(options.timeout_ms));
  }
  if (budget.is_expired()) {
    AdapterError e = budget.timeout_error();
    e.set_details_keeping_retry(json::Value{{"app_name", std::string(identifier)}});
    return std::unexpected(std::move(e).with_delivery(DeliveryDisposition::not_delivered));
  }
  // A deadline without an absolute end is refused here, so a returned budget has one.
  if (!budget.absolute()) return std::unexpected(bad_launch("Launch deadline is out of range"));
  return budget;
}

// The first failing check decides the error. Callers must go on with the returned deadline,
// because it may end sooner than the one they passed in.
Result<Deadline> launch_request(std::string_view identifier, const LaunchOptions& options,
                                const Deadline& deadline) {
  VOK_TRY(launch_identifier(identifier));
  VOK_TRY(launch_limits(options));
  return launch_budget(identifier, options, deadline);
}

// Only Move and Resize carry numbers checked here; other kinds of operation pass. Positions may be
// negative, while an extent of 0 is refused.
Result<void> window_op(const WindowOp& op) {
  if (const auto* m = std::get_if<WindowOp::Move>(&op.op);
      m && !(coordinate_ok(m->x) && coordinate_ok(m->y)))
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args,
                     "Window coordinates must be finite and within -1000000..=1000000"));
  if (const auto* r = std::get_if<WindowOp::Resize>(&op.op);
      r && !(extent_ok(r->width) && extent_ok(r->height)))
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args,
                     "Window width and height must be finite, positive, and at most 1000000"));
  return {};
}

Result<std::uint32_t> scroll_amount(double amount) {
  // The range is settled before the cast below, since converting a double that does not fit the
  // integer is undefined behaviour. Fractions such as 2.5 are refused, not rounded.
  if (!std::isfinite(amount) || amount < 1 || amount > kMaxScrollSteps ||
      amount != std::floor(amount))
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Scroll amount must be between 1 and 1000"));
  return static_cast<std::uint32_t>(amount);
}

// Reports a scroll that stopped midway. The steps already made may have moved the content, so
// delivery is marked unverified and retry unknown whatever the source said. Without a source the
// code is action_failed; with one, its code is kept and its message goes into the details.
AdapterError partial_scroll_error(std::string_view action, std::uint32_t completed,
                                  std::uint32_t requested, const AdapterError* source) {
  json::Value details{{"action_may_have_completed", true},
                      {"completed_steps", completed},
                      {"requested_steps", requested}};
  if (source) {
    details["source_code"] = std::string(code_name(source->code()));
    details["source_message"] = source->message();
  }
  AdapterError e(source ? source->code() : ErrorCode::action_failed,
                 std::string(action) + " stopped after " + std::to_string(completed) + " of " +
                     std::to_string(requested) + " requested scroll steps");
  e.set_details_keeping_retry(std::move(details));
  return std::move(e)
      .with_suggestion("Inspect the current scroll position before deciding whether to retry.")
      .with_delivery(DeliveryDisposition::delivered_unverified)
      .with_retry(RetryDisposition::unknown);
}

}  // namespace drovik_core::checks
