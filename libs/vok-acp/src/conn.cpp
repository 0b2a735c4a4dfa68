// The connection to an agent connector and the collector of its standard error; see conn.hpp.
#include "vok_acp/client/conn.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_acp/client/turn.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_os/process/pipe_signal.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_acp::client {

namespace {

namespace json = vok_core::json;

// The most one read asks for, so a line of 150 KiB arrives in three reads or more.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kTailKeep = 4000;
constexpr std::size_t kTailAfterCut = 2000;
constexpr std::size_t kTailChunk = 4096;

std::string os_text(int err) {
  return std::strerror(err);
}

// The request's id when the value is a response to it: a non-negative JSON integer equal to
// `id` (a text "1" is not 1).
bool answers(const json::Value& message, std::uint64_t id) {
  // nlohmann reports an unsigned number as an integer too, so the unsigned case is tested first.
  // The signed branch turns down a negative id before the cast, which would otherwise make a huge
  // positive number of it. A fraction such as 1.0 is no integer and never matches.
  const auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == id;
  }
  return false;
}

// Builds the Agent error from the "error" member of a response. Without a text "message" the whole
// value is dumped as JSON, so an error that is a bare string or number still shows up. Details are
// taken only from a text at data.details; any other form of "data" is left out.
AcpError agent_error(std::string_view method, const json::Value& error) {
  std::string message;
  if (error.is_object()) {
    if (const auto m = error.find("message"); m != error.end() && m->is_string())
      message = m->get<std::string>();
    else
      message = json::dump(error);
  } else {
    message = json::dump(error);
  }
  std::optional<std::string> details;
  if (error.is_object())
    if (const auto data = error.find("data"); data != error.end() && data->is_object())
      if (const auto d = data->find("details"); d != data->end() && d->is_string())
        details = d->get<std::string>();
  return AcpError::Agent{
      .step = std::string(step(method)), .message = std::move(message), .details = details};
}

}  // namespace

// These phrases complete the sentence "failed while ..." in AcpError::message(), so a new one has
// to fit after "while". A method not listed gets the general phrase.
std::string_view step(std::string_view method) {
  if (method == "initialize") return "starting";
  if (method == "session/new") return "opening its session";
  if (method == "session/load") return "loading its earlier session";
  if (method == "session/set_config_option") return "choosing its model";
  if (method == "session/set_mode") return "setting the mode that asks before a change";
  if (method == "session/prompt") return "working";
  return "talking to it";
}

Conn::Conn(vok_os::fs::File input, vok_os::fs::File output)
    : input_(std::move(input)), output_(std::move(output)) {}

