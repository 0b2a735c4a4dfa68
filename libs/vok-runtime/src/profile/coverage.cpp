// The capability block of the system prompt: the tools' health asked together under one
// deadline, the actions of each capability split by health, and the block's text.
#include "vok_runtime/profile/coverage.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_os/log.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_runtime/capability/capmap.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::capability {

namespace {

using vok_tools::Adapter;

constexpr std::string_view kLogTarget = "vok_runtime::harness";

constexpr std::string_view kHeading =
    "Capabilities (reason about what information the task needs, then load the actions that "
    "serve it):\n";

// The adapters whose health check is still running, process-wide. A check's thread holds
// its adapter, so an address in here cannot be reused before the check leaves. Never
// destroyed: a check that outlives main must still find it.
struct InFlight {
  std::mutex mutex;
  std::set<const Adapter*> adapters;
};

InFlight& in_flight() {
  static auto* const checks = new InFlight();  // NOLINT: deliberately never freed
  return *checks;
}

using Answer = vok_os::sync::OneShot<bool>::Receiver;

// Starts the health check of `adapter` on a thread of its own; none when an earlier check of
// the same adapter has not returned yet, or when no thread can be had.
std::optional<Answer> start_check(std::shared_ptr<Adapter> adapter,
                                  const vok_os::sync::CancelToken& cancel) {
  const Adapter* key = adapter.get();
  {
    std::lock_guard lock(in_flight().mutex);
    if (!in_flight().adapters.insert(key).second) return std::nullopt;
  }
  auto [tx, rx] = vok_os::sync::OneShot<bool>::channel();
  auto check = [adapter = std::move(adapter), tx = std::move(tx), cancel]() mutable {
    bool ok = false;
    try {
      ok = adapter->health(cancel).ok;
    } catch (...) {
      ok = false;  // a tool whose check throws cannot be relied on
    }
    {
      std::lock_guard lock(in_flight().mutex);
      in_flight().adapters.erase(adapter.get());
    }
    (void)tx.send(ok);  // the turn may have stopped waiting
  };
  try {
    // The kept pool owns the check's thread: a turn that stops waiting leaves it running.
    static vok_os::sync::SpareThreads& checks = vok_os::sync::SpareThreads::kept("vok-health");
    checks.start(std::move(check));
  } catch (const std::system_error&) {
    std::lock_guard lock(in_flight().mutex);
    in_flight().adapters.erase(key);
    return std::nullopt;
  }
  return std::move(rx);
}

// The names joined by ", ".
std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

void sort_unique(std::vector<std::string>& names) {
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

std::map<std::string, bool, std::less<>> adapter_health(const vok_tools::Registry& registry,
                                                        const HealthWait& wait) {
  const auto deadline = vok_os::sync::Clock::now() + wait.limit;
  const auto cancel = wait.stop.child();  // fired once nobody waits any more

  // One check per adapter object, all started before any is awaited.
  struct Check {
    std::shared_ptr<Adapter> adapter;
    std::optional<Answer> answer;  // none: an earlier check is still running
    bool ok = false;
  };
  std::vector<Check> checks;
  std::vector<std::size_t> of_adapter;  // registry position -> its check
  for (const auto& adapter : registry.adapters()) {
    auto same = std::ranges::find(checks, adapter, &Check::adapter);
    if (same == checks.end()) {
      std::optional<Answer> answer;
      if (!wait.stop.cancelled()) answer = start_check(adapter, cancel);
      checks.push_back(Check{.adapter = adapter, .answer = std::move(answer)});
      same = checks.end() - 1;
    }
    of_adapter.push_back(static_cast<std::size_t>(same - checks.begin()));
  }

  for (auto& check : checks) {
    if (wait.stop.cancelled()) break;  // the turn stopped: nothing more counts as ready
    if (!check.answer) {
      vok_os::log::warn(kLogTarget, "tool health check still running from an earlier turn",
                        {{"adapter", check.adapter->name()}});
      continue;
    }
    auto got = check.answer->recv_until(wait.stop, deadline);
    if (got) {
      check.ok = *got;
    } else {
      vok_os::log::warn(kLogTarget, "tool health check did not answer in time",
                        {{"adapter", check.adapter->name()}});
    }
  }
  cancel.cancel();

  std::map<std::string, bool, std::less<>> health;
  for (std::size_t i = 0; i < of_adapter.size(); ++i)
    health[registry.adapters()[i]->name()] = checks[of_adapter[i]].ok;
  return health;
}

std::vector<Coverage> coverage(const vok_tools::Registry& registry,
                               const profile::AgentProfile& profile, const HealthWait& wait) {
  const auto health = adapter_health(registry, wait);

  using Pair = std::pair<std::vector<std::string>, std::vector<std::string>>;
  std::map<vok_core::action::Capability, Pair> by_capability;
  for (const auto& descriptor : registry.actions()) {
    const auto known = health.find(descriptor.adapter_name());
    const bool healthy = known == health.end() || known->second;
    for (auto& capability : capabilities_of(descriptor, profile.capability_map)) {
      auto& pair = by_capability[std::move(capability)];
      (healthy ? pair.first : pair.second).push_back(descriptor.name);
    }
  }

  std::vector<Coverage> out;
  for (auto& capability : profile.capabilities.all()) {
    Pair pair;
    if (auto it = by_capability.find(capability); it != by_capability.end()) pair = it->second;
    sort_unique(pair.first);
    sort_unique(pair.second);
    out.push_back(Coverage{.capability = std::move(capability),
                           .available = std::move(pair.first),
                           .unavailable = std::move(pair.second)});
  }
  return out;
}

std::string capability_index(const vok_tools::Registry& registry,
                             const profile::AgentProfile& profile, const HealthWait& wait) {
  std::string out(kHeading);
  for (const auto& c : coverage(registry, profile, wait)) {
    const std::string_view name = c.capability.str();
    const std::string_view description =
        profile.capabilities.describe(c.capability).value_or(std::string_view());
    if (!c.available.empty()) {
      out += fmt::format("- {} \u2014 {}: {}\n", name, description, joined(c.available));
    } else if (!c.unavailable.empty()) {
      out += fmt::format(
          "- {} \u2014 {}: present but unavailable ({}); acquire or use another approach\n", name,
          description, joined(c.unavailable));
    } else {
      out += fmt::format(
          "- {} \u2014 {}: NOT AVAILABLE \u2014 call propose_capability(\"{}\") to see if it can "
          "be acquired\n",
          name, description, name);
    }
  }
  return out;
}

}  // namespace vok_runtime::capability
