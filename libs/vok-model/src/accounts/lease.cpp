// Account leases over the connections' lease table, and the process-stopper registry.
#include "vok_model/accounts/lease.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "vok_connect/model_accounts/leases.hpp"

namespace vok_model::accounts {

namespace counts = vok_connect::model_accounts;

namespace {

constexpr std::string_view kBusy = "This account is busy. Try again when its request finishes.";

// The current record must exist with the copy's revision and provider and pass `allowed`.
Result<void> current_is(const ModelAccount& copy, bool (*allowed)(AccountState)) {
  auto found = VOK_TRY(get(copy.id));
  if (!found || found->revision != copy.revision || found->provider != copy.provider ||
      !allowed(found->state))
    return std::unexpected(unavailable(copy.id));
  return {};
}

struct Stoppers {
  std::mutex mutex;
  std::map<std::string, std::vector<std::weak_ptr<AccountProcesses>>, std::less<>> table;
};

Stoppers& stoppers() {
  static Stoppers s;
  return s;
}

}  // namespace

Result<Lease> Lease::acquire(const ModelAccount& account) {
  counts::add_lease(account.id);
  Lease lease(account.id);
  VOK_TRY(check(account));  // a refusal releases the lease on the way out
  return lease;
}

Result<Lease> Lease::setup(const ModelAccount& account) {
  counts::add_lease(account.id);
  Lease lease(account.id);
  VOK_TRY(current_is(account, [](AccountState s) { return s != AccountState::Removing; }));
  return lease;
}

Result<Lease> Lease::login(const ModelAccount& account) {
  if (!counts::take_sole_lease(account.id))
    return std::unexpected(ProviderError::api(account.provider, std::string(kBusy)));
  Lease lease(account.id);
  VOK_TRY(current_is(account, [](AccountState s) { return s == AccountState::Reconnecting; }));
  return lease;
}

Lease::~Lease() {
  if (held_) counts::release_lease(id_);
}

std::size_t active(std::string_view id) {
  return counts::active(id);
}

void register_processes(std::string_view id, std::shared_ptr<AccountProcesses> stopper) {
  auto& s = stoppers();
  std::lock_guard lock(s.mutex);
  auto it = s.table.find(id);
  if (it == s.table.end())
    it = s.table.emplace(std::string(id), std::vector<std::weak_ptr<AccountProcesses>>{}).first;
  std::erase_if(it->second, [](const auto& w) { return w.expired(); });
  it->second.push_back(stopper);
}

Result<void> stop_processes(std::string_view id) {
  if (active(id) > 0) return std::unexpected(unavailable(id));
  std::vector<std::weak_ptr<AccountProcesses>> list;
  {
    auto& s = stoppers();
    std::lock_guard lock(s.mutex);
    if (auto it = s.table.find(id); it != s.table.end()) list = it->second;
  }
  for (auto& weak : list)
    if (auto live = weak.lock()) live->stop();
  return {};
}

}  // namespace vok_model::accounts