// Writes one message as one line of JSON, the framing next_line() expects from the other side too.
// The dump must stay on a single line, because a line feed inside it would split the message. An
// error partway through may leave part of a line in the pipe.
std::expected<void, AcpError> Conn::send(const json::Value& message) {
  if (!input_.is_open()) return std::unexpected(AcpError::InputStopped{"its input is closed"});
  std::string line = json::dump(message);
  line.push_back('\n');
  std::string_view rest = line;
  // A connector that has ended leaves a pipe nobody reads: the write fails with EPIPE, and the
  // SIGPIPE it raises is kept from ending this process.
  vok_os::process::PipeSignalBlock block;
  while (!rest.empty()) {
    const ssize_t n = ::write(input_.fd(), rest.data(), rest.size());
    if (n < 0) {
      // A signal interrupted the write before any byte went out, so the same rest is tried again.
      if (errno == EINTR) continue;
      if (errno == EPIPE) block.raised();
      return std::unexpected(AcpError::InputStopped{os_text(errno)});
    }
    // A write that takes nothing would repeat forever, so it counts as a failure.
    if (n == 0) return std::unexpected(AcpError::InputStopped{"failed to write whole buffer"});
    // A pipe may take only part of the line: of 100000 bytes with 65536 written, the next pass
    // sends the other 34464.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A notification carries no id, so no response is awaited and success means only that the line was
// written.
std::expected<void, AcpError> Conn::notify(std::string_view method, const json::Value& params) {
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = params;
  return send(message);
}

void Conn::close_input() {
  (void)input_.close();
}

// Returns the next line with its line feed, reading only when the buffer holds no whole one. Bytes
// after that line stay in buffer_ for the next call. The line is made valid UTF-8 only once
// complete, so a character split between two reads is not damaged.
std::expected<LineRead, AcpError> Conn::next_line(const vok_os::sync::CancelToken& cancel) {
  for (;;) {
    // Only bytes not scanned before are searched, so a long line costs its length once.
    const std::size_t limit = std::min(buffer_.size(), kMaxLine);
    const std::size_t at = buffer_.find('\n', scanned_);
    if (at != std::string::npos && at < limit) {
      std::string line = buffer_.substr(0, at + 1);
      buffer_.erase(0, at + 1);
      // The remaining bytes move to the front and may already hold further lines, so the search
      // starts over at 0.
      scanned_ = 0;
      return vok_core::text::lossy_utf8(line);
    }
    scanned_ = limit;
    // The line feed counts toward the limit: a line of exactly kMaxLine bytes with its line feed
    // passes, and kMaxLine bytes without one fail. The buffer is kept, so a later call fails the
    // same way.
    if (buffer_.size() >= kMaxLine) return std::unexpected(AcpError::TooLarge{});

    auto ready = vok_os::sync::wait_readable(output_.fd(), cancel);
    if (!ready) return std::unexpected(AcpError::ReadFailed{ready.error().message()});
    if (*ready == vok_os::sync::FdWait::cancelled) return std::unexpected(AcpError::Cancelled{});
    // Never zero, because a full buffer has returned above; a read of zero bytes would look like
    // the end of the output. With 10 bytes left below kMaxLine, only 10 are asked for.
    const std::size_t want = std::min(kReadChunk, kMaxLine - buffer_.size());
    const std::size_t old = buffer_.size();
    buffer_.resize(old + want);
    const ssize_t n = ::read(output_.fd(), buffer_.data() + old, want);
    if (n < 0) {
      // errno is saved before other calls can change it, and the buffer is cut back so that the
      // unused room is not taken for received bytes.
      const int err = errno;
      buffer_.resize(old);
      if (err == EINTR || err == EAGAIN) continue;
      return std::unexpected(AcpError::ReadFailed{os_text(err)});
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) {
      // The end: a last line without its line feed still counts.
      if (buffer_.empty()) return LineRead{EndOfOutput{}};
      // Emptying the buffer here lets the next call meet the end again and report EndOfOutput.
      std::string line = std::exchange(buffer_, {});
      scanned_ = 0;
      return vok_core::text::lossy_utf8(line);
    }
  }
}

// Sends a request and serves whatever the agent sends until the response with this id arrives:
// updates go to the turn, permission requests are decided and answered, other requests are
// refused. All of it runs on the caller's thread, so a permission decision holds up reading until
// it is made.
std::expected<json::Value, AcpError> Conn::call(std::string_view method, const json::Value& params,
                                                Turn& turn,
                                                const vok_orchestrate::core::worker::WorkerJob& job,
                                                bool quiet) {
  const std::uint64_t id = ++next_id_;
  json::Value request = json::Value::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = std::string(method);
  request["params"] = params;
  if (auto sent = send(request); !sent) return std::unexpected(std::move(sent.error()));

  for (;;) {
    auto read = next_line(job.cancel);
    if (!read) return std::unexpected(std::move(read.error()));
    // The output ended before the response came, so the request can no longer be answered.
    if (std::holds_alternative<EndOfOutput>(*read)) return std::unexpected(AcpError::Stopped{});
    auto parsed = json::parse(std::get<std::string>(*read));
    if (!parsed || !parsed->is_object()) continue;  // not a message: skipped
    const json::Value& message = *parsed;

    // A text "method" marks a request or notification from the agent. It is tested before the id,
    // since the agent numbers its own requests and one of them may carry the same id as ours.
    const auto m = message.find("method");
    if (m != message.end() && m->is_string()) {
      const std::string& name = m->get_ref<const std::string&>();
      const auto p = message.find("params");
      if (name == "session/update") {
        // Quiet drops updates only; permission requests are still decided and answered.
        if (quiet) continue;
        // Stays null when params hold no "update", and the turn is called all the same.
        json::Value update;
        if (p != message.end() && p->is_object())
          if (const auto u = p->find("update"); u != p->end()) update = *u;
        turn.update(update, job);
        continue;
      }
      const auto has_id = message.find("id");
      if (name == "session/request_permission") {
        static const json::Value kNull;
        auto outcome = turn.permission(p != message.end() ? *p : kNull, job);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        json::Value answer = json::Value::object();
        answer["jsonrpc"] = "2.0";
        answer["id"] = has_id != message.end() ? *has_id : json::Value();
        answer["result"] = json::Value::object();
        answer["result"]["outcome"] = std::move(*outcome);
        if (auto sent = send(answer); !sent) return std::unexpected(std::move(sent.error()));
        continue;
      }
      // An unknown request gets JSON-RPC's "method not found", so the agent is not left waiting.
      // Without an id it is a notification, which takes no reply.
      if (has_id != message.end()) {
        json::Value refusal = json::Value::object();
        refusal["jsonrpc"] = "2.0";
        refusal["id"] = *has_id;
        refusal["error"] = json::Value::object();
        refusal["error"]["code"] = -32601;
        refusal["error"]["message"] = fmt::format("{} is not offered", name);
        if (auto sent = send(refusal); !sent) return std::unexpected(std::move(sent.error()));
      }
      continue;
    }

    // A response with another id, such as one to an earlier call that was given up, is passed
    // over.
    if (!answers(message, id)) continue;
    // An error is looked for first, so it wins over a result in the same message. A response with
    // neither gives null.
    if (const auto e = message.find("error"); e != message.end())
      return std::unexpected(agent_error(method, *e));
    const auto r = message.find("result");
    return r != message.end() ? *r : json::Value();
  }
}

// Starts a thread that drains the standard error to its end, so a connector that writes much there
// does not block on a full pipe. Without a file the empty text is sent at once and no thread
// starts.
Tail::Tail(std::optional<vok_os::fs::File> error) {
  auto [tx, rx] = vok_os::sync::OneShot<std::string>::channel();
  text_ = std::move(rx);
  if (!error) {
    (void)tx.send(std::string());
    return;
  }
  // The thread owns the file and the sending end and works on its own copy of the stop token, so
  // it touches no member of Tail.
  reader_ = vok_os::sync::spawn_named(
      "acp-tail", [stop = stop_, tx = std::move(tx), file = std::move(*error)]() mutable {
        std::string kept;
        char chunk[kTailChunk];
        for (;;) {
          auto ready = vok_os::sync::wait_readable(file.fd(), stop);
          if (!ready || *ready == vok_os::sync::FdWait::cancelled) break;
          const ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          kept.append(chunk, static_cast<std::size_t>(n));
          // Cutting to well below the bound spares an erase on every later chunk: 3000 bytes held
          // and 1500 read make 4500, of which the first 2500 go. The cut may fall inside a
          // character, which lossy_utf8 mends at the end.
          if (kept.size() > kTailKeep) kept.erase(0, kept.size() - kTailAfterCut);
        }
        (void)file.close();
        (void)tx.send(vok_core::text::lossy_utf8(kept));
      });
}

// Cancel comes before join: another process may still hold the pipe open, and the thread would
// then wait for an end that does not come.
Tail::~Tail() {
  stop_.cancel();
  if (reader_.joinable()) reader_.join();
}

// The text arrives only when the reader has finished, so none is returned while the pipe is still
// open after the wait.
std::optional<std::string> Tail::text(std::chrono::milliseconds wait) {
  auto got =
      text_.recv_until(vok_os::sync::CancelToken::never(), vok_os::sync::Clock::now() + wait);
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace vok_acp::client
