// Long-lived child programs: line-at-a-time exchange, the standard-error tail, stopping
// the group; and the bounded parking of idle ones.
#include "vok_model/cli/live_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/process/pipe_signal.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_model::cli {

namespace sync = vok_os::sync;
using vok_os::IoError;
using vok_os::IoErrorKind;
using vok_os::IoResult;

// Runs child programs over three pipes: send and next_line exchange whole lines, while a reader
// thread keeps the end of standard error in a Tail shared with the process object. The pipes are
// non-blocking, so waits can end by a token, and a line's wait also by a deadline. Idle processes
// of all IdleProcesses tables are parked in one list under one mutex. Processes to be stopped are
// taken out under that mutex and stopped after it is released, because stopping can take seconds.
struct LiveProcess::Tail {
  mutable std::mutex mutex;
  std::condition_variable closed_cv;
  std::string text;
  bool closed = false;
};

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kStderrChunk = 1024;
constexpr auto kStopWait = std::chrono::seconds(5);

IoResult<void> set_nonblocking(int fd) {
  // The present flags are read first and kept, because F_SETFL replaces the whole set.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

// Keeps the tail of standard error until it closes or `stop` fires (the process is dropped).
void read_stderr(const vok_os::fs::File& err, LiveProcess::Tail& tail,
                 const sync::CancelToken& stop) {
  char chunk[kStderrChunk];
  for (;;) {
    const ssize_t n = ::read(err.fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read yet: waiting with `stop` is what lets the owner end this thread while the
    // pipe is still open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto ready = sync::wait_readable(err.fd(), stop);
      if (!ready || *ready != sync::FdWait::ready) break;
      continue;
    }
    // End of file and a read error both end the loop, and both mark the tail closed below, so
    // nobody goes on waiting for more.
    if (n <= 0) break;
    std::lock_guard lock(tail.mutex);
    append_stderr_tail(tail.text, std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  {
    // Set under the mutex, so a waiter cannot test `closed`, miss the notification and then sleep
    // through its whole limit.
    std::lock_guard lock(tail.mutex);
    tail.closed = true;
  }
  tail.closed_cv.notify_all();
}

}  // namespace

// The standard-error reader of one process, joined when the process is dropped: its wait is
// cancelled first, so a program that keeps the pipe open cannot hold the drop up.
struct LiveProcess::Reader {
  Reader(vok_os::fs::File err, std::shared_ptr<Tail> tail)
      : thread(sync::spawn_named("vok-cli-stderr",
                                 [err = std::move(err), tail = std::move(tail), stop = stop]() {
                                   read_stderr(err, *tail, stop);
                                 })) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    stop.cancel();
    thread.join();
  }
  // Must stay declared before `thread`: members are initialised in this order, and the thread's
  // function copies `stop` when it is created.
  sync::CancelToken stop;
  std::jthread thread;
};

void append_stderr_tail(std::string& tail, std::string_view chunk) {
  tail += vok_core::text::lossy_utf8(chunk);
  if (tail.size() <= kStderrTailBytes) return;
  // Drops the oldest bytes. With 5 bytes too many the cut starts at 5 and moves on while it points
  // inside a character, so the kept text may be a few bytes shorter than the limit.
  std::size_t cut = tail.size() - kStderrTailBytes;
  // Forward to the next character boundary: never a continuation byte first.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

std::string last_stderr_line(std::string_view text) {
  // Trimmed first, so a closing line break does not yield an empty last line: `a\nb\n` gives `b`.
  text = vok_core::text::trim_white_space(text);
  const auto at = text.rfind('\n');
  std::string_view line = at == std::string_view::npos ? text : text.substr(at + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

LiveProcess::LiveProcess(vok_os::process::Child child, vok_os::process::Tree tree,
                         vok_os::fs::File in, vok_os::fs::File out, std::shared_ptr<Tail> tail,
                         std::unique_ptr<Reader> reader)
    : child_(std::move(child)),
      tree_(std::move(tree)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      tail_(std::move(tail)),
      reader_(std::move(reader)) {}

// Defaulted here, where Reader is a complete type; destroying the unique pointer to it needs the
// full definition.
LiveProcess::LiveProcess(LiveProcess&&) noexcept = default;
LiveProcess& LiveProcess::operator=(LiveProcess&&) noexcept = default;
LiveProcess::~LiveProcess() = default;

IoResult<LiveProcess> LiveProcess::spawn(vok_os::process::Command cmd) {
  using vok_os::process::Stdio;
  cmd.streams({.input = Stdio::piped, .output = Stdio::piped, .error = Stdio::piped})
      .kill_on_drop(true);
  // Ended with this process, also a killed one: a program never outlives the runtime.
  auto child = VOK_TRY(vok_os::process::spawn_tied(std::move(cmd), SIGKILL));
  vok_os::process::Tree tree(child);
  // These dereferences rely on all three streams having been set to piped above.
  auto in = *child.take_stdin();
  auto out = *child.take_stdout();
  auto err = *child.take_stderr();
  VOK_TRY(set_nonblocking(in.fd()));
  VOK_TRY(set_nonblocking(out.fd()));
  VOK_TRY(set_nonblocking(err.fd()));
  // Shared between the reader thread and the returned object, so it lives as long as either needs
  // it.
  auto tail = std::make_shared<Tail>();
  auto reader = std::make_unique<Reader>(std::move(err), tail);
  return LiveProcess(std::move(child), std::move(tree), std::move(in), std::move(out),
                     std::move(tail), std::move(reader));
}

// `line` must not contain a line feed, or the program would see two lines. After an error or a
// cancellation part of the line may already be written, so another send would continue in the
// middle of it.
IoResult<void> LiveProcess::send(std::string_view line, const sync::CancelToken& token) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  std::string_view rest = bytes;
  // Held through the whole loop: writing to a pipe whose reader is gone raises SIGPIPE, which by
  // default would end this program.
  vok_os::process::PipeSignalBlock block;
  while (!rest.empty()) {
    const ssize_t n = ::write(stdin_.fd(), rest.data(), rest.size());
    if (n > 0) {
      // A pipe may take only part of the bytes; the loop goes on with the rest.
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(IoError(IoErrorKind::other, "failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const auto ready = VOK_TRY(sync::wait_writable(stdin_.fd(), token));
      if (ready == sync::FdWait::cancelled) return std::unexpected(IoError::cancelled());
      continue;
    }
    // Copied at once, because the calls that follow may change errno.
    const int err = errno;
    if (err == EPIPE) block.raised();
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

IoResult<OutputLine> LiveProcess::next_line(std::chrono::milliseconds limit,
                                            const sync::CancelToken& token) {
  // One deadline for the whole call, so a program that sends a few bytes at a time does not
  // restart the limit with each of them.
  const auto deadline = sync::Clock::now() + limit;
  for (;;) {
    // `scanned_` counts the bytes already known to hold no line feed. After a first chunk of 8192
    // bytes without one, the next search starts at 8192, so a long line is not searched from its
    // start for every chunk.
    const auto feed = buffer_.find('\n', scanned_);
    if (feed != std::string::npos) {
      std::string_view line(buffer_.data(), feed);
      if (line.ends_with('\r')) line.remove_suffix(1);
      OutputLine out{OutputLine::Kind::line, std::string(line)};
      // Removed before the UTF-8 check, so a bad line is reported once and the next call goes on
      // with the line after it.
      buffer_.erase(0, feed + 1);
      // The rest of the buffer may already hold further lines, so the search starts at its
      // beginning again.
      scanned_ = 0;
      if (!vok_core::text::valid_utf8(out.text))
        return std::unexpected(
            IoError(IoErrorKind::invalid_data, "stream did not contain valid UTF-8"));
      return out;
    }
    scanned_ = buffer_.size();
    // Tested before each read while the line is unfinished, so the buffer grows past the limit by
    // one chunk at most.
    if (buffer_.size() > kMaxLineBytes)
      return std::unexpected(IoError(IoErrorKind::invalid_data,
                                     "a line of the program's output is longer than 32 MiB"));
    // A last line without a line feed is still delivered. The call after it finds the buffer empty
    // and returns a default OutputLine, as does each later call.
    if (eof_) {
      if (buffer_.empty()) return OutputLine{};
      OutputLine out{OutputLine::Kind::line, std::move(buffer_)};
      // A moved-from string has an unspecified value, and the next call needs an empty one to
      // recognise the end.
      buffer_.clear();
      scanned_ = 0;
      if (out.text.ends_with('\r')) out.text.pop_back();
      if (!vok_core::text::valid_utf8(out.text))
        return std::unexpected(
            IoError(IoErrorKind::invalid_data, "stream did not contain valid UTF-8"));
      return out;
    }
    char chunk[kReadChunk];
    const ssize_t n = ::read(stdout_.fd(), chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::last_os_error());
    const auto ready = VOK_TRY(sync::wait_readable(stdout_.fd(), token, deadline));
    if (ready == sync::FdWait::cancelled) return std::unexpected(IoError::cancelled());
    // Bytes of an unfinished line stay in `buffer_`, so a later call can complete it.
    if (ready == sync::FdWait::timed_out) return OutputLine{OutputLine::Kind::timed_out, {}};
  }
}

void LiveProcess::stop() && {
  // The group is ended before the child itself is killed and waited for; that wait is bounded by
  // kStopWait, so a child that does not end cannot hold the caller for good.
  tree_.terminate();
  tree_.disarm();
  (void)child_.kill();
  (void)child_.wait_until(sync::CancelToken::never(), sync::Clock::now() + kStopWait);
  // Moving into a local destroys the process here, which closes the pipes and joins the error
  // reader before this returns, instead of whenever the caller's object goes.
  LiveProcess gone = std::move(*this);
}

bool LiveProcess::exited() {
  auto status = child_.try_wait();
  // A failed status query counts as exited, so a process whose state is unknown is not taken for a
  // running one.
  return !status || status->has_value();
}

std::string LiveProcess::stderr_tail() const {
  // Null once this object has been moved from.
  if (!tail_) return {};
  std::string copy;
  {
    std::lock_guard lock(tail_->mutex);
    copy = tail_->text;
  }
  return last_stderr_line(copy);
}

std::string LiveProcess::stderr_tail_after_exit(std::chrono::milliseconds limit) const {
  if (!tail_) return {};
  std::string copy;
  {
    std::unique_lock lock(tail_->mutex);
    // Returns at once when the output is already closed. When the limit passes first, whatever has
    // been read by then is used.
    tail_->closed_cv.wait_for(lock, limit, [&] { return tail_->closed; });
    copy = tail_->text;
  }
  return last_stderr_line(copy);
}

// The parked processes of every table, oldest first.
namespace {

struct Parked {
  std::uint64_t table;
  std::string key;
  LiveProcess process;
};

struct Parking {
  std::mutex mutex;
  std::list<Parked> entries;
  // Gives each table its own number. Atomic because the constructor takes one without holding the
  // mutex.
  std::atomic<std::uint64_t> next_id{1};
};

// Never deleted, so a table destroyed late in the program's exit can still reach the list to
// remove its entries.
Parking& parking() {
  static Parking* p = new Parking();  // lives to the end of the program
  return *p;
}

void stop_each(std::vector<LiveProcess> processes) {
  for (auto& p : processes) std::move(p).stop();
}

}  // namespace

IdleProcesses::IdleProcesses() : IdleProcesses(Bounds{}) {}

IdleProcesses::IdleProcesses(Bounds bounds)
    : id_(parking().next_id.fetch_add(1)), bounds_(bounds) {}

IdleProcesses::~IdleProcesses() {
  stop_all();
}

// Takes ownership of the process and replaces one already parked under the same key. With a bound
// of two per table and `a` and `b` parked, putting `c` stops `a`, the oldest.
void IdleProcesses::put(std::string key, LiveProcess process) {
  std::vector<LiveProcess> evicted;
  {
    auto& p = parking();
    std::lock_guard lock(p.mutex);
    for (auto it = p.entries.begin(); it != p.entries.end(); ++it) {
      if (it->table == id_ && it->key == key) {
        evicted.push_back(std::move(it->process));
        p.entries.erase(it);
        break;
      }
    }
    // Added at the back before the bounds are applied. As both bounds are raised to at least 1 and
    // eviction starts at the front, the new entry is never the one evicted.
    p.entries.push_back(Parked{id_, std::move(key), std::move(process)});
    std::size_t mine = 0;
    for (const auto& e : p.entries) mine += e.table == id_;
    for (auto it = p.entries.begin(); mine > std::max<std::size_t>(bounds_.per_table, 1);) {
      // Other tables' entries are stepped over here; only the total bound below may evict them.
      if (it->table != id_) {
        ++it;
        continue;
      }
      evicted.push_back(std::move(it->process));
      it = p.entries.erase(it);
      --mine;
    }
    // This bound spans all tables, so a put in one table can stop the oldest process of another.
    while (p.entries.size() > std::max<std::size_t>(bounds_.total, 1)) {
      evicted.push_back(std::move(p.entries.front().process));
      p.entries.pop_front();
    }
  }
  stop_each(std::move(evicted));
}

// Removes the entry and hands its ownership to the caller, so two callers cannot get the same
// process; a second take of that key finds nothing until it is put back.
std::optional<LiveProcess> IdleProcesses::take(std::string_view key) {
  auto& p = parking();
  std::lock_guard lock(p.mutex);
  for (auto it = p.entries.begin(); it != p.entries.end(); ++it) {
    if (it->table == id_ && it->key == key) {
      LiveProcess out = std::move(it->process);
      p.entries.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

void IdleProcesses::stop_all() {
  std::vector<LiveProcess> mine;
  {
    auto& p = parking();
    std::lock_guard lock(p.mutex);
    for (auto it = p.entries.begin(); it != p.entries.end();) {
      if (it->table == id_) {
        mine.push_back(std::move(it->process));
        it = p.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Done outside the lock, so other tables can park and take while these processes end.
  stop_each(std::move(mine));
}

std::size_t IdleProcesses::size() const {
  auto& p = parking();
  std::lock_guard lock(p.mutex);
  return static_cast<std::size_t>(std::count_if(p.entries.begin(), p.entries.end(),
                                                [&](const Parked& e) { return e.table == id_; }));
}

}  // namespace vok_model::cli
