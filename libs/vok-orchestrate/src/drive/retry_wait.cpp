// The wait for a task's stored retry time; see `Steps::wait_to_retry`.
#include <algorithm>
#include <chrono>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"
#include "vok_orchestrate/schedule/label.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace {

constexpr auto kScheduleCheck = std::chrono::milliseconds(250);

enum class ScheduleCheck : std::uint8_t { Live, Gone };

// Whether the schedule `id` still wants its runs: a stored schedule that is not paused. A store
// that cannot be read, or a record that does not read as a schedule, is refused with the
// store's or the reader's message.
std::expected<ScheduleCheck, std::string> retry_schedule_check(const vok_store::Store& store,
                                                               const std::string& id) {
  auto got = store.records().get(schedule::kScheduleKind, id);
  if (!got) return std::unexpected(got.error().message());
  if (!*got) return ScheduleCheck::Gone;
  auto read = vok_core::json::from_value<schedule::ScheduleRecord>(**got);
  if (!read) return std::unexpected(read.error().message());
  return read->paused ? ScheduleCheck::Gone : ScheduleCheck::Live;
}

}  // namespace

bool Steps::wait_to_retry(std::string_view task) {
  std::optional<std::uint64_t> due;
  {
    auto state = core_.live_.lock();
    if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end())
      due = it->second.record.retry_at_ms;
  }
  if (!due) return true;
  if (*due > record::now_ms()) {
    core_.tasks().queued(task, record::TaskState::Queued,
                         "trying again at " + schedule::local_label(*due));
    const vok_os::sync::CancelToken cancel = core_.tasks().cancel_token(task).sync();
    for (;;) {
      if (cancel.cancelled()) return false;
      std::optional<std::string> id;
      {
        auto state = core_.live_.lock();
        if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end())
          id = it->second.record.schedule;
      }
      if (id) {
        auto check = retry_schedule_check(core_.store(), *id);
        if (!check) {
          core_.tasks().stop(
              task, stop::Limit{"could not read the schedule before retry: " + check.error()});
          return false;
        }
        if (*check == ScheduleCheck::Gone) {
          core_.tasks().stop(task, stop::Cancel{});
          return false;
        }
      }
      const std::uint64_t now = record::now_ms();
      if (now >= *due) break;
      // Computed in unsigned milliseconds: a stored time far ahead must not wrap into a pause
      // of nothing, which would spin.
      const std::uint64_t pause =
          record::retry_pause(*due, now, static_cast<std::uint64_t>(kScheduleCheck.count()));
      if (cancel.sleep_for(std::chrono::milliseconds(pause))) return false;
    }
  }
  (void)core_.tasks().update_task(task, [](record::TaskRecord& t) { t.retry_at_ms.reset(); });
  return true;
}

}  // namespace vok_orchestrate::core
