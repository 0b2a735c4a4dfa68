// The bounded runner: two drain threads, a polled exit, and a cleanup that kills the group.
#include "drovik_macos/system/subprocess.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/sync/oneshot.hpp"

namespace drovik_macos::system::subprocess {
namespace {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct DrainResult {
  std::string bytes;
  std::string tail;
  bool exceeded = false;
};
// A drain's one message: its stream, or the read error (errno).
using DrainMessage = vok_core::Expected<DrainResult, int>;

// One drain thread's receiving end; empty once its result was taken (or when its thread
// could not be started). `abnormal` is set by a thread that ended by an exception.
struct Slot {
  std::optional<vok_os::sync::OneShot<DrainMessage>::Receiver> rx;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> abnormal = std::make_shared<std::atomic<bool>>(false);
  Slot() = default;
  Slot(Slot&&) = default;
  // Only into a slot whose thread was never started.
  Slot& operator=(Slot&&) = default;
  ~Slot() {
    // A drain still blocked on its pipe (a descendant holds it open) ends by itself once the
    // pipe closes; it owns everything it touches.
    if (thread.joinable()) thread.detach();
  }
};

std::string os_text(int error) {
  return std::generic_category().message(error);
}

std::mutex hooks_mutex;
DrainHooks hooks;

DrainHooks drain_hooks() {
  const std::lock_guard held(hooks_mutex);
  return hooks;
}

// Reads the pipe to its end in chunks of 8 KiB: the first 8 MiB kept, the last 4 KiB rolling.
// A thread that cannot be started is the start error's text (the pipe is closed then); an
// exception on the thread ends it without a result, marked abnormal.
vok_core::Expected<Slot, std::string> spawn_drain(vok_os::fs::File pipe, std::string_view stream,
                                                  const DrainHooks& hook) {
  auto [tx, rx] = vok_os::sync::OneShot<DrainMessage>::channel();
  Slot slot;
  slot.rx = std::move(rx);
  try {
    if (hook.start) hook.start(stream);
    slot.thread = std::thread([pipe = std::move(pipe), tx = std::move(tx), abnormal = slot.abnormal,
                               read = hook.read, stream = std::string(stream)]() mutable {
      try {
        if (read) read(stream);
        DrainResult r;
        char buffer[8192];
        for (;;) {
          const ssize_t n = ::read(pipe.fd(), buffer, sizeof buffer);
          if (n < 0) {
            if (errno == EINTR) continue;
            (void)tx.send(std::unexpected(errno));
            return;
          }
          if (n == 0) break;
          const auto size = static_cast<std::size_t>(n);
          const std::size_t room = kCaptureLimit - r.bytes.size();
          r.bytes.append(buffer, std::min(room, size));
          if (room < size) r.exceeded = true;
          if (size >= kTailLimit) {
            r.tail.assign(buffer + size - kTailLimit, kTailLimit);
          } else {
            if (r.tail.size() + size > kTailLimit)
              r.tail.erase(0, r.tail.size() + size - kTailLimit);
            r.tail.append(buffer, size);
          }
        }
        (void)tx.send(std::move(r));
      } catch (...) {
        abnormal->store(true);
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return slot;
}

Result<DrainResult> receive(Slot& slot, std::string_view label, std::string_view stream,
                            Clock::time_point until) {
  const std::string what = std::string(label) + ": ";
  if (!slot.rx)
    return std::unexpected(
        AdapterError(ErrorCode::internal, what + "missing " + std::string(stream)));
  const auto timed_out = [&] {
    return std::unexpected(
        AdapterError(ErrorCode::timeout, what + "timed out draining " + std::string(stream))
            .with_suggestion("The target application may be busy or unresponsive"));
  };
  if (Clock::now() >= until) return timed_out();
  const auto panicked = [&] {
    return std::unexpected(
        AdapterError(ErrorCode::internal, what + std::string(stream) + " drain thread panicked"));
  };
  auto got = slot.rx->recv_until(vok_os::sync::CancelToken::never(), until);
  if (!got) {
    if (got.error() == vok_os::sync::WaitError::timed_out) return timed_out();
    slot.rx.reset();
    if (slot.thread.joinable()) slot.thread.join();
    if (slot.abnormal->load()) return panicked();
    return std::unexpected(AdapterError(
        ErrorCode::internal, what + std::string(stream) + " reader stopped unexpectedly"));
  }
  slot.rx.reset();
  if (slot.thread.joinable()) slot.thread.join();
  if (slot.abnormal->load()) return panicked();
  if (!*got)
    return std::unexpected(AdapterError(
        ErrorCode::internal, what + "read " + std::string(stream) + ": " + os_text(got->error())));
  return std::move(**got);
}

AdapterError output_limit_error(std::string_view label, const DrainResult& out,
                                const DrainResult& err) {
  return AdapterError(ErrorCode::app_unresponsive,
                      std::string(label) + ": subprocess output exceeded the capture limit")
      .with_details(json::Value{{"kind", "subprocess_output_limit"},
                                {"limit_bytes", kCaptureLimit},
                                {"stderr_exceeded", err.exceeded},
                                {"stderr_tail", vok_core::text::lossy_utf8(err.tail)},
                                {"stdout_exceeded", out.exceeded},
                                {"stdout_tail", vok_core::text::lossy_utf8(out.tail)}});
}

AdapterError cleanup_after_error(vok_os::process::Child& child, pid_t pid, Slot& err, Slot& out,
                                 std::string_view label, Clock::time_point until,
                                 AdapterError error) {
  std::vector<std::string> notes;
  if (::kill(-pid, SIGTERM) != 0 && errno != ESRCH)
    notes.push_back("SIGTERM process group " + std::to_string(pid) + ": " + os_text(errno));
  std::this_thread::sleep_until(std::min(Clock::now() + 25ms, until));
  int kill_error = 0;
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) kill_error = errno;
  const bool reaped = poll_reap(child, until);
  if (kill_error != 0) {
    const bool gone = reaped && kill_error == EPERM && ::kill(-pid, 0) != 0 && errno == ESRCH;
    if (!gone)
      notes.push_back("SIGKILL process group " + std::to_string(pid) + ": " + os_text(kill_error));
  }
  if (!reaped) notes.push_back("subprocess could not be reaped before cleanup deadline");
  (void)receive(err, label, "stderr", until);
  (void)receive(out, label, "stdout", until);
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    error = std::move(error).with_platform_detail(std::move(joined));
  }
  return error;
}

}  // namespace

bool poll_reap(vok_os::process::Child& child, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto status = child.try_wait();
    if (!status) return false;
    if (status->has_value()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(20ms, until - now));
  }
}

void set_drain_hooks_for_testing(DrainHooks set) {
  const std::lock_guard held(hooks_mutex);
  hooks = std::move(set);
}

std::chrono::nanoseconds cleanup_budget(std::chrono::nanoseconds remaining) {
  return std::min<std::chrono::nanoseconds>(remaining / 4, 250ms);
}

Result<RunOutput> run_with_deadline(vok_os::process::Command& command, std::string_view label,
                                    const drovik_core::Deadline& deadline) {
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.remaining());
  if (remaining <= std::chrono::nanoseconds::zero())
    return std::unexpected(
        AdapterError(ErrorCode::timeout, std::string(label) + " has no subprocess cleanup budget")
            .with_suggestion("The target application may be busy or unresponsive"));
  const auto now = Clock::now();
  const auto until = now + remaining;
  const auto work = until - cleanup_budget(remaining);
  command.process_group(0).streams(
      {.output = vok_os::process::Stdio::piped, .error = vok_os::process::Stdio::piped});
  auto started = command.spawn();
  if (!started)
    return std::unexpected(
        AdapterError(ErrorCode::internal, std::string(label) + ": " + started.error().message()));
  vok_os::process::Child child = std::move(*started);
  const pid_t pid = child.id().value_or(0);
  Slot out, err;
  const auto fail = [&](AdapterError e) {
    return std::unexpected(cleanup_after_error(child, pid, err, out, label, until, std::move(e)));
  };
  // A drain that could not be started leaves its stream without one: the run is stopped as
  // any failed run is.
  const DrainHooks hook = drain_hooks();
  const auto start = [&](Slot& slot, std::string_view stream,
                         std::optional<vok_os::fs::File> pipe) -> std::optional<AdapterError> {
    auto drain = spawn_drain(std::move(*pipe), stream, hook);
    if (!drain)
      return AdapterError(ErrorCode::internal,
                          std::string(label) + ": missing " + std::string(stream))
          .with_platform_detail(std::move(drain.error()));
    slot = std::move(*drain);
    return std::nullopt;
  };
  if (auto e = start(out, "stdout", child.take_stdout())) return fail(std::move(*e));
  if (auto e = start(err, "stderr", child.take_stderr())) return fail(std::move(*e));
  auto err_result = receive(err, label, "stderr", work);
  if (!err_result) return fail(err_result.error());
  auto out_result = receive(out, label, "stdout", work);
  if (!out_result) return fail(out_result.error());
  std::optional<vok_os::process::ExitStatus> status;
  for (;;) {
    if (Clock::now() >= work)
      return fail(AdapterError(ErrorCode::timeout, "Subprocess exceeded its work deadline")
                      .with_suggestion("The target application may be busy or unresponsive"));
    auto polled = child.try_wait();
    if (!polled)
      return fail(AdapterError(ErrorCode::internal,
                               "Could not inspect subprocess status: " + polled.error().message()));
    if (polled->has_value()) {
      status = **polled;
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(20ms, work - Clock::now()));
  }
  if (out_result->exceeded || err_result->exceeded)
    return std::unexpected(output_limit_error(label, *out_result, *err_result));
  return RunOutput{*status, std::move(out_result->bytes), std::move(err_result->bytes)};
}

}  // namespace drovik_macos::system::subprocess
