// Reused threads for jobs that start at once (see spare_threads.hpp).
#include "vok_os/sync/spare_threads.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "vok_os/sync/thread_name.hpp"

namespace vok_os::sync {

// One thread's slot: the job handed to it, under the instance's lock. The instance owns it
// until the thread has been joined.
struct SpareThreads::Worker {
  std::condition_variable handed;
  std::optional<Job> job;
  std::thread thread;
  bool ended = false;  // the thread has left `serve`
};

SpareThreads::SpareThreads(std::string name, std::chrono::milliseconds idle_for,
                           std::size_t most_idle)
    : name_(std::move(name)), idle_for_(idle_for), most_idle_(most_idle) {}

SpareThreads::~SpareThreads() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  for (Worker* w : idle_) w->handed.notify_one();
  gone_.wait(lock, [&] { return alive_ == 0; });
  join_ended(lock);
}

SpareThreads& SpareThreads::kept(std::string name) {
  // Never destroyed: threads still waiting at exit keep using it.
  return *new SpareThreads(std::move(name), std::chrono::seconds(10), 64);
}

void SpareThreads::start(Job job) {
  std::unique_lock lock(mutex_);
  join_ended(lock);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job.emplace(std::move(job));
    w->handed.notify_one();
    return;
  }
  auto owned = std::make_unique<Worker>();
  Worker* w = owned.get();
  w->job.emplace(std::move(job));
  ++alive_;
  lock.unlock();
  std::thread thread;
  try {
    thread = std::thread([this, w] { serve(w); });
  } catch (...) {
    lock.lock();
    --alive_;
    gone_.notify_all();
    throw;  // as a thread that cannot be started anywhere else
  }
  // The thread may already have ended; it is joined all the same, by a later `start` or the
  // destructor.
  lock.lock();
  w->thread = std::move(thread);
  workers_.push_back(std::move(owned));
}

void SpareThreads::serve(Worker* w) {
  set_current_thread_name(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    Job job = std::move(*w->job);
    w->job.reset();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the thread is handed on
    lock.lock();
    if (closing_ || idle_.size() >= most_idle_) break;
    idle_.push_back(w);
    const bool handed =
        w->handed.wait_for(lock, idle_for_, [&] { return w->job.has_value() || closing_; });
    if (!handed || !w->job) {
      // Still listed as idle (nobody took it): it leaves the list before it ends.
      std::erase(idle_, w);
      break;
    }
  }
  w->ended = true;
  --alive_;
  gone_.notify_all();
}

void SpareThreads::join_ended(std::unique_lock<std::mutex>& lock) {
  std::vector<std::unique_ptr<Worker>> ended;
  std::erase_if(workers_, [&](std::unique_ptr<Worker>& w) {
    if (!w->ended) return false;
    ended.push_back(std::move(w));
    return true;
  });
  if (ended.empty()) return;
  // An ended thread takes no lock on its way out, so joining cannot wait on a caller of
  // this instance.
  lock.unlock();
  for (auto& w : ended) w->thread.join();
  lock.lock();
}

std::size_t SpareThreads::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t SpareThreads::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

}  // namespace vok_os::sync
