// BlockingPool: a bounded queue of blocking jobs run by a fixed set of named threads.
#include "vok_os/sync/blocking_pool.hpp"

#include <algorithm>

#include "vok_os/sync/detail/wait.hpp"

namespace vok_os::sync {

BlockingPool::BlockingPool(std::string name, std::size_t threads, std::size_t queue_capacity)
    : name_(std::move(name)), capacity_(std::max<std::size_t>(queue_capacity, 1)) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.push_back(spawn_named(name_ + "-" + std::to_string(i), [this] { work(); }));
}

BlockingPool::~BlockingPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  dropped.clear();  // outside the lock: closes the receivers of jobs that never ran
  stop_.cancel();
  threads_.clear();  // joins
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

vok_core::Expected<void, WaitError> BlockingPool::enqueue(Job job, const CancelToken& token,
                                                          bool wait) {
  std::unique_lock lock(mutex_);
  if (wait) {
    auto room = detail::wait(lock, not_full_, token, std::nullopt,
                             [&] { return closed_ || jobs_.size() < capacity_; });
    if (!room) {
      lock.unlock();  // the job (and its sender) is destroyed outside the lock
      return std::unexpected(room.error());
    }
  }
  if (closed_) return std::unexpected(WaitError::closed);
  if (jobs_.size() >= capacity_) return std::unexpected(WaitError::full);
  jobs_.push_back(std::move(job));
  not_empty_.notify_one();
  return {};
}

void BlockingPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closed and nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
      not_full_.notify_one();
    }
    job();
  }
}

}  // namespace vok_os::sync
