#include "drovik_macos/system/apps.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/x11/window_records.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_macos::apps {
namespace {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::AppInfo;
using drovik_core::ErrorCode;

AdapterError identity_race(pid_t pid, std::string phase) {
  return AdapterError(ErrorCode::app_unresponsive,
                      "Application inventory changed while exact identity was being assembled")
      .with_suggestion("Retry after the application process list stabilizes")
      .with_details(json::Value{{"kind", "inventory_identity_race"},
                                {"pid", pid},
                                {"phase", std::move(phase)},
                                {"complete", false},
                                {"retryable", true}});
}

using Key = std::tuple<drovik_core::ProcessId, std::string, std::string>;
std::vector<Key> keys(const std::vector<AppInfo>& apps) {
  std::vector<Key> k;
  for (const auto& a : apps) k.emplace_back(a.pid, a.name, a.process_instance.value_or(""));
  std::sort(k.begin(), k.end());
  return k;
}

AdapterError inventory_timeout() {
  return AdapterError(ErrorCode::timeout, "macOS app inventory timed out")
      .with_suggestion("The target application may be busy or unresponsive");
}

// The record of one source in the sources error: empty for a source that answered.
json::Value source_failure(std::string_view source, const drovik_core::Result<void>& outcome) {
  if (outcome) return json::Value::object();
  json::Value f{{"source", std::string(source)},
                {"code", std::string(drovik_core::code_name(outcome.error().code()))},
                {"message", outcome.error().message()}};
  if (const json::Value* d = outcome.error().details()) f["details"] = *d;
  return f;
}

std::mutex before_verify_mutex;
std::function<void(pid_t)> before_verify_hook;

std::function<void(pid_t)> before_verify() {
  const std::lock_guard held(before_verify_mutex);
  return before_verify_hook;
}

}  // namespace

void set_before_verify_for_testing(std::function<void(pid_t)> before) {
  const std::lock_guard held(before_verify_mutex);
  before_verify_hook = std::move(before);
}

Result<std::vector<AppInfo>> capture(Desktop& d, const drovik_core::Deadline& deadline,
                                     const std::function<bool(const AppInfo&)>& keep) {
  if (deadline.is_expired()) return std::unexpected(inventory_timeout());
  // pid -> token, from each source in turn: the X11 clients' owners, then the accessibility
  // registry's applications. Both are required: an inventory without one of them would miss
  // its applications.
  std::map<pid_t, std::string> merged;
  const auto merge = [&](pid_t pid) -> drovik_core::Result<void> {
    auto token = process::token_for_pid(pid);
    if (!token) {
      if (token.error().code() == ErrorCode::perm_denied) return {};
      return std::unexpected(token.error());
    }
    if (!*token) return {};  // gone meanwhile
    const auto [it, inserted] = merged.emplace(pid, **token);
    if (!inserted && it->second != **token)
      return std::unexpected(
          identity_race(pid, "process instance changed between inventory sources"));
    return {};
  };
  std::vector<pid_t> window_owners, accessible;
  const drovik_core::Result<void> x_source = [&]() -> drovik_core::Result<void> {
    if (!d.x)
      return std::unexpected(AdapterError(ErrorCode::perm_denied, "X display is unavailable"));
    auto ids = d.x->client_windows();
    if (!ids) return std::unexpected(ids.error());
    // A listed window that cannot be read fails the source (retried by the loop): leaving it
    // out would leave its owner out of an inventory that claims to be complete.
    for (const auto id : *ids) {
      auto facts = d.x->window(id);
      if (!facts)
        return std::unexpected(x11::inventory_error("X11 window vanished during inventory"));
      if (facts->pid && *facts->pid > 0) window_owners.push_back(*facts->pid);
    }
    return {};
  }();
  const drovik_core::Result<void> registry = [&]() -> drovik_core::Result<void> {
    if (!d.bus)
      return std::unexpected(
          AdapterError(ErrorCode::perm_denied, "The accessibility bus is unavailable"));
    auto apps = atspi::accessible_apps(*d.bus, deadline);
    if (!apps) return std::unexpected(apps.error());
    for (const auto& a : *apps) accessible.push_back(a.pid);
    return {};
  }();
  if (!x_source || !registry) {
    json::Value failures = json::Value::array();
    for (auto f :
         {source_failure("x11_clients", x_source), source_failure("atspi_registry", registry)})
      if (f.contains("code")) failures.push_back(std::move(f));
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive, "A required macOS app inventory source failed")
            .with_suggestion("Retry the event observation with a fresh complete inventory")
            .with_details(json::Value{{"kind", "inventory_sources"},
                                      {"retryable", true},
                                      {"complete", false},
                                      {"failures", std::move(failures)}}));
  }
  // A narrowed capture reads the identities of the applications it keeps only: another
  // application exiting meanwhile is no race of this inventory. One gone before its name is
  // read is not kept.
  if (keep) {
    std::map<pid_t, bool> kept;
    const auto dropped = [&](pid_t pid) {
      auto [it, inserted] = kept.emplace(pid, false);
      if (inserted) {
        AppInfo a;
        a.pid = static_cast<drovik_core::ProcessId>(pid);
        if (auto name = process::executable_name(pid)) {
          a.name = std::move(*name);
          it->second = keep(a);
        }
      }
      return !it->second;
    };
    std::erase_if(window_owners, dropped);
    std::erase_if(accessible, dropped);
  }
  for (const pid_t pid : window_owners)
    if (auto ok = merge(pid); !ok) return std::unexpected(ok.error());
  for (const pid_t pid : accessible)
    if (auto ok = merge(pid); !ok) return std::unexpected(ok.error());
  if (deadline.is_expired()) return std::unexpected(inventory_timeout());
  const auto before = before_verify();
  std::vector<AppInfo> apps;
  for (const auto& [pid, token] : merged) {
    if (before) before(pid);
    auto matches = process::matches_instance(pid, token);
    if (!matches) return std::unexpected(matches.error());
    auto name = *matches ? process::executable_name(pid) : std::nullopt;
    if (!*matches || !name)
      return std::unexpected(
          identity_race(pid, "process instance changed before inventory completion"));
    auto id = process::from_pid_t(pid);
    if (!id) return std::unexpected(id.error());
    AppInfo a;
    a.name = *name;
    a.pid = *id;
    a.process_instance = token;
    apps.push_back(std::move(a));
  }
  drovik_core::sort_apps(apps);
  return apps;
}

