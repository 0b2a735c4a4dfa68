// A blocking step of a render (staging, verification) run on a worker thread of its own and
// waited for within a time limit and against the caller's cancel. A result that comes after
// the wait ended is dropped by the worker, which releases what it holds; `stop` is set when the
// wait ends, whatever its outcome, so a worker still running stops at its next check. A worker
// that cannot be started, or that ends without a result, is the step's failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "vok_design/error.hpp"
#include "vok_design_render/render/render.hpp"

namespace vok_design_render {

// What a bounded step answers when it does not finish: its time-out and the prefix of a
// worker's failure ("PNG staging timed out", "PNG staging failed: ").
struct BoundedTexts {
  std::string_view timed_out;
  std::string_view failed;
};

namespace bounded_detail {

template <class T>
struct Handoff {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  std::optional<std::string> failure;
  bool abandoned = false;
};

inline std::string what_failed(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace bounded_detail

template <class T, class F>
vok_design::Result<T> run_bounded(F work, int ms, const CancelSignal& cancel,
                                  const std::shared_ptr<std::atomic<bool>>& stop,
                                  const BoundedTexts& texts) {
  using Clock = std::chrono::steady_clock;
  auto handoff = std::make_shared<bounded_detail::Handoff<T>>();
  auto failed = [&](const std::string& why) {
    stop->store(true, std::memory_order_release);
    return std::unexpected(vok_design::Error(std::string(texts.failed) + why));
  };
  try {
    std::thread([handoff, work = std::move(work)]() mutable {
      std::optional<T> value;
      std::optional<std::string> failure;
      try {
        value.emplace(work());
      } catch (...) {
        failure = bounded_detail::what_failed(std::current_exception());
      }
      std::unique_lock lock(handoff->mutex);
      if (handoff->abandoned) {
        lock.unlock();
        return;  // `value` is dropped here, outside the lock
      }
      if (value) {
        handoff->value.emplace(std::move(*value));
      } else {
        handoff->failure = std::move(failure);
      }
      handoff->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return failed(e.what());
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(handoff->mutex);
  std::optional<std::string_view> ended;
  while (!handoff->value && !handoff->failure) {
    if (cancel.cancelled()) {
      ended = "PNG rendering was cancelled";
      break;
    }
    if (Clock::now() >= deadline) {
      ended = texts.timed_out;
      break;
    }
    handoff->done.wait_for(lock, std::chrono::milliseconds(20));
  }
  stop->store(true, std::memory_order_release);
  if (handoff->failure) return failed(*handoff->failure);
  if (!handoff->value) {
    handoff->abandoned = true;
    return std::unexpected(vok_design::Error(std::string(*ended)));
  }
  return std::move(*handoff->value);
}

}  // namespace vok_design_render
