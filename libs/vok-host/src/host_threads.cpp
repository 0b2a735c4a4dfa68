// The host's own threads (host_threads.hpp).
#include "host_threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "vok_os/sync/detail/wait.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_host {

struct HostThreads::State {
  struct Entry {
    std::thread thread;
    // Set under `mutex` as the thread's last step; shared, as a thread let go by the set's
    // end outlives its entry.
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
  };
  std::mutex mutex;
  std::condition_variable_any ended;  // a thread has ended
  bool closed = false;
  std::list<Entry> entries;  // one per thread not joined yet
  std::shared_ptr<const std::function<void()>> hold;

  // Joins the threads that have ended. Under `mutex`: each has nothing left to do but return.
  void join_ended() {
    std::erase_if(entries, [](Entry& e) {
      if (!*e.done) return false;
      e.thread.join();
      return true;
    });
  }
  bool all_ended() const {
    return std::ranges::all_of(entries, [](const Entry& e) { return *e.done; });
  }
};

HostThreads::HostThreads() : state_(std::make_shared<State>()) {}

HostThreads::~HostThreads() {
  std::list<State::Entry> entries;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    entries.swap(state_->entries);
  }
  for (State::Entry& e : entries) {
    if (e.thread.get_id() == std::this_thread::get_id())
      e.thread.detach();  // it let the host go itself: its last step only tells `state_`
    else
      e.thread.join();
  }
}

bool HostThreads::start(std::string_view name, Job job) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  state_->join_ended();
  State::Entry& entry = state_->entries.emplace_back();
  entry.thread = std::thread([state = state_, done = entry.done, name = std::string(name),
                              hold = state_->hold, job = std::move(job)]() mutable {
    vok_os::sync::set_current_thread_name(name);
    job();
    if (hold) (*hold)();
    // What the job holds goes here, on its own thread; the set may go with it.
    job = nullptr;
    std::lock_guard end(state->mutex);
    *done = true;
    state->ended.notify_all();
  });
  return true;
}

void HostThreads::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

bool HostThreads::wait_ended(std::optional<vok_os::sync::Deadline> deadline,
                             const vok_os::sync::CancelToken& cancel) {
  std::unique_lock lock(state_->mutex);
  const bool ended = vok_os::sync::detail::wait(lock, state_->ended, cancel, deadline, [&] {
                       return state_->all_ended();
                     }).has_value();
  state_->join_ended();
  return ended;
}

void HostThreads::hold_ends(std::function<void()> hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold = hold ? std::make_shared<const std::function<void()>>(std::move(hold)) : nullptr;
}

}  // namespace vok_host
