// The DevTools connection of one browser: its writer and reader threads, calls with their
// time limit, popups from the buffered events, liveness and release.
#include "vok_browser/cdp/chrome.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "cdp/start.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_browser::cdp {

namespace {

namespace sync = vok_os::sync;

// A screenshot of a large window is the biggest message the browser sends: a few MB of
// base64. Anything far beyond that is not a browser talking.
constexpr std::size_t kMessageLimit = 64u << 20;

// The only writer to the pipe, so messages of several calling threads can't mix. It ends on
// `stop`, on a closed queue or on a write that fails for good, and closes the pipe as it goes,
// since it owns `out`.
void write_loop(vok_os::fs::File out, sync::Mpsc<std::string>::Receiver queue,
                sync::CancelToken stop) {
  sync::set_current_thread_name("cdp-writer");
  // SIGPIPE of a write to a closed pipe goes to this thread; blocked, the write fails with
  // EPIPE instead of ending the program.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    auto text = queue.recv(stop);
    if (!text) return;
    // A zero byte ends each message on the DevTools pipe. It is added before `rest` is taken,
    // because growing the string may move its characters.
    text->push_back('\0');
    std::string_view rest = *text;
    while (!rest.empty()) {
      const ssize_t n = ::write(out.fd(), rest.data(), rest.size());
      if (n > 0) {
        // A pipe may take only part of a message: if 65,536 of 100,000 bytes went, the remaining
        // 34,464 are written on the next round.
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The pipe is full. Waiting here with `stop` lets the thread end even when the browser no
        // longer reads.
        auto ready = sync::wait_writable(out.fd(), stop);
        if (ready && *ready == sync::FdWait::ready) continue;
      }
      return;  // the browser is gone: the queue goes with this thread, later sends fail
    }
  }
}

// The one reader: cuts the byte stream into messages and passes each to `deliver`, which gets both
// the waiting calls and the event buffer.
void read_loop(vok_os::fs::File in, std::shared_ptr<Pending> pending,
               std::shared_ptr<Events> events, sync::CancelToken stop) {
  sync::set_current_thread_name("cdp-reader");
  Framer framer(kMessageLimit);
  std::vector<std::string> messages;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto ready = sync::wait_readable(in.fd(), stop);
    if (!ready || *ready != sync::FdWait::ready) break;
    const ssize_t n = ::read(in.fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means that no process holds the write end any more; together with a read error it ends
    // the loop.
    if (n <= 0) break;
    if (!framer.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), messages)) break;
    for (auto& text : messages) {
      auto value = vok_core::json::parse(text);
      if (value) deliver(std::move(*value), *pending, *events);  // not JSON: dropped
    }
    // The vector is reused for the next read; left filled, its messages would be delivered twice.
    messages.clear();
  }
  // Each way out of the loop leads here. Without it, calls still waiting would sit out their whole
  // time limit.
  close_pending(*pending);
}

}  // namespace

// Shared by the callers and both threads. `pending` and `events` are shared pointers because the
// reader keeps its own hold on them. Where both process locks are held at once, `tree_mutex` is
// taken before `child_mutex`; keep that order.
struct Chrome::Inner {
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::optional<sync::Mpsc<std::string>::Sender> outbound;
  std::mutex child_mutex;
  std::optional<vok_os::process::Child> child;
  std::mutex tree_mutex;
  std::optional<vok_os::process::Tree> tree;
  sync::CancelToken stop;
  std::thread writer, reader;
};

// Builds a connection from two pipe ends and takes ownership of both. It sets no process, so
// `alive` then judges by the connection alone; `launch` adds the process afterwards.
std::shared_ptr<Chrome> Chrome::over(vok_os::fs::File to_browser, vok_os::fs::File from_browser) {
  auto inner = std::make_unique<Inner>();
  const int flags = ::fcntl(to_browser.fd(), F_GETFL);
  // With a blocking descriptor, a write to a full pipe would hold the writer where `stop` can't
  // reach it, and the join in the destructor would hang.
  if (flags >= 0) ::fcntl(to_browser.fd(), F_SETFL, flags | O_NONBLOCK);
  auto [tx, rx] = sync::Mpsc<std::string>::unbounded();
  inner->outbound.emplace(std::move(tx));
  inner->writer = std::thread(write_loop, std::move(to_browser), std::move(rx), inner->stop);
  inner->reader =
      std::thread(read_loop, std::move(from_browser), inner->pending, inner->events, inner->stop);
  return std::shared_ptr<Chrome>(new Chrome(std::move(inner)));
}

