// One named thread that runs callbacks after a delay or at a fixed interval.
//
//   TimerService timers("timers");
//   auto id = timers.every(std::chrono::seconds(1), [&] { heartbeat(); });
//   timers.cancel(id);
//
// Invariants: callbacks run one at a time on the service's thread, in the order they fall
// due, so they must be short (hand longer work to a BlockingPool). After cancel() returns
// true the callback will not start again; a run already in progress on the timer thread
// finishes. A repeating timer keeps a fixed rate; runs it missed while the thread was busy
// are skipped, not bunched up. A callback that throws is ignored. Destroying the service
// drops every pending timer and joins the thread after the current callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "vok_os/sync/cancel.hpp"

namespace vok_os::sync {

class TimerService {
 public:
  using TimerId = std::uint64_t;

  explicit TimerService(std::string name);
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;
  ~TimerService();

  // Runs `f` once, `delay` from now.
  TimerId after(std::chrono::nanoseconds delay, std::function<void()> f);
  // Runs `f` every `interval`, the first time `interval` from now. Intervals below one
  // microsecond are taken as one microsecond.
  TimerId every(std::chrono::nanoseconds interval, std::function<void()> f);
  // True when the timer was pending or repeating and will not run again.
  bool cancel(TimerId id);

 private:
  struct Entry {
    std::function<void()> f;
    std::chrono::nanoseconds interval;  // zero: once
  };
  using Key = std::pair<Deadline, TimerId>;

  TimerId schedule(Deadline due, std::chrono::nanoseconds interval, std::function<void()> f);
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::map<Key, Entry> due_;
  std::unordered_map<TimerId, Deadline> index_;
  TimerId next_id_ = 1;
  TimerId running_ = 0;  // the repeating timer whose callback runs now
  bool running_cancelled_ = false;
  std::jthread thread_;
};

}  // namespace vok_os::sync
