// TimerService: one thread running timed and repeating callbacks in deadline order.
#include "vok_os/sync/timer_service.hpp"

#include <algorithm>

#include "vok_os/sync/thread_name.hpp"

namespace vok_os::sync {

// The thread may enter run() before this initialiser returns, so the members run() uses must be
// declared ahead of thread_.
TimerService::TimerService(std::string name)
    : thread_(spawn_named(std::move(name), [this](std::stop_token stop) { run(stop); })) {}

TimerService::~TimerService() {
  thread_.request_stop();
  // Joining comes before due_ is cleared because run() works on the map until it returns.
  // Callbacks still pending are dropped without being run.
  thread_ = {};  // joins; the condition variable wait ends on the stop request
  due_.clear();
}

TimerService::TimerId TimerService::after(std::chrono::nanoseconds delay, std::function<void()> f) {
  return schedule(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay),
                  std::chrono::nanoseconds(0), std::move(f));
}

TimerService::TimerId TimerService::every(std::chrono::nanoseconds interval,
                                          std::function<void()> f) {
  // The floor keeps a repeating timer's interval above zero: run() takes zero to mean one-shot,
  // and it also divides by the step.
  interval = std::max<std::chrono::nanoseconds>(interval, std::chrono::microseconds(1));
  return schedule(Clock::now() + std::chrono::duration_cast<Clock::duration>(interval), interval,
                  std::move(f));
}

TimerService::TimerId TimerService::schedule(Deadline due, std::chrono::nanoseconds interval,
                                             std::function<void()> f) {
  std::lock_guard lock(mutex_);
  TimerId id = next_id_++;
  // The id in the key keeps timers with equal deadlines apart and runs them in the order they were
  // scheduled. index_ holds the deadline so that cancel() can rebuild this key from the id alone.
  due_.emplace(Key{due, id}, Entry{std::move(f), interval});
  index_.emplace(id, due);
  cv_.notify_one();
  return id;
}

bool TimerService::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  // A repeating timer whose callback is running is in neither map, so it is cancelled through a
  // flag that run() reads afterwards. This does not wait for the callback, and a second cancel()
  // during the same run returns false.
  if (id != 0 && id == running_) {
    bool was = !running_cancelled_;
    running_cancelled_ = true;
    return was;
  }
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  auto node = due_.extract(Key{it->second, id});
  dropped = std::move(node.mapped().f);
  index_.erase(it);
  return true;
}

void TimerService::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin()->first.first;
    if (Clock::now() < first) {
      // Wakes early when an earlier timer is added or the service stops.
      cv_.wait_until(lock, stop, first,
                     [&] { return due_.empty() || due_.begin()->first.first < first; });
      continue;
    }
    // Taking the entry out of both maps leaves it owned by this thread, so the callback can call
    // after(), every() or cancel() while the lock is released.
    auto node = due_.extract(due_.begin());
    auto [due, id] = node.key();
    index_.erase(id);
    Entry entry = std::move(node.mapped());
    bool repeating = entry.interval.count() > 0;
    running_ = repeating ? id : 0;
    running_cancelled_ = false;
    lock.unlock();
    try {
      entry.f();
    } catch (...) {
    }
    lock.lock();
    running_ = 0;
    if (!repeating || running_cancelled_) {
      // The callback's captures are destroyed outside the lock, in case they call cancel().
      lock.unlock();
      entry.f = nullptr;
      lock.lock();
    } else {
      auto step = std::chrono::duration_cast<Clock::duration>(entry.interval);
      auto next = due + step;
      auto now = Clock::now();
      // The schedule stays on multiples of the step from the old deadline. With due 100, step 10
      // and now 135, next is 110, and adding (25 / 10 + 1) * 10 = 30 gives 140.
      if (next <= now) next += ((now - next) / step + 1) * step;  // skip missed runs
      due_.emplace(Key{next, id}, std::move(entry));
      index_.emplace(id, next);
    }
  }
}

}  // namespace vok_os::sync