namespace {

// The loop of captures until two consecutive ones agree, each narrowed to what `keep` keeps
// (all when empty): before any identity is read when `narrowed` (another application
// exiting meanwhile is then no race of this inventory), else once the capture is verified.
Result<std::vector<AppInfo>> stabilize_captures(Desktop& d, const drovik_core::Deadline& deadline,
                                                const std::function<bool(const AppInfo&)>& keep,
                                                bool narrowed) {
  std::optional<std::vector<AppInfo>> previous;
  std::optional<AdapterError> last_failure;
  std::uint64_t attempts = 0, churn = 0;
  const auto unstable = [&] {
    json::Value details{{"kind", "application_inventory_unstable"},
                        {"attempts", attempts},
                        {"churn_events", churn},
                        {"retryable", true}};
    if (last_failure) {
      details["last_failure"] = last_failure->message();
      if (const json::Value* dd = last_failure->details()) details["last_failure_details"] = *dd;
    }
    return std::unexpected(
        AdapterError(ErrorCode::timeout,
                     "macOS application inventory did not stabilize before the deadline")
            .with_suggestion("Retry after application launches and exits settle")
            .with_details(std::move(details)));
  };
  for (;;) {
    if (deadline.is_expired()) return unstable();
    auto c = capture(d, deadline, narrowed ? keep : nullptr);
    ++attempts;
    // Narrowed before verification too: an application whose name changed once it was
    // verified is not the one asked for.
    if (c && keep) std::erase_if(*c, [&](const AppInfo& a) { return !keep(a); });
    if (c) {
      if (previous && keys(*previous) == keys(*c)) return std::move(*c);
      if (previous) ++churn;
      previous = std::move(*c);
      last_failure.reset();
    } else if (c.error().code() == ErrorCode::app_unresponsive &&
               c.error().retry() == drovik_core::RetryDisposition::safe) {
      previous.reset();
      last_failure = c.error();
    } else if (c.error().code() == ErrorCode::timeout && last_failure) {
      return unstable();
    } else {
      return std::unexpected(c.error());
    }
    const auto left = deadline.remaining();
    if (left > std::chrono::nanoseconds::zero())
      std::this_thread::sleep_for(
          std::min<drovik_core::Deadline::Duration>(left, std::chrono::milliseconds(5)));
  }
}

}  // namespace

Result<std::vector<AppInfo>> stabilize(Desktop& d, const drovik_core::Deadline& deadline,
                                       const std::function<bool(const AppInfo&)>& keep) {
  return stabilize_captures(d, deadline, keep, false);
}

Result<std::vector<AppInfo>> list_apps(Desktop& d, const drovik_core::Deadline& deadline) {
  return stabilize(d, deadline, nullptr);
}

Result<std::vector<OnScreenApp>> on_screen(Desktop& d) {
  auto stacked = d.x ? d.x->stacking_order() : std::nullopt;
  if (!stacked)
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive, "the window list is not available"));
  std::vector<OnScreenApp> out;
  std::set<pid_t> seen;
  for (auto it = stacked->rbegin(); it != stacked->rend(); ++it) {
    const auto facts = d.x->window(*it);
    if (!facts || !facts->viewable || facts->hidden || facts->type == x11::WindowType::other)
      continue;
    if (!facts->pid || *facts->pid < 1) continue;
    const pid_t pid = *facts->pid;
    if (seen.count(pid)) continue;
    const auto name = process::executable_name(pid);
    if (!name) continue;  // gone meanwhile
    seen.insert(pid);
    out.push_back({*name, pid, out.empty()});
  }
  return out;
}

Result<std::vector<AppInfo>> list_apps_scoped(Desktop& d, const std::vector<std::string>& names,
                                              const std::vector<drovik_core::ProcessId>& pids,
                                              const drovik_core::Deadline& deadline) {
  if (names.empty() && pids.empty()) return list_apps(d, deadline);
  // Only the named applications have to agree between two captures: others launching or
  // exiting meanwhile do not delay the answer.
  return stabilize_captures(
      d, deadline,
      [&](const AppInfo& a) {
        const bool by_name = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return drovik_core::app_name_matches(a.name, n);
        });
        return by_name || std::find(pids.begin(), pids.end(), a.pid) != pids.end();
      },
      true);
}

}  // namespace drovik_macos::apps
