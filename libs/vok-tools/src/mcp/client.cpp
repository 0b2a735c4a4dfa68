// The MCP client: starting the server, the reader thread that routes replies to the
// requests waiting for them, writing requests, and the handshake.
//
// Invariants:
//   - Every request has a slot in `pending` from before its line is written until its reply
//     is routed to it or it gives up; the reader hands a reply only to a slot it finds, so a
//     reply to a request that gave up (time-out, cancellation) is dropped.
//   - Once the server's output has ended, `ended` is set, every waiting request sees its
//     slot closed, and no new slot is made.
//   - Only the input lock is held while a line is written (the descriptor is non-blocking
//     and the wait for room is cancellable); no lock is held while a reply is awaited.
//   - A line cut short by a cancelled or timed-out write would run into the next request,
//     so the input is closed then: later writes fail with EPIPE.
#include "vok_tools/mcp/client.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "mcp/json_member.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_core/version.hpp"
#include "vok_os/find.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/pipe_signal.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_os/sync/oneshot.hpp"

namespace vok_tools::mcp {

namespace {

using vok_os::IoError;
using vok_os::sync::CancelToken;
using vok_os::sync::Clock;
using vok_os::sync::Deadline;
using vok_os::sync::FdWait;
using vok_os::sync::WaitError;

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kClientName = "vok";
constexpr std::size_t kReaderBuffer = 8192;

AdapterError mcp_error(std::string text) {
  return AdapterError(AdapterError::Tool{std::move(text)});
}

// Why a write did not complete.
struct WriteFailure {
  std::optional<IoError> io;  // the system's error; none when the wait was given up
  WaitError wait = WaitError::closed;
};

// A reply line as read: its value, or why it could not be read.
using Reply = vok_core::Expected<Value, std::string>;

// The id of a reply when it is a non-negative JSON integer.
std::optional<std::uint64_t> reply_id(const Value& reply) {
  const Value* id = detail::object_member(reply, "id");
  if (!id || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  auto n = id->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string trimmed_text(std::string_view s) {
  return std::string(vok_core::text::trim_white_space(s));
}

bool json_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The id of a line that looks like a JSON object but does not read as JSON (nested too deep,
// cut short, broken further on): the value of its top-level "id" member when that is a
// non-negative integer written plainly. One pass without recursion, so the cost stays linear
// whatever the nesting; strings are skipped with their escapes, keys compared as written.
std::optional<std::uint64_t> unread_reply_id(std::string_view s) {
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < s.size() && json_blank(s[i])) ++i;
  };
  skip_blanks();
  if (i == s.size() || s[i] != '{') return std::nullopt;
  ++i;
  std::size_t depth = 1;  // objects and arrays open around the scan
  bool expect_key = true;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t start = ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return std::nullopt;
      const std::string_view text = s.substr(start, i - start);
      ++i;
      if (depth != 1 || !expect_key) continue;
      expect_key = false;
      skip_blanks();
      if (i == s.size() || s[i] != ':') return std::nullopt;
      ++i;
      if (text != "id") continue;
      skip_blanks();
      std::uint64_t id = 0;
      const std::size_t digits = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (__builtin_mul_overflow(id, 10u, &id) ||
            __builtin_add_overflow(id, static_cast<unsigned>(s[i] - '0'), &id))
          return std::nullopt;
        ++i;
      }
      if (i == digits || i == s.size()) return std::nullopt;
      if (!json_blank(s[i]) && s[i] != ',' && s[i] != '}') return std::nullopt;
      return id;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return std::nullopt;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

// The state of one running server. The reader thread works on it through a plain pointer:
// the destructor stops and joins the reader before any member goes.
struct McpClient::Conn {
  struct Input {
    vok_os::fs::File pipe;  // the server's standard input, non-blocking; closed when broken
    std::uint64_t last_id = 0;
  };

  Conn(vok_os::process::Child c, vok_os::process::Tree t, vok_os::fs::File in)
      : child(std::move(c)), tree(std::move(t)), input(Input{std::move(in), 0}) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ~Conn() {
    {
      std::lock_guard lock(process_mutex);
      // The whole group first (the handle kills it once, when armed), then the child alone in
      // case it left its group, then reap it so no zombie stays.
      { vok_os::process::Tree group = std::move(tree); }
      (void)child.kill();  // best effort: it may have exited and been reaped already
      (void)child.wait(CancelToken::never());  // reaps; a SIGKILLed child always ends
    }
    reader_stop.cancel();
    if (reader.joinable()) reader.join();
  }

  void start_reader(vok_os::fs::File out) {
    reader = std::thread([this, out = std::move(out)]() mutable { read_lines(std::move(out)); });
  }

  // The reader thread's loop: whole lines out of 8 KiB reads, each handed to route(). The
  // descriptor is non-blocking: it waits (cancellably) only when nothing is there to read.
  void read_lines(vok_os::fs::File out) {
    std::string line;
    char buffer[kReaderBuffer];
    while (!reader_stop.cancelled()) {
      ssize_t n = ::read(out.fd(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        auto ready = vok_os::sync::wait_readable(out.fd(), reader_stop);
        if (!ready || *ready != FdWait::ready) break;
        continue;
      }
      if (n <= 0) break;  // end of file or a read error
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      // A line longer than the bound, or one that is not valid UTF-8, ends the stream.
      bool unreadable = false;
      while (!chunk.empty()) {
        const std::size_t end = chunk.find('\n');
        const std::string_view part = chunk.substr(0, end);
        if (line.size() + part.size() > max_line_bytes) {
          unreadable = true;
          break;
        }
        line.append(part);
        if (end == std::string_view::npos) break;
        chunk.remove_prefix(end + 1);
        if (!vok_core::text::valid_utf8(line)) {
          unreadable = true;
          break;
        }
        route(line);
        line.clear();
      }
      if (unreadable) break;
    }
    end_stream();
  }

  // Hands one line of output to the request waiting for its id, or drops it.
  void route(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    {
      std::lock_guard lock(pending_mutex);
      if (pending.empty()) return;  // nobody waits: no need to read the line at all
    }
    const std::string text = trimmed_text(line);
    if (text.empty()) return;
    auto parsed = vok_core::json::parse(text);
    Reply reply =
        parsed ? Reply(std::move(*parsed)) : Reply(std::unexpect, parsed.error().message());
    // A line that does not read is dropped (a log line, other text), unless it carries the id
    // of a waiting request: that request fails now. Dropped, its reply would be lost and the
    // request left waiting: a `tools/call` has no time-out, so until its turn is cancelled.
    auto id = reply ? reply_id(*reply) : unread_reply_id(text);
    if (!id) return;  // a notification, a request from the server, an id we never send
    vok_os::sync::OneShot<Reply>::Sender waiter;
    {
      std::lock_guard lock(pending_mutex);
      auto it = pending.find(*id);
      if (it == pending.end()) return;  // a late reply to a request that gave up
      waiter = std::move(it->second);
      pending.erase(it);
    }
    (void)waiter.send(std::move(reply));  // a receiver gone at this instant gave up: drop it
  }

  void end_stream() {
    std::unordered_map<std::uint64_t, vok_os::sync::OneShot<Reply>::Sender> closed;
    {
      std::lock_guard lock(pending_mutex);
      ended = true;
      closed.swap(pending);
    }
    // Dropping the senders tells every waiting request that the stream is closed.
  }

  // A slot for the reply of `id`; false once the stream has ended.
  bool expect(std::uint64_t id, vok_os::sync::OneShot<Reply>::Sender waiter) {
    std::lock_guard lock(pending_mutex);
    if (ended) return false;
    pending.emplace(id, std::move(waiter));
    return true;
  }

  void forget(std::uint64_t id) {
    vok_os::sync::OneShot<Reply>::Sender dropped;
    std::lock_guard lock(pending_mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    dropped = std::move(it->second);
    pending.erase(it);
  }

  // Writes one whole line to the server's input.
  static vok_core::Expected<void, WriteFailure> write_line(Input& in, std::string_view line,
                                                           const CancelToken& token,
                                                           std::optional<Deadline> deadline) {
    if (!in.pipe.is_open()) return std::unexpected(WriteFailure{IoError::from_errno(EPIPE)});
    vok_os::process::PipeSignalBlock block;
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(in.pipe.fd(), line.data() + done, line.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        const int err = errno;
        if (err == EPIPE) block.raised();
        return std::unexpected(WriteFailure{IoError::from_errno(err)});
      }
      auto room = vok_os::sync::wait_writable(in.pipe.fd(), token, deadline);
      if (!room) return std::unexpected(WriteFailure{std::move(room).error()});
      if (*room == FdWait::ready) continue;
      if (done > 0) (void)in.pipe.close();  // half a line went out: the input is unusable
      return std::unexpected(WriteFailure{
          std::nullopt, *room == FdWait::cancelled ? WaitError::cancelled : WaitError::timed_out});
    }
    return {};
  }

  // Asked without waiting: the process mutex is never held across a wait.
  std::mutex process_mutex;
  vok_os::process::Child child;
  vok_os::process::Tree tree;

  vok_os::sync::Mutex<Input> input;

  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, vok_os::sync::OneShot<Reply>::Sender> pending;
  bool ended = false;

  CancelToken reader_stop;
  std::thread reader;
};

McpClient::McpClient(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

McpClient::~McpClient() = default;

Result<std::shared_ptr<McpClient>> McpClient::connect_within(std::string_view program,
                                                             std::span<const std::string> args,
                                                             const Env& env, Timeout timeout) {
  auto path = vok_os::find::program(std::filesystem::path(program));
  if (!path)
    return std::unexpected(mcp_error(fmt::format("spawn MCP server `{}`: not found", program)));
  auto command = vok_os::process::std_command(*path);
  // A plug-in server gets none of the application's settings or keys, only its own `env`: a
  // third-party program would otherwise hold the person's API keys nobody asked to give it.
  command.env_public().args(args);
  for (const auto& [key, value] : env) command.env(key, value);
  command.streams({.input = vok_os::process::Stdio::piped,
                   .output = vok_os::process::Stdio::piped,
                   .error = vok_os::process::Stdio::null});
  auto child = command.spawn();
  if (!child)
    return std::unexpected(
        mcp_error(fmt::format("spawn MCP server `{}`: {}", program, child.error().message())));
  vok_os::process::Tree tree(*child);
  auto in = child->take_stdin();
  if (!in) return std::unexpected(mcp_error("no stdin"));
  auto out = child->take_stdout();
  if (!out) return std::unexpected(mcp_error("no stdout"));
  // Both pipes are non-blocking: writes wait for room and the reader for data through poll,
  // so either wait can be given up.
  for (const vok_os::fs::File* pipe : {&*in, &*out}) {
    int flags = ::fcntl(pipe->fd(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe->fd(), F_SETFL, flags | O_NONBLOCK) < 0)
      return std::unexpected(mcp_error(
          fmt::format("spawn MCP server `{}`: {}", program, IoError::last_os_error().message())));
  }

  auto conn = std::make_unique<Conn>(std::move(*child), std::move(tree), std::move(*in));
  conn->start_reader(std::move(*out));
  std::shared_ptr<McpClient> client(new McpClient(std::move(conn)));

  Value params = Value::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = Value::object();
  params["clientInfo"] = Value::object();
  params["clientInfo"]["name"] = kClientName;
  params["clientInfo"]["version"] = vok_core::kVersion;
  auto result = client->request_within("initialize", std::move(params), timeout);
  if (!result)
    return std::unexpected(std::move(result).error());  // dropping the client kills the group

  if (const Value* info = detail::object_member(*result, "serverInfo")) {
    const Value* name = detail::object_member(*info, "name");
    const Value* version = detail::object_member(*info, "version");
    std::string label =
        fmt::format("{} {}", name && name->is_string() ? name->get<std::string>() : "mcp",
                    version && version->is_string() ? version->get<std::string>() : "");
    std::lock_guard lock(client->label_mutex_);
    client->label_ = trimmed_text(label);
  }

  auto guard = client->conn_->input.lock(CancelToken::never());
  if (!guard) return std::unexpected(mcp_error("write: operation cancelled"));  // never cancelled
  auto written =
      Conn::write_line(**guard,
                       R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
                       "\n",
                       CancelToken::never(), std::nullopt);
  if (!written && written.error().io)
    return std::unexpected(mcp_error(fmt::format("write: {}", written.error().io->message())));
  return client;
}

Result<Value> McpClient::request_within(std::string_view method, Value params,
                                        std::optional<Timeout> timeout, const CancelToken& token) {
  std::optional<Deadline> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  auto gave_up = [&](WaitError why) -> AdapterError {
    switch (why) {
      case WaitError::timed_out:
        return mcp_error(
            fmt::format("MCP server did not answer `{}` within {}s", method,
                        std::chrono::duration_cast<std::chrono::seconds>(*timeout).count()));
      case WaitError::cancelled:
        return mcp_error(fmt::format("MCP `{}` was cancelled", method));
      default:
        return mcp_error(fmt::format("MCP server closed the stream during `{}`", method));
    }
  };

  auto [waiter, reply] = vok_os::sync::OneShot<Reply>::channel();
  std::uint64_t id = 0;
  {
    auto guard = deadline ? conn_->input.lock_until(token, *deadline) : conn_->input.lock(token);
    if (!guard) return std::unexpected(gave_up(guard.error()));
    id = ++(*guard)->last_id;
    if (!conn_->expect(id, std::move(waiter))) return std::unexpected(gave_up(WaitError::closed));

    Value request = Value::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    std::string line = vok_core::json::dump(request);
    line.push_back('\n');
    auto written = Conn::write_line(**guard, line, token, deadline);
    if (!written) {
      conn_->forget(id);
      if (written.error().io)
        return std::unexpected(mcp_error(fmt::format("write: {}", written.error().io->message())));
      return std::unexpected(gave_up(written.error().wait));
    }
  }

  auto received = deadline ? reply.recv_until(token, *deadline) : reply.recv(token);
  if (!received) {
    conn_->forget(id);
    return std::unexpected(gave_up(received.error()));
  }
  if (!*received)
    return std::unexpected(
        mcp_error(fmt::format("MCP `{}` reply could not be read: {}", method, received->error())));
  Value* answer = &**received;
  if (const Value* error = detail::object_member(*answer, "error"))
    return std::unexpected(
        mcp_error(fmt::format("MCP `{}` error: {}", method, vok_core::json::dump(*error))));
  if (answer->is_object())
    if (auto it = answer->find("result"); it != answer->end()) return std::move(*it);
  return Value();
}

Result<std::vector<McpTool>> McpClient::list_tools_within(Timeout timeout) {
  auto result = request_within("tools/list", Value::object(), timeout);
  if (!result) return std::unexpected(std::move(result).error());
  std::vector<McpTool> tools;
  if (const Value* list = detail::object_member(*result, "tools"); list && list->is_array()) {
    tools.reserve(list->size());
    for (const Value& tool : *list) tools.push_back(parse_tool(tool));
  }
  return tools;
}

Result<Value> McpClient::call_tool(std::string_view name, Value arguments,
                                   const CancelToken& token) {
  Value params = Value::object();
  params["name"] = name;
  params["arguments"] = std::move(arguments);
  return request_within("tools/call", std::move(params), std::nullopt, token);
}

bool McpClient::alive() {
  std::lock_guard lock(conn_->process_mutex);
  auto status = conn_->child.try_wait();
  return status && !status->has_value();
}

std::string McpClient::label() const {
  std::lock_guard lock(label_mutex_);
  return label_;
}

}  // namespace vok_tools::mcp
