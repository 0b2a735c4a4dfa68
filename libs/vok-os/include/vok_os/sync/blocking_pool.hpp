// A fixed set of named threads that run blocking jobs (store calls, file copies, process
// waits) taken from a bounded queue.
//
//   BlockingPool pool("blocking", 4, 256);
//   auto done = pool.submit([&] { return store.read(id); }, token);   // queue room or error
//   auto value = done->recv(token);                                  // the job's result
//
// Invariants: at most `threads` jobs run at once and at most `queue_capacity` wait; submit
// waits for room (cancellable), try_submit fails with `full` instead. Jobs start in the
// order they were queued. A job's result arrives through a one-shot receiver; a job that
// throws, or is dropped unrun at shutdown, closes its receiver without a value
// (WaitError::closed). Destroying the pool refuses new jobs, drops the queued ones, cancels
// token() for running jobs that watch it, and joins every thread after its current job.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_os::sync {

class BlockingPool {
 public:
  // The result type seen by receivers: void results arrive as std::monostate.
  template <class F>
  using ResultOf = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                      std::invoke_result_t<F&>>;
  template <class F>
  using Handle = typename OneShot<ResultOf<F>>::Receiver;

  // Threads are named "<name>-<i>" (cut to 15 bytes). threads and queue_capacity of 0 are
  // taken as 1.
  BlockingPool(std::string name, std::size_t threads, std::size_t queue_capacity);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `f`, waiting for room. Errors: cancelled, or closed when the pool shuts down.
  template <class F>
  vok_core::Expected<Handle<F>, WaitError> submit(F f, const CancelToken& token) {
    auto [tx, rx] = OneShot<ResultOf<F>>::channel();
    VOK_TRY(enqueue(wrap(std::move(f), std::move(tx)), token, true));
    return std::move(rx);
  }
  // Queues `f` only when there is room now; else `full`.
  template <class F>
  vok_core::Expected<Handle<F>, WaitError> try_submit(F f) {
    auto [tx, rx] = OneShot<ResultOf<F>>::channel();
    VOK_TRY(enqueue(wrap(std::move(f), std::move(tx)), CancelToken::never(), false));
    return std::move(rx);
  }

  // Cancelled when the pool shuts down; long jobs may watch it.
  CancelToken token() const { return stop_; }
  std::size_t queued() const;

 private:
  using Job = std::move_only_function<void()>;

  template <class F>
  static Job wrap(F f, typename OneShot<ResultOf<F>>::Sender tx) {
    return [f = std::move(f), tx = std::move(tx)]() mutable {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          f();
          (void)tx.send(std::monostate{});  // the caller may have dropped its handle
        } else {
          (void)tx.send(f());  // the caller may have dropped its handle
        }
      } catch (...) {
        // The sender is dropped unsent: the receiver sees `closed`.
      }
    };
  }

  vok_core::Expected<void, WaitError> enqueue(Job job, const CancelToken& token, bool wait);
  void work();

  std::string name_;
  std::size_t capacity_;
  CancelToken stop_;
  mutable std::mutex mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace vok_os::sync
