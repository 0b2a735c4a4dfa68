// The bounded strict-resolution attempt.
#include "drovik_core/observe/strict_resolution.hpp"

#include "drovik_core/adapter/ops.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

Result<NativeHandle> strict_resolver(TreeOps& tree, const RefEntry& entry,
                                     const Deadline& attempt) {
  return tree.resolve_element_strict(entry, attempt);
}

Result<ResolveOutcome> resolve_within_deadline(TreeOps& tree, Resolver resolver,
                                               const RefEntry& entry, const Deadline& deadline) {
  if (deadline.is_expired()) return ResolveOutcome(ResolveExpired{});
  const Deadline attempt = deadline.capped(std::chrono::seconds(4));
  auto resolved = resolver(tree, entry, attempt);
  if (resolved) {
    if (!deadline.is_expired()) return ResolveOutcome(std::move(*resolved));
    return ResolveOutcome(ResolveExpired{});  // the handle is released here
  }
  AdapterError error = std::move(resolved).error();
  const bool cut_short = error.code() == ErrorCode::timeout &&
                         error.retry() != RetryDisposition::unsafe &&
                         (error.delivery() == DeliveryDisposition::unknown ||
                          error.delivery() == DeliveryDisposition::not_delivered);
  if (!cut_short) return std::unexpected(std::move(error));
  if (deadline.is_expired()) return ResolveOutcome(ResolveExpired{});
  json::Value details;
  if (const json::Value* d = error.details()) {
    if (d->is_object()) {
      details = *d;
      details["retryable"] = true;
    } else {
      details = json::Value{{"error_details", *d}, {"retryable", true}};
    }
  } else {
    details = json::Value{{"retryable", true}};
  }
  error = std::move(error).with_details(std::move(details)).with_retry(RetryDisposition::safe);
  return std::unexpected(std::move(error));
}

}  // namespace drovik_core
