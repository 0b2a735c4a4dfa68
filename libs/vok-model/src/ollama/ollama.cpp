// The Ollama adapter: the request body, whole answers and the streamed answer of one JSON
// object per line.
#include "vok_model/ollama/ollama.hpp"

#include <nlohmann/json.hpp>

#include "function_tools.hpp"
#include "json_access.hpp"
#include "ollama/wire.hpp"
#include "stream/event_lines.hpp"
#include "stream/line_splitter.hpp"
#include "stream/ollama_fold.hpp"
#include "stream/parse_args.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_model/resilience/status_error.hpp"
#include "vok_model/tool_names.hpp"
#include "vok_net/base64.hpp"

namespace vok_model::ollama {

using Value = nlohmann::ordered_json;
namespace json = vok_core::json;

// Sends one chat request per call to /api/chat and turns the answer into a Completion. Both
// complete and complete_streaming build the JSON with body, send it through post and turn a status
// outside 200 to 299 into an error before they read an answer. A whole answer is parsed in
// complete, while a streamed one is fed line by line into a fold whose finish gives the result.
Ollama Ollama::create(OllamaOptions options) {
  Ollama o;
  o.model_ = std::move(options.model);
  o.base_ = std::move(options.base);
  o.config_ = options.http;
  // config_ must be set by now, because the fallback client is built from it when the options
  // bring none.
  o.client_ = options.client ? std::move(*options.client) : o.config_.client();
  return o;
}

// This wire form has no call ids: neither the id of a call nor the tool_call_id of a result is
// sent. A result is tied to its call by tool_name alone.
Value to_wire_message(const Message& m) {
  Value w = Value::object();
  w["role"] = wire_role(m.role);
  w["content"] = m.content;
  if (!m.tool_calls.empty()) {
    Value calls = Value::array();
    for (const auto& c : m.tool_calls) {
      Value fn = Value::object();
      fn["name"] = mangle_tool_name(c.name);
      // The arguments stay a JSON value here; the OpenAI adapter sends them as dumped text
      // instead.
      fn["arguments"] = c.arguments;
      Value call = Value::object();
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    w["tool_calls"] = std::move(calls);
  }
  if (!m.pictures.empty()) {
    Value images = Value::array();
    for (const auto& p : m.pictures) images.push_back(vok_net::base64(p.bytes()));
    w["images"] = std::move(images);
  }
  // Mangled in the same way as the names in tool_calls, so that a result and its call show the
  // same name.
  if (m.name) w["tool_name"] = mangle_tool_name(*m.name);
  return w;
}

Value body(std::string_view model, const resilience::HttpConfig& config, std::string_view system,
           std::span<const Message> messages, std::span<const ToolDef> tools, bool streaming) {
  Value b = Value::object();
  b["model"] = model;
  Value wire = Value::array();
  Value sys = Value::object();
  sys["role"] = "system";
  sys["content"] = system;
  wire.push_back(std::move(sys));
  for (const auto& m : messages) wire.push_back(to_wire_message(m));
  b["messages"] = std::move(wire);
  b["tools"] = function_tools(tools);
  b["stream"] = streaming;
  Value options = Value::object();
  options["temperature"] = 0.1;
  options["num_predict"] = config.max_output_tokens.value_or(4096);
  b["options"] = std::move(options);
  return b;
}

// Hands back the response whatever its status, so the callers check it. The streaming flag only
// picks the time limit here; the "stream" field was already set by body, and both must be given
// the same value.
Result<vok_net::http::Response> Ollama::post(const Value& b, bool streaming,
                                             const CancelToken& cancel) const {
  vok_net::http::Request r{.method = vok_net::http::Method::post};
  r.url = base_ + "/api/chat";
  r.headers.push_back({"content-type", "application/json"});
  r.body = json::dump(b);
  r.timeout = config_.request_limit(streaming);
  return VOK_TRY(client_.send(std::move(r), cancel));
}

std::optional<std::string> error_detail(const Value& body) {
  if (auto e = jsonx::str(jsonx::at(body, "error"))) return std::string(*e);
  return std::nullopt;
}

Result<Completion> Ollama::complete(std::string_view system, std::span<const Message> messages,
                                    std::span<const ToolDef> tools,
                                    const CancelToken& cancel) const {
  auto ex = VOK_TRY(post(body(model_, config_, system, messages, tools, false), false, cancel));
  if (ex.status() < 200 || ex.status() > 299)
    return std::unexpected(
        resilience::status_error("ollama", model_, std::move(ex), std::nullopt, &error_detail));
  const std::string text = VOK_TRY(ex.read_all(resilience::kMaxReplyBytes));
  auto parsed = json::parse(text);
  // An answer that is not JSON is reported as a transport error of the body stage, with the
  // parser's message in the text.
  if (!parsed)
    return std::unexpected(ProviderError::http(vok_net::http::TransportError{
        vok_net::http::TransportError::Stage::body, false, false, ex.url(),
        "error decoding response body: " + parsed.error().message()}));
  const Value& answer = *parsed;
  const auto* message = jsonx::at(answer, "message");
  Completion c;
  c.text = std::string(jsonx::str(jsonx::at(message, "content")).value_or(""));
  if (const auto* calls = jsonx::at(message, "tool_calls"); calls && calls->is_array()) {
    std::size_t i = 0;
    for (const auto& call : *calls) {
      const auto* fn = jsonx::at(call, "function");
      const std::string name(jsonx::str(jsonx::at(fn, "name")).value_or(""));
      Value args = Value::object();
      if (const auto* a = jsonx::at(fn, "arguments")) {
        // Arguments may come as a JSON value or as text that holds JSON. Text goes through
        // parse_args, and its failure fails the whole answer; a call without arguments keeps the
        // empty object.
        if (a->is_string())
          args = VOK_TRY(stream::parse_args("ollama", name, a->get_ref<const std::string&>()));
        else
          args = *a;
      }
      // The ids are made up from the position: two calls become call_0 and call_1. Counting
      // restarts with each answer, so an id is unique only within its own answer.
      c.tool_calls.push_back(
          ToolCall{fmt::format("call_{}", i++), unmangle_tool_name(name), std::move(args)});
    }
  }
  const auto p = jsonx::count(jsonx::at(answer, "prompt_eval_count"));
  const auto e = jsonx::count(jsonx::at(answer, "eval_count"));
  // Usage counts as measured only when both numbers are present; with one missing, neither is
  // taken over.
  if (p && e) {
    c.usage.prompt_tokens = static_cast<std::uint32_t>(*p);
    c.usage.completion_tokens = static_cast<std::uint32_t>(*e);
    c.usage.measured = true;
  }
  return c;
}

Result<Completion> Ollama::complete_streaming(std::string_view system,
                                              std::span<const Message> messages,
                                              std::span<const ToolDef> tools, const OnText& on_text,
                                              const CancelToken& cancel) const {
  auto ex = VOK_TRY(post(body(model_, config_, system, messages, tools, true), true, cancel));
  if (ex.status() < 200 || ex.status() > 299)
    return std::unexpected(
        resilience::status_error("ollama", model_, std::move(ex), std::nullopt, &error_detail));
  stream::OllamaFold fold;
  VOK_TRY(stream::for_each_line(ex, stream::NdjsonLines(fold, on_text)));
  // finish consumes the fold, so it comes once, after the last line has been read without an
  // error.
  return std::move(fold).finish();
}

}  // namespace vok_model::ollama
