// What the moments of a task's life do to its record, in one place for every path that takes
// a task through them (the caller holds the state lock or the store transaction, and saves):
//
//   retry_delay    the wait before the next attempt: retry_delay_ms × 2^(n−1) when the task
//                  sets one (n = attempts made, at least 1), else 500 ms × 2^attempts, the
//                  exponent at most 6, a product beyond 64 bits the largest 64-bit value;
//   settle         the task ends done, failed or cancelled (a retry time it waited for goes);
//   put_back       its driver ended without settling it: unfinished calls are marked stopped,
//                  the attempt's decisions carried, and it waits for "your answer" or is
//                  queued to continue after a restart (a suspended task stays suspended);
//   retry_record   a failed or cancelled task runs again on request;
//   cut_short      a stopped process left the task's change half made: it fails, and is
//                  neither run again nor delegated anew without the person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_orchestrate::record {

// Retry waits of at least this long are stored (`retry_at_ms`) so they outlive a restart.
inline constexpr std::uint64_t kStoredRetryWaitMs = 10'000;

std::uint64_t retry_delay(const TaskRecord& task);
// The same wait from the task's `attempts` and `retry_delay_ms`.
std::uint64_t retry_delay(std::uint32_t attempts, std::optional<std::uint64_t> delay_ms);
// How long a stored retry wait sleeps before it looks again: what is left until `due_ms`, at
// most `most_ms` (0 when the time has come), whatever the stored time is.
std::uint64_t retry_pause(std::uint64_t due_ms, std::uint64_t now_ms, std::uint64_t most_ms);

void settle(TaskRecord& task, TaskState state, std::optional<std::string> result,
            std::optional<std::string> error, std::uint64_t now_ms);

void put_back(TaskRecord& task);

// The error of a task whose change (during `action`) a stopped process cut short: "interrupted:
// the process stopped while it ran during {action}, which may or may not have happened. Check,
// then run the task again".
std::string cut_short_error(std::string_view action);
// Whether the task failed with that error: its change may have happened, so the same
// delegation takes the task up rather than running the change a second time.
bool is_cut_short(const TaskRecord& task);

// "task {id} is {state}; only a failed or cancelled task runs again" for any other state.
Status retry_record(TaskRecord& task);

}  // namespace vok_orchestrate::record
