// The read of one child of an element by its index, made so that a list that changed while
// it was read is never taken for the list as it is: the child count, the child, the count
// again, and the whole read made again (up to three passes, at most 1 ms apart) until the two
// counts agree and the child asked for came back, the element is gone, the bus refuses, or
// the deadline has passed. Every failed call is counted in the read's telemetry and told at
// debug level (target "drovik_macos::tree::query::child_read_telemetry", "AX child read
// failed"). The tree walk (traversal.cpp) reads whole lists with the same passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/atspi/bus.hpp"

namespace drovik_macos::atspi {

inline constexpr int kChildReadPasses = 3;
inline constexpr std::chrono::milliseconds kChildReadPause{1};

struct ChildReadTelemetry {
  std::uint64_t attempts = 0;         // calls made for counts and children
  std::uint64_t cannot_complete = 0;  // cannot_complete answers, a deadline before a count included
  std::uint64_t native_failures = 0;  // failure and invalid_argument answers
  bool deadline = false;              // the deadline passed before a read
  bool invalid_element = false;
  bool api_disabled = false;
  bool count_changed = false;  // the second count differed from the first
  bool short_read = false;     // the child asked for did not come back

  // Sums the counters and or-combines the flags.
  void add(const ChildReadTelemetry& other);
};

// Counts one failed call of `phase` ("initial_count", "prefix", "stable_count",
// "indexed_child") and tells it at debug level with the count when it is known.
void record_child_read(ChildReadTelemetry& telemetry, std::string_view phase, CallStatus status,
                       std::optional<std::int32_t> count);

// What a read found out about the element's children: read (present), known to be none
// (absent: the element has no child list), or not determined.
enum class ChildListStatus : std::uint8_t { present, absent, unknown };

struct IndexedChild {
  std::optional<ObjectRef> child;
  ChildReadTelemetry telemetry;
  std::int32_t reported_count = 0;
  bool complete = false;
  bool authoritative = false;
  ChildListStatus status = ChildListStatus::unknown;
};

// One pass: `count(deadline)` answers Read<int32_t> (the ChildCount property), `at(index,
// deadline)` answers Read<ObjectRef> (GetChildAtIndex, no_value for a null reference).
template <class Count, class At>
IndexedChild read_child_at_once(std::int32_t index, const drovik_core::Deadline& deadline,
                                Count&& count, At&& at) {
  IndexedChild r;
  auto& t = r.telemetry;
  if (deadline.is_expired()) {
    t.deadline = true;
    return r;
  }
  t.attempts += 1;
  const Read<std::int32_t> first = count(deadline);
  if (first.status == CallStatus::no_value || first.status == CallStatus::unsupported) {
    r.complete = r.authoritative = true;
    r.status = ChildListStatus::absent;
    return r;
  }
  if (!first.ok()) {
    record_child_read(t, "initial_count", first.status, std::nullopt);
    return r;
  }
  const bool within = index >= 0 && index < first.value;
  std::optional<ObjectRef> child;
  if (within) {
    t.attempts += 1;
    const Read<ObjectRef> got = at(index, deadline);
    if (got.ok()) {
      child = got.value;
    } else {
      if (got.status != CallStatus::no_value)
        record_child_read(t, "indexed_child", got.status, first.value);
      t.short_read = true;
    }
  }
  if (deadline.is_expired()) {
    t.deadline = true;
    record_child_read(t, "stable_count", CallStatus::cannot_complete, first.value);
    return r;
  }
  t.attempts += 1;
  const Read<std::int32_t> second = count(deadline);
  if (!second.ok()) {
    record_child_read(t, "stable_count", second.status, first.value);
    return r;
  }
  t.count_changed = second.value != first.value;
  r.child = std::move(child);
  r.reported_count = second.value;
  r.complete = !t.count_changed && (r.child ? 1 : 0) == (within ? 1 : 0);
  r.authoritative = r.complete;
  r.status = ChildListStatus::present;
  return r;
}

// Up to three passes of `pass()` (answering a read with `telemetry` and `complete`), the
// telemetry summed over them: it stops at a complete read, an element gone, a refusing bus or
// the deadline, and pauses the lesser of the time left and 1 ms before the next pass.
template <class Pass>
auto read_resilient(const drovik_core::Deadline& deadline, Pass&& pass) {
  ChildReadTelemetry total;
  for (int n = 1;; ++n) {
    auto r = pass();
    total.add(r.telemetry);
    const bool stop = r.complete || r.telemetry.invalid_element || r.telemetry.api_disabled ||
                      n >= kChildReadPasses || deadline.is_expired();
    if (stop) {
      r.telemetry = total;
      return r;
    }
    const auto left = std::chrono::milliseconds(deadline.remaining_ms());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kChildReadPause)));
  }
}

}  // namespace drovik_macos::atspi
