// Draining one output stream of a program into a bounded text, on a thread of its own so
// that a program writing much output never blocks on a full pipe while the runner waits.
//
// With a tail the kept bytes live in a ring of exactly `tail` bytes: memory stays at the
// tail plus one read chunk, and each byte read costs the same however long the stream
// runs. A stopped drain (its Reader dropped, or its grace run out) answers nothing.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "subprocess/deadline.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_tools::subprocess {

namespace {

using vok_os::sync::CancelToken;

constexpr std::size_t kDrainChunk = 8192;

// The last `tail` bytes of everything appended (all of it without a tail), and how many
// bytes were dropped from the front.
class TailBuffer {
 public:
  explicit TailBuffer(std::optional<std::size_t> tail) : tail_(tail) {}

  void append(const char* data, std::size_t n) {
    if (!tail_) {
      kept_.append(data, n);
      return;
    }
    const std::size_t cap = *tail_;
    if (n >= cap) {  // only the chunk's own last bytes survive
      dropped_ += kept_.size() + (n - cap);
      kept_.assign(data + (n - cap), cap);
      head_ = 0;
      return;
    }
    std::size_t room = cap - kept_.size();  // non-zero only while the ring is filling
    std::size_t fill = std::min(room, n);
    kept_.append(data, fill);
    data += fill;
    n -= fill;
    if (n == 0) return;
    // Full: the n oldest bytes, starting at head_, make way for the new ones.
    dropped_ += n;
    std::size_t first = std::min(n, cap - head_);
    std::memcpy(kept_.data() + head_, data, first);
    std::memcpy(kept_.data(), data + first, n - first);
    head_ = (head_ + n) % cap;
  }

  std::string text(Decode decode) && {
    std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(head_), kept_.end());
    std::string decoded =
        decode == Decode::bytes ? std::move(kept_) : vok_core::text::lossy_utf8(kept_);
    if (dropped_ == 0) return decoded;
    return fmt::format("[{} earlier bytes not kept]\n{}", dropped_, decoded);
  }

 private:
  std::optional<std::size_t> tail_;
  std::string kept_;
  std::size_t head_ = 0;  // where the oldest byte is once the ring is full
  std::uint64_t dropped_ = 0;
};

// Reads `pipe` to its end (a read error counts as the end) and sends the text; sends
// nothing when `stop` fires first. The pipe is closed when this returns.
void drain_pipe(vok_os::fs::File pipe, std::optional<std::size_t> tail, Decode decode,
                const CancelToken& stop, const std::function<void(std::string_view)>& on_output,
                vok_os::sync::OneShot<std::string>::Sender done) {
  TailBuffer kept(tail);
  std::array<char, kDrainChunk> chunk;
  for (;;) {
    auto ready = vok_os::sync::wait_readable(pipe.fd(), stop);
    if (!ready) break;
    if (*ready == vok_os::sync::FdWait::cancelled) return;
    ssize_t n = ::read(pipe.fd(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kept.append(chunk.data(), static_cast<std::size_t>(n));
    if (on_output) on_output(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  (void)done.send(std::move(kept).text(decode));  // a receiver that went away wants nothing
}

}  // namespace

struct Reader::Task {
  CancelToken stop;
  vok_os::sync::OneShot<std::string>::Receiver result;
  std::jthread thread;

  ~Task() { halt(); }
  // Stops the drain and waits for its thread, which ends at once.
  void halt() {
    stop.cancel();
    if (thread.joinable()) thread.join();
  }
};

Reader::Reader(std::unique_ptr<Task> task) : task_(std::move(task)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Reader drain(std::optional<vok_os::fs::File> pipe, std::optional<std::size_t> tail,
             std::function<void(std::string_view)> on_output, Decode decode) {
  auto task = std::make_unique<Reader::Task>();
  auto [tx, rx] = vok_os::sync::OneShot<std::string>::channel();
  task->result = std::move(rx);
  if (!pipe) {
    (void)tx.send(std::string());  // the receiver is held right here
    return Reader(std::move(task));
  }
  task->thread = vok_os::sync::spawn_named(
      "tool-drain", [pipe = std::move(*pipe), tail, decode, stop = task->stop,
                     on_output = std::move(on_output), tx = std::move(tx)]() mutable {
        drain_pipe(std::move(pipe), tail, decode, stop, on_output, std::move(tx));
      });
  return Reader(std::move(task));
}

std::string Reader::finish(std::chrono::nanoseconds grace) && {
  if (!task_) return {};
  const auto never = CancelToken::never();
  auto deadline = detail::deadline_after(grace);
  auto text = deadline ? task_->result.recv_until(never, *deadline) : task_->result.recv(never);
  if (text) return std::move(*text);
  if (text.error() != vok_os::sync::WaitError::timed_out) return {};  // the drain failed
  task_->halt();
  auto late = task_->result.try_recv();  // it may have finished just now
  return late ? std::move(*late) : std::string();
}

}  // namespace vok_tools::subprocess
