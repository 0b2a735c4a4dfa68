// Threads kept for short jobs that must each start at once, reused from one job to the next.
//
//   static SpareThreads& runs = SpareThreads::kept("turn-run");
//   runs.start([tx, i]() mutable { (void)tx.send(run(i), CancelToken::never()); });
//
// A job never waits behind another: it starts on a thread left idle by an earlier job when
// there is one, on a new thread otherwise. Starting a thread costs far more than waking a
// waiting one (over 0.1 ms on some virtual machines), which adds up for a turn that starts a
// batch of runs and a model call at every step.
//
// Invariants: `start` never waits for a job. Every thread carries the instance's name. A
// thread whose job ended waits for the next one; one left without a job for `idle_for` ends,
// and no more than `most_idle` wait at once. A caller that needs a job's end waits for it by
// its own means (a channel, a latch). A job that throws ends the
// program, as an exception leaving any thread does. Instances made by `kept` are never
// destroyed, so threads still waiting at exit touch nothing that is gone; destroying another
// instance waits for its jobs under way, ends its idle threads and joins every thread, so
// that each has run its thread-exit handlers (libraries' per-thread state is freed there)
// before the destructor returns. A thread that ended is joined by the next `start`, which
// keeps a thread's stack from outliving it for long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vok_os::sync {

class SpareThreads {
 public:
  using Job = std::move_only_function<void()>;

  // Threads are named `name` (cut to 15 bytes).
  SpareThreads(std::string name, std::chrono::milliseconds idle_for, std::size_t most_idle);
  SpareThreads(const SpareThreads&) = delete;
  SpareThreads& operator=(const SpareThreads&) = delete;
  ~SpareThreads();

  // A new instance for the rest of the process: idle threads are kept for ten seconds, at
  // most 64 of them. Meant to be held in a function's static.
  static SpareThreads& kept(std::string name);

  // Runs `job` now.
  void start(Job job);

  // Threads waiting for a job, and threads alive (waiting or running a job).
  std::size_t idle() const;
  std::size_t alive() const;

 private:
  struct Worker;
  void serve(Worker* worker);
  // Joins, without the lock, the threads that have left `serve`.
  void join_ended(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  const std::chrono::milliseconds idle_for_;
  const std::size_t most_idle_;
  mutable std::mutex mutex_;
  std::condition_variable gone_;  // signalled when a thread ends
  std::vector<Worker*> idle_;     // the latest to go idle last: it is taken first
  // One per thread not joined yet.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t alive_ = 0;
  bool closing_ = false;
};

}  // namespace vok_os::sync