Chrome::Chrome(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

// The order matters: first the processes end and the child is reaped, then the queue is closed and
// `stop` cancelled, and last the threads are joined. A join before the cancel could wait without
// end.
Chrome::~Chrome() {
  {
    std::lock_guard lock(inner_->tree_mutex);
    inner_->tree.reset();  // SIGKILL to the whole group
  }
  {
    std::lock_guard lock(inner_->child_mutex);
    if (inner_->child) {
      (void)inner_->child->kill();  // already gone: nothing to do
      (void)inner_->child->wait(sync::CancelToken::never());
      inner_->child.reset();
    }
  }
  inner_->outbound.reset();
  inner_->stop.cancel();
  if (inner_->writer.joinable()) inner_->writer.join();
  if (inner_->reader.joinable()) inner_->reader.join();
}

// Ends the process but leaves the threads and the object in place. Afterwards `child` is empty
// while `pid_` is still set, which `alive` reads as dead.
void Chrome::end() {
  std::lock_guard tree_lock(inner_->tree_mutex);
  if (inner_->tree) inner_->tree->terminate();
  {
    std::lock_guard lock(inner_->child_mutex);
    if (inner_->child) {
      (void)inner_->child->kill();  // already gone: nothing to do
      (void)inner_->child->wait(sync::CancelToken::never());
      inner_->child.reset();
    }
  }
  // The group empties once its leader is reaped and its helpers have died.
  if (inner_->tree && inner_->tree->stop(sync::CancelToken::never())) inner_->tree.reset();
}

bool Chrome::alive() {
  {
    std::lock_guard lock(inner_->pending->mutex);
    if (inner_->pending->closed) return false;
  }
  std::lock_guard lock(inner_->child_mutex);
  // An empty `child` has two meanings, told apart by `pid_`: never set, the object came from
  // `over` alone and lives as long as its connection; set, the process was ended.
  if (!inner_->child) return !pid_.has_value();  // a connection without a process
  auto status = inner_->child->try_wait();
  // Alive only when the query worked and found no exit status; a failed query counts as dead.
  return status && !status->has_value();
}

Result<Json> Chrome::call(std::string_view method, Json params,
                          std::optional<std::string_view> session,
                          const sync::CancelToken& cancel) {
  return call_until(method, std::move(params), session, cancel, call_limit_);
}

// Sends one request and blocks until its answer, the limit, a cancel or the end of the connection.
// Several threads may call at once, as the id ties each answer to its caller.
Result<Json> Chrome::call_until(std::string_view method, Json params,
                                std::optional<std::string_view> session,
                                const sync::CancelToken& cancel, std::chrono::milliseconds limit) {
  const std::uint64_t id = next_id_->fetch_add(1);
  std::string text = request_text(id, method, params, session);
  auto [slot, answer] = sync::OneShot<Answer>::channel();
  Pending& pending = *inner_->pending;
  {
    std::lock_guard lock(pending.mutex);
    // Registered before the request is sent: a quick answer could otherwise reach the reader while
    // no entry exists for its id.
    pending.calls.emplace(id, std::move(slot));
  }
  // Whatever ends the wait, the entry goes with it.
  struct Forget {
    Pending& pending;
    std::uint64_t id;
    ~Forget() {
      std::lock_guard lock(pending.mutex);
      // Erasing an id that is already gone does nothing, so this holds whether or not the answer
      // took the entry out first.
      pending.calls.erase(id);
    }
  } forget{pending, id};
  if (!inner_->outbound || !inner_->outbound->try_send(std::move(text)))
    return std::unexpected(BrowserError(BrowserError::Kind::closed, "the browser closed"));
  auto got = answer.recv_until(cancel, sync::Clock::now() + limit);
  if (!got) {
    switch (got.error()) {
      case sync::WaitError::timed_out:
        return std::unexpected(BrowserError(BrowserError::Kind::no_answer,
                                            fmt::format("{}: the browser did not answer", method)));
      case sync::WaitError::cancelled:
        return std::unexpected(
            BrowserError(BrowserError::Kind::cancelled, fmt::format("{}: cancelled", method)));
      default:
        return std::unexpected(BrowserError(BrowserError::Kind::closed, "the browser closed"));
    }
  }
  // Two layers: `got` tells whether the wait brought an answer, `*got` whether that answer is a
  // result or an error. The error keeps its kind and gains the method's name.
  if (!*got)
    return std::unexpected(
        BrowserError(got->error().kind(), fmt::format("{}: {}", method, got->error().message())));
  return std::move(**got);
}

// Finds the newest buffered page creation with this context and opener, and removes its event, so
// one popup is handed out only once.
std::optional<std::string> Chrome::take_popup(std::string_view context, std::string_view opener) {
  Events& events = *inner_->events;
  std::lock_guard lock(events.mutex);
  const auto text_at = [](const Json& object, const char* key) -> const std::string* {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  for (auto it = events.messages.rbegin(); it != events.messages.rend(); ++it) {
    const Json& message = *it;
    const std::string* method = text_at(message, "method");
    if (!method || *method != "Target.targetCreated") continue;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) continue;
    const auto info = params->find("targetInfo");
    if (info == params->end()) continue;
    const std::string* in_context = text_at(*info, "browserContextId");
    const std::string* by = text_at(*info, "openerId");
    if (!in_context || *in_context != context || !by || *by != opener) continue;
    std::optional<std::string> target;
    // Copied before the erase, since `id` points into the message that is about to go. An event
    // without a target id is removed too and gives none.
    if (const std::string* id = text_at(*info, "targetId")) target = *id;
    // A reverse iterator's `base()` is one element further on. With events A, B, C and `it` at B,
    // `it.base()` is C and `std::next(it).base()` is B, the one to erase.
    events.messages.erase(std::next(it).base());
    return target;
  }
  return std::nullopt;
}

// Only looks and removes nothing, so asking again gives the same answer while the event stays
// buffered.
bool Chrome::gone(std::string_view target, std::string_view session) {
  Events& events = *inner_->events;
  std::lock_guard lock(events.mutex);
  for (const Json& message : events.messages) {
    if (!message.is_object()) continue;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) continue;
    const std::string method = message.value("method", "");
    // A crash or a destroyed page is reported by target id, a detach by session id, hence the two
    // parameters.
    if ((method == "Target.targetCrashed" || method == "Target.targetDestroyed") &&
        params->value("targetId", "") == target)
      return true;
    if (method == "Target.detachedFromTarget" && params->value("sessionId", "") == session)
      return true;
  }
  return false;
}

