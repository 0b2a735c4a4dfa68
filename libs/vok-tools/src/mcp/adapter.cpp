// The MCP tool adapter: descriptors from a server's tool list, and running one action as a
// "tools/call" whose reply becomes the action's output.
#include "vok_tools/mcp/adapter.hpp"

#include <utility>

#include <fmt/format.h>

#include "mcp/json_member.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_tools::mcp {

namespace {

// Whether the descriptor of `action` declares a "path" property in its input schema.
bool takes_path(const std::vector<ActionDescriptor>& actions, std::string_view action) {
  // The first descriptor with this name decides. Names are compared whole, including the prefix
  // that connect_within puts on them.
  for (const auto& d : actions) {
    if (d.name != action) continue;
    const Value* properties = detail::object_member(d.input_schema, "properties");
    return properties && detail::object_member(*properties, "path") != nullptr;
  }
  return false;
}

// Gives a tool that reads files the stored artifact's file: {"artifact": id} without a
// "path" gets "path" set to where the blob lies, when the tool takes a path and the blob
// exists. The "artifact" member stays.
void fill_artifact_path(Value& arguments, const std::vector<ActionDescriptor>& actions,
                        std::string_view action, const BlobResolver& blobs) {
  const Value* artifact = detail::object_member(arguments, "artifact");
  if (!artifact || !artifact->is_string()) return;
  // A "path" the caller gave is left as it is, even when an artifact is named too.
  if (!takes_path(actions, action) || arguments.contains("path")) return;
  // When the resolver finds no file, the arguments go out unchanged and no error is raised here.
  if (auto file = blobs.path(artifact->get<std::string>())) arguments["path"] = file->string();
}

}  // namespace

// Joins the string "text" members of the content items with newlines and skips items that have
// none. A missing or non-array "content" gives an empty string.
std::string collect_text(const Value& result) {
  const Value* content = detail::object_member(result, "content");
  if (!content || !content->is_array()) return {};
  std::string text;
  // A flag rather than a test for empty `text`, so an empty first part still gets its separator:
  // parts "" and "a" give "\na".
  bool first = true;
  for (const Value& item : *content) {
    const Value* part = detail::object_member(item, "text");
    if (!part || !part->is_string()) continue;
    if (!first) text.push_back('\n');
    text += part->get_ref<const std::string&>();
    first = false;
  }
  return text;
}

// `client` must not be null. Its label is read before the pointer is moved into `client_`, which
// holds only while `server_` is declared ahead of `client_`.
McpAdapter::McpAdapter(std::string name, std::shared_ptr<McpClient> client,
                       std::vector<ActionDescriptor> actions)
    : name_(std::move(name)),
      actions_(std::make_shared<const std::vector<ActionDescriptor>>(std::move(actions))),
      server_(client->label()),
      client_(std::move(client)) {}

Result<std::shared_ptr<McpAdapter>> McpAdapter::connect_within(std::string name,
                                                               std::string_view program,
                                                               std::span<const std::string> args,
                                                               const Env& env, Timeout timeout) {
  auto client = McpClient::connect_within(program, args, env, timeout);
  if (!client) return std::unexpected(std::move(client).error());
  auto tools = (*client)->list_tools_within(timeout);
  if (!tools) return std::unexpected(std::move(tools).error());  // the client goes with its server
  std::vector<ActionDescriptor> actions;
  actions.reserve(tools->size());
  for (auto& tool : *tools) {
    // A tool `read` under the name `fs` is stored as `fs.read`; run() takes the prefix off again.
    // `name` is needed for every tool, so it is moved only after the loop.
    actions.push_back(ActionDescriptor::create(fmt::format("{}.{}", name, tool.name),
                                               std::move(tool.description), tool.risk)
                          .with_input_schema(std::move(*tool.input_schema)));
  }
  return std::shared_ptr<McpAdapter>(
      new McpAdapter(std::move(name), std::move(*client), std::move(actions)));
}

bool McpAdapter::running() {
  return client_->alive();
}

// Asks only whether the client is alive and sends no tool call. The count is that of the list
// handed over at construction.
AdapterHealth McpAdapter::health(const vok_os::sync::CancelToken&) {
  if (!client_->alive()) return AdapterHealth{"MCP server is not running", false};
  return AdapterHealth{fmt::format("MCP plugin {} ({} tools)", server_, actions_->size()), true};
}

Result<ActionOutput> McpAdapter::run(std::string_view action, Value input, const RunCtx& ctx,
                                     const vok_os::sync::CancelToken& cancel) {
  std::string_view tool = action;
  // The size test comes first so that the index stays in range. With the name `fs`, `fs.read`
  // becomes `read`, while `fsx.read` stays whole because its third byte is not a dot.
  if (tool.size() > name_.size() && tool.starts_with(name_) && tool[name_.size()] == '.')
    tool.remove_prefix(name_.size() + 1);
  Value arguments = std::move(input);
  // Looks up the full `action`, not the stripped `tool`, since the descriptors carry the prefix.
  // It must run before the arguments are moved into the call.
  fill_artifact_path(arguments, *actions_, action, ctx.blobs);

  auto result = client_->call_tool(tool, std::move(arguments), cancel);
  // The token is consulted only after a failure, so a reply that did arrive is used even if
  // cancellation came meanwhile. Once cancelled, whatever error the client gave is replaced by the
  // cancellation text.
  if (!result) {
    // The caller gave up on the call: the outcome of a cancelled task.
    if (cancel.cancelled())
      return std::unexpected(AdapterError(AdapterError::Tool{"join: operation cancelled"}));
    return std::unexpected(std::move(result).error());
  }
  // Collected before the error test because both outcomes use it: as the detail of a reported
  // error or as part of the output. Only a boolean true in "isError" counts as an error.
  const std::string text = collect_text(*result);
  if (const Value* is_error = detail::object_member(*result, "isError");
      is_error && is_error->is_boolean() && is_error->get<bool>())
    return std::unexpected(AdapterError(
        AdapterError::Tool{fmt::format("plugin tool `{}` reported an error: {}", tool, text)}));

  Value output = Value::object();
  output["plugin"] = name_;
  output["tool"] = tool;
  if (const Value* structured = detail::object_member(*result, "structuredContent"))
    output["structured"] = *structured;
  // Text that parses as an object or array goes under "result", anything else under "text".
  // `{"n":1}` becomes a structured result, while `42` parses but stays the text "42". Trimming
  // serves the parse only; "text" keeps the original white space. Empty text adds neither member.
  if (!text.empty()) {
    auto parsed = vok_core::json::parse(vok_core::text::trim_white_space(text));
    if (parsed && (parsed->is_object() || parsed->is_array()))
      output["result"] = std::move(*parsed);
    else
      output["text"] = text;
  }
  return ActionOutput(std::move(output)).with_command({"mcp", name_, std::string(tool)});
}

}  // namespace vok_tools::mcp
