// vok_tools::mcp::McpClient talks to one Model Context Protocol server: a local program
// started as a child process, exchanging JSON-RPC 2.0 messages, one compact JSON message
// per line, over its standard input and output (protocol version "2024-11-05"). The client
// performs the initialize handshake, lists the server's tools and calls them.
//
// The child leads a process group of its own, held by the client: the group is killed
// when the last handle of the client goes, and the child is reaped. One reader thread per
// client reads the server's output, parses each line and hands a reply to the request
// waiting for its id; everything
// else (log lines, notifications, requests from the server, replies nobody waits for any
// longer) is dropped. A line that does not read as JSON but whose top-level "id" is that of
// a waiting request (a reply nested too deep, say) fails that request at once. A line
// longer than max_line_bytes, or one that is not valid UTF-8, ends the stream.
//
// Concurrency: every operation blocks on the calling thread and may be called from many
// threads at once. Requests are multiplexed on the one connection: writing a request takes
// the input lock only while its line is written, and its reply is awaited without any lock,
// so a call the server never answers holds up neither other requests nor alive() (which
// asks the system under the process lock alone). A wait ends at its deadline, when the
// caller's token fires, or when the server's output ends; a request given up is forgotten
// and its reply, should it come later, is dropped.
//
// Errors are the Tool variant of AdapterError with these messages:
//   "spawn MCP server `{program}`: not found" / "spawn MCP server `{program}`: {os error}"
//   "no stdin" / "no stdout"
//   "write: {os error}"
//   "MCP server did not answer `{method}` within {seconds}s"
//   "MCP server closed the stream during `{method}`"
//   "MCP `{method}` error: {the reply's error member as compact JSON}"
//   "MCP `{method}` reply could not be read: {the JSON reader's error}"
//   "MCP `{method}` was cancelled" (the caller's token fired)
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_fwd.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/error.hpp"
#include "vok_tools/mcp/tool.hpp"

namespace vok_tools::mcp {

// Variables added to the environment the server inherits.
using Env = std::map<std::string, std::string>;
using Timeout = std::chrono::milliseconds;

class McpClient {
 public:
  // The longest line of server output the client reads; a longer one ends the stream.
  static constexpr std::size_t max_line_bytes = std::size_t{32} << 20;

  // Starts `program` (a bare name looked up as a program, or a path) with `args` and the
  // variables of `env` added to the inherited environment without the application's
  // settings and keys (Command::env_public), standard error discarded, and
  // performs the handshake: "initialize" (waiting at most `timeout` for its reply), then the
  // "notifications/initialized" notification. A failure kills the child's process group.
  static Result<std::shared_ptr<McpClient>> connect_within(std::string_view program,
                                                           std::span<const std::string> args,
                                                           const Env& env, Timeout timeout);

  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  // Kills the process group, kills and reaps the child, stops and joins the reader.
  ~McpClient();

  // Sends one request and answers its reply's "result" (null when it has none). Without a
  // time-out only the token or the end of the server's output ends the wait.
  Result<Value> request_within(
      std::string_view method, Value params, std::optional<Timeout> timeout,
      const vok_os::sync::CancelToken& token = vok_os::sync::CancelToken::never());

  // "tools/list" with params {}: the first page of tools, in the server's order (empty when
  // the result has no "tools" array).
  Result<std::vector<McpTool>> list_tools_within(Timeout timeout);

  // "tools/call" with params {"name":..,"arguments":..}, without a time-out: it waits
  // until the reply comes, the server's output ends or `token` fires.
  Result<Value> call_tool(std::string_view name, Value arguments,
                          const vok_os::sync::CancelToken& token);

  // True while the child has not exited (asked of the system without waiting; a failed
  // question answers false). Never waits for a running request.
  bool alive();

  // The server's name and version joined by one blank and trimmed; empty when the server
  // gave no "serverInfo".
  std::string label() const;

  struct Conn;  // the connection; defined in the source

 private:
  explicit McpClient(std::unique_ptr<Conn> conn);

  std::unique_ptr<Conn> conn_;
  mutable std::mutex label_mutex_;
  std::string label_;
};

}  // namespace vok_tools::mcp
