// vok_tools::mcp::McpAdapter makes the tools of one MCP server actions of the system: each
// server tool becomes the action "<plugin>.<tool>" with the tool's description as summary,
// its input schema, and the risk tier of its annotations (McpTool). Running an action calls
// the tool through the adapter's McpClient and shapes the reply into an ActionOutput:
//
//   {"plugin": <plugin name>, "tool": <tool name>,
//    "structured": <the result's "structuredContent">   when the result has that member,
//    "result": <the reply text parsed>                   when it is a JSON object or array,
//    "text": <the reply text>                            otherwise, when not empty}
//
// with the command ["mcp", <plugin>, <tool>]. A result with "isError": true fails with
// Tool "plugin tool `{tool}` reported an error: {text}"; the client's failures pass
// unchanged; a call given up because the caller's token fired fails with
// Tool "join: operation cancelled".
//
// The action list is fixed when the adapter connects; a server whose tools change is seen
// anew only through a new adapter (a restart of the plug-in). Names are not made unique:
// the plug-in name alone keeps plug-ins apart.
//
// Thread safety: every operation may be called from any thread, concurrently; calls of one
// adapter run side by side on its client, and `health` never waits for a running call.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_tools/adapter.hpp"
#include "vok_tools/mcp/client.hpp"

namespace vok_tools::mcp {

// The reply text of a "tools/call" result: the "text" members that are text of the
// "content" array's elements, in order, joined with one line feed; empty without a
// "content" array. Images, audio and resources are skipped.
std::string collect_text(const Value& result);

class McpAdapter final : public Adapter {
 public:
  // Connects the client (waiting at most `timeout` for "initialize"), lists the tools
  // (again at most `timeout`) and builds one descriptor per tool. A failure drops the client,
  // which kills the server.
  static Result<std::shared_ptr<McpAdapter>> connect_within(std::string name,
                                                            std::string_view program,
                                                            std::span<const std::string> args,
                                                            const Env& env, Timeout timeout);

  // Whether the server is alive (the client's `alive`).
  bool running();
  // The server label copied from the client at connection (may be empty).
  const std::string& server() const { return server_; }

  std::string name() override { return name_; }
  std::vector<ActionDescriptor> actions() override { return *actions_; }
  ActionList action_list() override { return actions_; }
  // "MCP plugin {label} ({n} tools)" while the server is alive, else not ok with
  // "MCP server is not running".
  AdapterHealth health(const vok_os::sync::CancelToken& cancel) override;
  Result<ActionOutput> run(std::string_view action, Value input, const RunCtx& ctx,
                           const vok_os::sync::CancelToken& cancel) override;

 private:
  McpAdapter(std::string name, std::shared_ptr<McpClient> client,
             std::vector<ActionDescriptor> actions);

  const std::string name_;
  const ActionList actions_;  // never null
  const std::string server_;
  const std::shared_ptr<McpClient> client_;
};

}  // namespace vok_tools::mcp
