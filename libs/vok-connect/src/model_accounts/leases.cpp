// The lease table: one map from account id to count, behind one mutex.
#include "vok_connect/model_accounts/leases.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vok_connect::model_accounts {

namespace {

// Counts the leases held on each account id for the whole process. An id without an entry has
// none, and the last release erases the entry, so the map holds just the ids in use. Each
// operation keeps the mutex for its whole body, so a check and the change that follows it are one
// step.
struct Table {
  std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> counts;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

std::size_t active(std::string_view id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.counts.find(id);
  return it == t.counts.end() ? 0 : it->second;
}

void add_lease(std::string_view id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.counts.find(id);
  if (it == t.counts.end()) it = t.counts.emplace(std::string(id), 0).first;
  ++it->second;
}

// Succeeds only when the count is zero, and then sets it to 1; otherwise the count is left alone.
bool take_sole_lease(std::string_view id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.counts.find(id);
  if (it != t.counts.end() && it->second != 0) return false;
  t.counts.insert_or_assign(std::string(id), std::size_t{1});
  return true;
}

// Releasing an id without an entry does nothing, so the unsigned count cannot wrap below zero.
void release_lease(std::string_view id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.counts.find(id);
  if (it == t.counts.end()) return;
  if (it->second <= 1)
    t.counts.erase(it);
  else
    --it->second;
}

}  // namespace vok_connect::model_accounts