// ---- launch: the process is started by start.cpp, then owned here ----

Result<std::shared_ptr<Chrome>> Chrome::launch(const LaunchOptions& options) {
  auto started = VOK_TRY(start_browser(options));
  auto chrome = over(std::move(started.to_browser), std::move(started.from_browser));
  Inner& inner = *chrome->inner_;
  // Read while `started.child` still holds the process; it is moved away below, after the tree was
  // made from it.
  chrome->pid_ = started.child.id();
  {
    std::lock_guard lock(inner.tree_mutex);
    inner.tree.emplace(started.child);  // armed at once: a failed start ends the whole group
  }
  {
    std::lock_guard lock(inner.child_mutex);
    inner.child.emplace(std::move(started.child));
  }
  // The process may run without being ready. The first answer proves that both pipes work, and it
  // has its own limit instead of `call_limit_`.
  auto first = chrome->call_until("Browser.getVersion", Json::object(), std::nullopt,
                                  sync::CancelToken::never(), options.start_limit);
  // Returning here drops the only reference to `chrome`, whose destructor kills the group and
  // reaps the child.
  if (!first)
    return std::unexpected(
        BrowserError(BrowserError::Kind::unavailable, "the browser did not start within 10 s"));
  return chrome;
}

}  // namespace vok_browser::cdp
