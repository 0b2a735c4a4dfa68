/*
 * Turns a render plan into a PNG by running a supervisor program in a staged slot, with two
 * permits bounding the renders under way. render_owned takes a permit, stages, starts the
 * supervisor, trades request and reply with it over pipes, settles the slot from its exit status
 * and has the reply encoded. On the failure paths where cleanup stays in doubt, slot and permit
 * move together into quarantine or a reaping thread. The slot's cleanup flag goes off before the
 * supervisor starts and comes back on only after a confirmed exit or a failed start.
 */
#include "vok_design_render/render/render.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "render/bounded.hpp"
#include "render/output.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_design_render/png/png.hpp"
#include "vok_design_render/stage/stage.hpp"
#include "vok_os/process/pipe_signal.hpp"

extern char** environ;

namespace vok_design_render {

using vok_design::Error;
using vok_design::fail;
using Clock = std::chrono::steady_clock;

// eventfd gives -1 on failure. poll skips a negative descriptor, so exchange then notices a cancel
// only when its poll next returns, which takes at most about a second.
CancelSignal::CancelSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
CancelSignal::~CancelSignal() {
  if (fd_ >= 0) ::close(fd_);
}
void CancelSignal::cancel() {
  // The flag is set before the write, so a thread woken through the eventfd already finds it.
  // exchange never reads the counter back, so the descriptor stays readable after a cancel.
  cancelled_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

namespace {

// The process's two render permits.
struct Permits {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`; lowered in acquire_permit and raised in Permit::release.
  int free = 2;
};
Permits& permits() {
  static Permits* p = new Permits();  // never destroyed: background holders outlive main
  return *p;
}

// Move-only owner of one unit of `free`. A moved-from Permit holds nothing, so however often it is
// handed between threads and results, the unit is returned once.
class Permit {
 public:
  Permit() = default;
  // Does not touch the count: whoever passes true must already have lowered `free`, as
  // acquire_permit does under the lock.
  explicit Permit(bool held) : held_(held) {}
  Permit(Permit&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      // A permit already held goes back first; overwriting the flag would lose its unit for the
      // rest of the process.
      release();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~Permit() { release(); }
  void release() {
    if (!held_) return;
    // Cleared first, so the destructor after an explicit release does not raise the count a second
    // time.
    held_ = false;
    {
      std::lock_guard lock(permits().mutex);
      ++permits().free;
    }
    // Sent after the lock is dropped, so the woken thread does not run straight into a held mutex.
    // One unit came back, so one waiter is enough.
    permits().changed.notify_one();
  }

 private:
  bool held_ = false;
};

// Waits for a permit until `deadline` or the cancel.
Result<Permit> acquire_permit(Clock::time_point deadline, const CancelSignal& cancel) {
  std::unique_lock lock(permits().mutex);
  for (;;) {
    // The order of the three checks matters: a cancelled caller takes no permit even if one is
    // free, and a free permit is granted even when the deadline has passed, so a limit of 0 ms
    // still succeeds on an idle renderer.
    if (cancel.cancelled()) return fail("PNG rendering was cancelled");
    if (permits().free > 0) {
      --permits().free;
      return Permit(true);
    }
    if (Clock::now() >= deadline) return fail("PNG renderer is busy");
    // A cancel does not notify `changed`, so the wait is cut into 20 ms slices to notice it.
    permits().changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

constexpr BoundedTexts kStaging{"PNG staging timed out", "PNG staging failed: "};
constexpr BoundedTexts kVerification{"PNG verification timed out", "PNG verification failed: "};

// Exit codes 0 and 2 both mean that the supervisor cleaned up; 2 also means that the render
// failed, which render_owned tells apart later. Any other code, or death by a signal, leaves the
// state of the slot unknown.
bool confirmed(int status) {
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2);
}

// Keeps a slot whose cleanup was not confirmed out of use, with its permit, for the rest of the
// process: its lock descriptor stays open and the permit taken (its marker then keeps the slot
// refused after the process ends, until the computer restarts).
void quarantine(Staged staged, Permit permit) {
  staged.slot.cleanup = false;
  static std::mutex guard;
  // Never destroyed: what it holds is let go only by the end of the process.
  static auto* const kept = new std::vector<std::pair<Staged, Permit>>();
  std::lock_guard lock(guard);
  kept->emplace_back(std::move(staged), std::move(permit));
}

// Waits for a supervisor that did not end in time, then cleans or quarantines its slot.
void reap_later(pid_t pid, Staged staged, Permit permit) {
  // Detached, because the wait has no time limit and the caller has already answered. The thread
  // owns the slot and the permit, so neither can be reused while the supervisor may still be
  // running.
  std::thread([pid, staged = std::make_shared<Staged>(std::move(staged)),
               permit = std::make_shared<Permit>(std::move(permit))]() mutable {
    for (;;) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid) {
        if (confirmed(status)) {
          staged->slot.cleanup = true;
          // The slot is let go before the permit, so a render waiting for this permit does not
          // start while the slot is still held here.
          staged.reset();
          permit.reset();
        } else {
          std::fputs("PNG supervisor did not confirm cleanup\n", stderr);
          quarantine(std::move(*staged), std::move(*permit));
        }
        return;
      }
      if (errno == EINTR) continue;
      // No such child is left to wait for, so its exit status can never be learned and cleanup
      // counts as unconfirmed.
      if (errno == ECHILD) {
        std::fprintf(stderr, "PNG supervisor child ownership was lost: %s\n", std::strerror(errno));
        quarantine(std::move(*staged), std::move(*permit));
        return;
      }
      // Any other failure says nothing about the child, so slot and permit stay held and the wait
      // is repeated after a second.
      std::fprintf(stderr, "PNG supervisor has not been reaped: %s\n", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

struct Child {
  pid_t pid = -1;
  Fd input, output, errors;
};

// Everything that can fail without consequence, such as the descriptor copies and the pipes, comes
// before the slot is marked. On success the caller must reap the returned pid and set `cleanup`
// from its exit status.
Result<Child> start_supervisor(Staged& staged, const std::filesystem::path& renderer,
                               const IdentitySources& sources) {
  const std::string marker = staged.slot.marker_name();
  if (!vok_core::text::valid_utf8(marker)) return fail("Invalid renderer marker");
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + staged.slot.cache_path().string(),
      "TMPDIR=" + staged.slot.cache_path().string(),
      "VOK_DESIGN_SLOT_LOCK=1",
      "VOK_DESIGN_SLOT_MARKER=" + marker,
      "VOK_DESIGN_SLOT_TOKEN=" + staged.slot.boot(),
      "LANG=C.UTF-8",
  };
  VOK_TRY(staged.slot.verify());
  Fd lock = VOK_TRY(inheritable_copy(staged.slot.lock_fd()));
  Fd slots = VOK_TRY(inheritable_copy(staged.slot.slots_fd()));
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return fail("PNG renderer input is unavailable");
  Fd in_r(in[0]), in_w(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) return fail("PNG renderer output is unavailable");
  Fd out_r(out[0]), out_w(out[1]);
  if (pipe2(err, O_CLOEXEC) != 0) return fail("PNG renderer diagnostics are unavailable");
  Fd err_r(err[0]), err_w(err[1]);
  // Mark the slot (it must be marked before anything can run in it).
  VOK_TRY(staged.slot.mark_active(sources));
  // From here on the supervisor may be using the slot, so an early return must not clean it.
  staged.slot.cleanup = false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the new descriptor without close-on-exec, so the child keeps 0, 1, 2, 4 and 5
  // while the O_CLOEXEC pipe originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, lock.get(), 4);
  posix_spawn_file_actions_adddup2(&actions, slots.get(), 5);
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, which must stay unchanged until posix_spawn
  // returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = staged.supervisor.string();
  std::string argument = renderer.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message below uses `rc` and not errno.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // No process was started, so nothing can be using the slot and it may be cleaned again.
    staged.slot.cleanup = true;
    return std::unexpected(Error(fmt::format("Cannot start PNG renderer: {}", std::strerror(rc))));
  }
  // Only the parent's pipe ends are handed over. A write end of the outputs left open in this
  // process would keep exchange from ever seeing end of file.
  Child child;
  child.pid = pid;
  child.input = std::move(in_w);
  child.output = std::move(out_r);
  child.errors = std::move(err_r);
  return child;
}

// A write to a pipe whose reader may be gone: the failure comes back as EPIPE, not as the
// signal that would end the program.
ssize_t write_quietly(int fd, const void* data, std::size_t size) {
  vok_os::process::PipeSignalBlock block;
  const ssize_t n = ::write(fd, data, size);
  // Saved at once, since the calls that follow may change errno and the caller tells EAGAIN and
  // EINTR from real failures by it.
  const int err = errno;
  if (n < 0 && err == EPIPE) block.raised();
  errno = err;
  return n;
}

// Filled through a reference, so that `ownership_lost` reaches render_owned even when exchange
// returns an error.
struct Exchange {
  std::string out, err;
  int status = 0;
  bool ownership_lost = false;
};

// Sends the frame and reads both outputs to their end, then waits for the supervisor.
Result<Exchange> exchange(Child& child, const std::string& body, int ms, const CancelSignal& cancel,
                          Exchange& ex) {
  // The length has to fit the four-byte prefix.
  if (body.size() >= (1ull << 32)) return fail("PNG request exceeds limits");
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  // The length goes out highest byte first: a body of 74565 bytes (0x00012345) is preceded by 00
  // 01 23 45.
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame += body;
  // A blocking write of a frame larger than the pipe's free room would hold this thread past the
  // deadline and a cancel, and with the outputs unread both sides could wait on each other.
  fcntl(child.input.get(), F_SETFL, fcntl(child.input.get(), F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::size_t sent = 0;
  bool out_open = true, err_open = true;
  while (sent < frame.size() || out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // `left` is cut down to whole milliseconds, so less than one millisecond remaining already
    // counts as timed out.
    if (left.count() <= 0) return fail("PNG rendering timed out");
    pollfd fds[4];
    int count = 0;
    // Positions in `fds` shift as streams finish; -1 means not polled this round. Once the frame
    // is sent and the output has ended, only the cancel and `errors` remain, and at_err is 1.
    int at_in = -1, at_out = -1, at_err = -1;
    fds[count++] = {cancel.fd(), POLLIN, 0};
    if (sent < frame.size()) {
      at_in = count;
      fds[count++] = {child.input.get(), POLLOUT, 0};
    }
    if (out_open) {
      at_out = count;
      fds[count++] = {child.output.get(), POLLIN, 0};
    }
    if (err_open) {
      at_err = count;
      fds[count++] = {child.errors.get(), POLLIN, 0};
    }
    const int ready =
        poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(
          Error(fmt::format("Cannot read renderer output: {}", std::strerror(errno))));
    }
    if (cancel.cancelled()) return fail("PNG rendering was cancelled");
    // Covers a poll that ran out and one interrupted by a signal; `revents` is not looked at in
    // either case.
    if (ready <= 0) continue;
    if (at_in >= 0 && fds[at_in].revents != 0) {
      const ssize_t w = write_quietly(child.input.get(), frame.data() + sent, frame.size() - sent);
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return std::unexpected(
            Error(fmt::format("Cannot send renderer request: {}", std::strerror(errno))));
      }
      if (w > 0) sent += static_cast<std::size_t>(w);
    }
    auto drain = [&](int at, Fd& fd, std::string& into, std::size_t limit, bool& open) -> Status {
      // Any event counts, not just POLLIN: a hang-up without data must still reach the read, whose
      // end-of-file result clears `open` and lets the loop finish.
      if (at < 0 || fds[at].revents == 0) return {};
      if (VOK_TRY(read_output_piece(fd.get(), into, limit)) == OutputRead::ended) open = false;
      return {};
    };
    VOK_TRY(drain(at_out, child.output, ex.out, kMaxReply, out_open));
    VOK_TRY(drain(at_err, child.errors, ex.err, 65536, err_open));
  }
  // Closed outputs do not prove that the process has ended, so its exit is polled under the same
  // deadline and cancel.
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(child.pid, &status, WNOHANG);
    if (got == child.pid) {
      // The child is reaped and its pid may be reused by the system, so it must not be waited for
      // again. On the error returns the pid stays set for wait_exit and reap_later.
      child.pid = -1;
      ex.status = status;
      return ex;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) ex.ownership_lost = true;
      return std::unexpected(
          Error(fmt::format("Cannot wait for PNG renderer: {}", std::strerror(errno))));
    }
    if (cancel.cancelled()) return fail("PNG rendering was cancelled");
    if (Clock::now() >= deadline) return fail("PNG rendering timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits up to `ms` for the supervisor: its status, or none.
std::optional<int> wait_exit(pid_t pid, int ms) {
  // The child is checked before the clock, so even 0 ms picks up a supervisor that has already
  // ended. A failed waitpid also gives none, and reap_later then sorts out the cause.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int free_render_permits_for_testing() {
  std::lock_guard lock(permits().mutex);
  return permits().free;
}

// Each step has a limit of its own, counted from that step's start, so the whole call can take
// about the sum of them. Errors before the supervisor starts return directly; after that, every
// path first decides what becomes of the slot.
Result<RenderedPng> render_owned(vok_design_export::PngRenderPlan plan,
                                 const std::filesystem::path& renderer_root,
                                 const std::optional<std::filesystem::path>& replacement_renderer,
                                 std::shared_ptr<CancelSignal> cancel,
                                 const RenderLimitsForTesting& limits,
                                 const IdentitySources& sources) {
  const auto started = Clock::now();
  Permit permit =
      VOK_TRY(acquire_permit(started + std::chrono::milliseconds(limits.permit_ms), *cancel));
  // Staging, on a worker with the permit; a late result is dropped there (slot cleaned,
  // permit returned).
  using StageResult = std::pair<Result<Staged>, Permit>;
  // Shared, because the worker may outlive this call when staging times out or is cancelled.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto staged_pair = run_bounded<StageResult>(
      [plan = std::make_shared<const vok_design_export::PngRenderPlan>(std::move(plan)),
       renderer_root, stop, sources,
       permit = std::make_shared<Permit>(std::move(permit))]() mutable {
        // The worker sees `stop` and not the cancel signal; run_bounded sets it once its wait is
        // over.
        Result<Staged> staged = stage(*plan, renderer_root, *stop, sources);
        return StageResult{std::move(staged), std::move(*permit)};
      },
      limits.staging_ms, *cancel, stop, kStaging);
  // Two layers of failure: the outer one is a time-out, a cancel or a worker that threw, the inner
  // one is the error that stage itself returned.
  if (!staged_pair) return std::unexpected(staged_pair.error());
  if (!staged_pair->first) return std::unexpected(staged_pair->first.error());
  Staged staged = std::move(*staged_pair->first);
  // The permit is back with this call. It is declared before `staged`, so on an early return
  // `staged` is destroyed first.
  permit = std::move(staged_pair->second);

  const std::filesystem::path renderer =
      replacement_renderer ? *replacement_renderer : staged.renderer;
  Child child = VOK_TRY(start_supervisor(staged, renderer, sources));
  Exchange ex;
  auto exchanged = exchange(child, staged.body, limits.exchange_ms, *cancel, ex);
  child.input.reset();  // asks a supervisor that still runs to stop the renderer
  const std::uint32_t pw = staged.pixel_width, ph = staged.pixel_height;
  RenderedPng out;
  out.document_id = staged.document_id;
  out.document_digest = staged.document_digest;
  out.screen_id = staged.screen_id;
  out.revision = staged.revision;

  if (!exchanged) {
    const std::string text = exchanged.error().message();
    if (ex.ownership_lost) {
      quarantine(std::move(staged), std::move(permit));
      return std::unexpected(Error(text + "; renderer supervisor ownership was lost"));
    }
    // With its input closed above, the supervisor gets a last `exit_ms` to finish and report.
    auto status = wait_exit(child.pid, limits.exit_ms);
    if (status && confirmed(*status)) {
      staged.slot.cleanup = true;
      return std::unexpected(Error(text));
    }
    // It has ended, but with a status that does not vouch for the slot, so waiting longer would
    // bring nothing.
    if (status) {
      quarantine(std::move(staged), std::move(permit));
      return std::unexpected(Error(text + "; PNG supervisor did not confirm cleanup"));
    }
    // No status yet: the thread takes over slot, permit and the duty to reap, and the caller gets
    // its error without further delay.
    reap_later(child.pid, std::move(staged), std::move(permit));
    return std::unexpected(Error(text + "; PNG supervisor cleanup did not finish"));
  }

  const std::string diagnostics = vok_core::text::lossy_utf8(ex.err);
  if (!confirmed(ex.status)) {
    quarantine(std::move(staged), std::move(permit));
    return std::unexpected(Error("PNG supervisor did not confirm cleanup: " + diagnostics));
  }
  // Set ahead of the checks below, since a failed render or an empty reply still leaves a slot
  // that may be cleaned.
  staged.slot.cleanup = true;
  if (WEXITSTATUS(ex.status) == 2)
    return std::unexpected(Error("PNG renderer failed: " + diagnostics));
  if (ex.out.empty())
    return std::unexpected(Error("PNG renderer produced no image: " + diagnostics));

  using Verified = std::pair<Result<EncodedPng>, Permit>;
  auto verify_stop = std::make_shared<std::atomic<bool>>(false);
  // The permit goes along, so after a time-out it stays taken until the worker really stops, and
  // abandoned encoders still count against the two.
  auto verified = run_bounded<Verified>(
      [reply = std::move(ex.out), pw, ph, verify_stop,
       permit = std::make_shared<Permit>(std::move(permit))]() mutable {
        auto encoded = encode_native_srgb_png(reply, pw, ph, *verify_stop);
        // Returned before the result is handed over, so a caller who has the image finds the
        // permit already free. The pair then carries an empty Permit.
        permit->release();
        return Verified{std::move(encoded), Permit()};
      },
      limits.verify_ms, *cancel, verify_stop, kVerification);
  if (!verified) return std::unexpected(verified.error());
  if (!verified->first) return std::unexpected(verified->first.error());
  out.png = std::move(verified->first->bytes);
  out.sha256 = std::move(verified->first->sha256);
  out.width = pw;
  out.height = ph;
  return out;
}

}  // namespace vok_design_render
