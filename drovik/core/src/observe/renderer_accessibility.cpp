// The renderer-activation loop around one observation.
#include "drovik_core/observe/renderer_accessibility.hpp"

#include "drovik_core/session/interaction_lease.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core::renderer_accessibility {

bool activation_required(const AdapterError& error) {
  const json::Value* d = error.details();
  if (!d || !d->is_object()) return false;
  const auto it = d->find("renderer_accessibility_activation_required");
  return it != d->end() && it->is_boolean() && it->get<bool>();
}

namespace {

// Steps 3 to 9: lease, activation of the exact instance, extended deadline.
Result<Deadline> activate(const Platform& platform, const ObservationRoot& root,
                          const Deadline& initial, LocatorStats& stats) {
  const clock::Instant start = clock::now();
  stats.activation.attempted = true;
  const auto on_failure = [&](AdapterError e) -> Result<Deadline> {
    if (e.code() == ErrorCode::timeout) return std::unexpected(initial.timeout_error());
    return std::unexpected(std::move(e));
  };
  auto lease_deadline = Deadline::detached_after(5000);
  if (!lease_deadline) return on_failure(lease_deadline.error());
  Deadline lease_by = *lease_deadline;
  if (const auto outer = inherited_deadline()) lease_by = lease_by.min_expiry(*outer);
  auto lease = platform.access.acquire_interaction_lease(lease_by);
  if (!lease) return on_failure(lease.error());
  const auto& instance = root.process_instance();
  if (!instance || instance->empty()) {
    return on_failure(errors::stale_ref_because("renderer process instance is unavailable"));
  }
  auto activated = platform.access.activate_renderer_accessibility(
      ProcessIdentity{root.pid(), *instance}, *lease);
  { auto released = std::move(*lease); }
  if (!activated) return on_failure(activated.error());
  stats.activation.succeeded = true;
  return initial.extended_by(clock::now() - start);
}

}  // namespace

Result<ObservedTree> observe_tree(const Platform& platform, const ObservationRoot& root,
                                  ObservationRequest request) {
  if (const auto outer = inherited_deadline())
    request.deadline = request.deadline.min_expiry(*outer);
  LocatorStats activation_stats;
  auto observed = platform.tree.observe_tree(root, request);
  bool activated = false;
  auto pause = std::chrono::milliseconds(25);
  while (!observed) {
    if (!activation_required(observed.error())) return std::unexpected(std::move(observed).error());
    if (!activated) {
      request.deadline = VOK_TRY(activate(platform, root, request.deadline, activation_stats));
      activated = true;
    }
    const auto left = request.deadline.remaining();
    if (left == clock::Duration::zero()) return std::unexpected(request.deadline.timeout_error());
    clock::sleep_for(std::min<clock::Duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(400));
    observed = platform.tree.observe_tree(root, request);
  }
  if (activated) {
    activation_stats.activation.ready = true;
    observed->stats().activation = activation_stats.activation;
  }
  return observed;
}

}  // namespace drovik_core::renderer_accessibility
