// What a task has already done, read from the calls recorded on it: the project's calls that
// belong to it (carried into a recovering attempt) and whether a call that must come first
// in a turn still does. See inner.hpp.
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "vok_core/invocation.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::core {

namespace {

// Calls that `read_before` does not count as a reason to answer true when it looks for any other
// kind of call.
constexpr std::string_view kCallQueriesRoleSet = "role.set";
constexpr std::string_view kCallQueriesGroupsSet = "groups.set";

}  // namespace

// Takes the project's calls made since this task started and removes those recorded on other tasks
// of the same owner. What remains is treated as this task's own, including calls that its record
// does not list. An unknown task, one that has not started and a failed store read all give an
// empty list.
std::vector<vok_core::Invocation> Turns::done_before(std::string_view task,
                                                     std::string_view project) const {
  std::set<std::string, std::less<>> claimed;
  std::optional<std::uint64_t> started;
  {
    // The lock covers only this block. The ids and the start time are copied out, so the store is
    // read afterwards without holding the live state.
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(task));
    if (it == state->tasks.end()) return {};
    const record::TaskRecord& own = it->second.record;
    for (const auto& [id, other] : state->tasks) {
      if (other.record.id == own.id || other.record.owner != own.owner) continue;
      for (const record::ToolCallRecord& call : other.record.tool_calls)
        if (!call.invocation.empty()) claimed.insert(call.invocation);
    }
    started = own.started_ms;
  }
  if (!started) return {};
  auto listed = core_.store().invocations().list(project);
  if (!listed) return {};
  std::vector<vok_core::Invocation> mine;
  for (vok_core::Invocation& call : *listed) {
    const std::int64_t at = call.created_at.unix_ms();
    // The sign is tested before the cast, since a negative time would turn into a huge unsigned
    // one and pass as recent. A call made in the very millisecond of the start is kept.
    if (at < 0 || static_cast<std::uint64_t>(at) < *started) continue;
    if (claimed.contains(call.id.str())) continue;
    mine.push_back(std::move(call));
  }
  return mine;
}

// Answers true when the demand for a first call no longer applies: the task is unknown, `action`
// has been recorded twice or more without `ok` being false, or some call other than the two set
// calls exists. With only `role.set` and `groups.set` recorded once each the answer is false; a
// second `role.set` makes it true when `action` is `role.set`.
bool Turns::read_before(std::string_view task, std::string_view action) const {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end()) return true;
  const auto& calls = it->second.record.tool_calls;
  std::size_t same = 0;
  for (const record::ToolCallRecord& call : calls)
    if (call.action == action && call.ok != false) ++same;
  if (same >= 2) return true;
  for (const record::ToolCallRecord& call : calls)
    if (call.action != kCallQueriesRoleSet && call.action != kCallQueriesGroupsSet) return true;
  return false;
}

}  // namespace vok_orchestrate::core
