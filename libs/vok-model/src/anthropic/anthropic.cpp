// The Anthropic adapter: the request body and its cache marks, whole and streamed answers,
// and the web search run by the service's own search tool.
#include "vok_model/anthropic/anthropic.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "anthropic/wire.hpp"
#include "json_access.hpp"
#include "stream/anthropic_fold.hpp"
#include "stream/event_lines.hpp"
#include "stream/line_splitter.hpp"
#include "stream/usage_readers.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_model/resilience/status_error.hpp"
#include "vok_model/tool_names.hpp"
#include "vok_net/base64.hpp"

namespace vok_model::anthropic {

using Value = nlohmann::ordered_json;
namespace json = vok_core::json;

namespace {

Value ephemeral() {
  Value v = Value::object();
  v["type"] = "ephemeral";
  return v;
}

Value text_block(std::string_view text) {
  Value b = Value::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

struct WireMessage {
  std::string_view role;
  std::vector<Value> blocks;
};

ProviderError decode_error(const std::string& url, const json::Error& e) {
  return ProviderError::http(
      vok_net::http::TransportError{vok_net::http::TransportError::Stage::body, false, false, url,
                                    "error decoding response body: " + e.message()});
}

}  // namespace

Anthropic Anthropic::create(AnthropicOptions options) {
  Anthropic a;
  a.base_ = std::move(options.base);
  a.key_ = std::move(options.key);
  a.model_ = std::move(options.model);
  a.config_ = options.http;
  a.client_ = options.client ? std::move(*options.client) : a.config_.client();
  return a;
}

Value body(std::string_view model, const resilience::HttpConfig& config, std::string_view system,
           std::span<const Message> messages, std::span<const ToolDef> tools, bool streaming) {
  std::vector<WireMessage> wire;
  for (const auto& m : messages) {
    WireMessage w;
    switch (m.role) {
      case Role::System:
      case Role::User:
        w.role = "user";
        if (!m.content.empty()) w.blocks.push_back(text_block(m.content));
        if (m.role == Role::User)
          for (const auto& p : m.pictures) w.blocks.push_back(image_block(p));
        break;
      case Role::Assistant:
        w.role = "assistant";
        if (!m.content.empty()) w.blocks.push_back(text_block(m.content));
        for (const auto& c : m.tool_calls) {
          Value b = Value::object();
          b["type"] = "tool_use";
          b["id"] = c.id;
          b["name"] = mangle_tool_name(c.name);
          b["input"] = c.arguments;
          w.blocks.push_back(std::move(b));
        }
        break;
      case Role::Tool: {
        w.role = "user";
        Value b = Value::object();
        b["type"] = "tool_result";
        b["tool_use_id"] = m.tool_call_id.value_or("");
        if (m.pictures.empty()) {
          b["content"] = m.content;
        } else {
          Value content = Value::array();
          content.push_back(text_block(m.content));
          for (const auto& p : m.pictures) content.push_back(image_block(p));
          b["content"] = std::move(content);
        }
        w.blocks.push_back(std::move(b));
        break;
      }
    }
    if (w.blocks.empty()) continue;
    if (!wire.empty() && wire.back().role == w.role) {
      for (auto& b : w.blocks) wire.back().blocks.push_back(std::move(b));
    } else {
      wire.push_back(std::move(w));
    }
  }

  // The second-to-last top-level block of the whole conversation carries a cache mark.
  std::size_t total = 0;
  for (const auto& w : wire) total += w.blocks.size();
  if (total >= 2) {
    std::size_t target = total - 2;
    for (auto& w : wire) {
      if (target < w.blocks.size()) {
        w.blocks[target]["cache_control"] = ephemeral();
        break;
      }
      target -= w.blocks.size();
    }
  }

  Value b = Value::object();
  b["model"] = model;
  b["max_tokens"] = config.max_output_tokens.value_or(8192);
  Value sys = text_block(system);
  sys["cache_control"] = ephemeral();
  b["system"] = Value::array({std::move(sys)});
  Value msgs = Value::array();
  for (auto& w : wire) {
    Value m = Value::object();
    m["role"] = w.role;
    Value blocks = Value::array();
    for (auto& block : w.blocks) blocks.push_back(std::move(block));
    m["content"] = std::move(blocks);
    msgs.push_back(std::move(m));
  }
  b["messages"] = std::move(msgs);
  Value tool_list = Value::array();
  for (const auto& t : tools) {
    Value tool = Value::object();
    tool["name"] = mangle_tool_name(t.name);
    tool["description"] = t.description;
    tool["input_schema"] = t.parameters;
    tool_list.push_back(std::move(tool));
  }
  if (!tool_list.empty()) tool_list.back()["cache_control"] = ephemeral();
  b["tools"] = std::move(tool_list);
  b["stream"] = streaming;
  return b;
}

Result<vok_net::http::Response> Anthropic::post(const Value& b, bool streaming,
                                                const CancelToken& cancel) const {
  vok_net::http::Request r{.method = vok_net::http::Method::post};
  r.url = base_ + "/messages";
  r.headers.push_back({"x-api-key", key_, true});
  r.headers.push_back({"anthropic-version", "2023-06-01"});
  r.headers.push_back({"content-type", "application/json"});
  r.body = json::dump(b);
  r.timeout = config_.request_limit(streaming);
  return VOK_TRY(client_.send(std::move(r), cancel));
}

std::optional<std::string> error_detail(const Value& body) {
  if (auto m = jsonx::str(jsonx::path(body, "error", "message"))) return std::string(*m);
  return std::nullopt;
}

ProviderError Anthropic::failed(vok_net::http::Response&& response) const {
  // The key is masked in every error text: a vendor body may echo it.
  return resilience::status_error("anthropic", model_, std::move(response), key_, &error_detail);
}

Result<Completion> Anthropic::complete(std::string_view system, std::span<const Message> messages,
                                       std::span<const ToolDef> tools,
                                       const CancelToken& cancel) const {
  auto ex = VOK_TRY(post(body(model_, config_, system, messages, tools, false), false, cancel));
  if (ex.status() < 200 || ex.status() > 299) return std::unexpected(failed(std::move(ex)));
  const std::string text = VOK_TRY(ex.read_all(resilience::kMaxReplyBytes));
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(decode_error(ex.url(), parsed.error()));
  const Value& answer = *parsed;
  Completion c;
  if (const auto* content = jsonx::at(answer, "content"); content && content->is_array()) {
    for (const auto& block : *content) {
      const auto type = jsonx::str(jsonx::at(block, "type"));
      if (type == std::optional<std::string_view>("text")) {
        if (auto t = jsonx::str(jsonx::at(block, "text"))) c.text.append(*t);
      } else if (type == std::optional<std::string_view>("tool_use")) {
        const auto* input = jsonx::at(block, "input");
        c.tool_calls.push_back(
            ToolCall{std::string(jsonx::str(jsonx::at(block, "id")).value_or("call_0")),
                     unmangle_tool_name(jsonx::str(jsonx::at(block, "name")).value_or("")),
                     input ? *input : Value::object()});
      }
    }
  }
  if (jsonx::str(jsonx::at(answer, "stop_reason")) ==
          std::optional<std::string_view>("max_tokens") &&
      !c.tool_calls.empty())
    return std::unexpected(
        ProviderError::Malformed{"anthropic", "the reply hit the output cap inside a tool call"});
  c.usage = stream::anthropic_usage(jsonx::or_null(jsonx::at(answer, "usage")), std::nullopt);
  return c;
}

Result<Completion> Anthropic::complete_streaming(std::string_view system,
                                                 std::span<const Message> messages,
                                                 std::span<const ToolDef> tools,
                                                 const OnText& on_text,
                                                 const CancelToken& cancel) const {
  auto ex = VOK_TRY(post(body(model_, config_, system, messages, tools, true), true, cancel));
  if (ex.status() < 200 || ex.status() > 299) return std::unexpected(failed(std::move(ex)));
  stream::AnthropicFold fold;
  VOK_TRY(stream::for_each_line(ex, stream::SseEvents(fold, on_text)));
  return std::move(fold).finish();
}

Result<std::optional<std::vector<WebHit>>> Anthropic::web_search(std::string_view query,
                                                                 std::size_t limit,
                                                                 const CancelToken& cancel) const {
  Value b = Value::object();
  b["model"] = model_;
  b["max_tokens"] = 1024;
  Value msg = Value::object();
  msg["role"] = "user";
  msg["content"] = fmt::format(
      "Search the web for: {}\n\nReturn up to {} results from the search, each with its title, "
      "url and one sentence from or about the page. Do not answer the question yourself; only "
      "report what the search found.",
      query, limit);
  b["messages"] = Value::array({std::move(msg)});
  Value tool = Value::object();
  tool["type"] = "web_search_20250305";
  tool["name"] = "web_search";
  tool["max_uses"] = 1;
  b["tools"] = Value::array({std::move(tool)});

  auto ex = VOK_TRY(post(b, false, cancel));
  if (ex.status() < 200 || ex.status() > 299) return std::unexpected(failed(std::move(ex)));
  const std::string text = VOK_TRY(ex.read_all(resilience::kMaxReplyBytes));
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(decode_error(ex.url(), parsed.error()));

  std::vector<WebHit> hits;
  // Each hit's place by its address, so that a long answer costs in proportion to its length
  // (a repeated address and a citation are found without walking every hit).
  std::unordered_map<std::string, std::size_t> by_url;
  const auto* content = jsonx::at(*parsed, "content");
  if (content && content->is_array()) {
    for (const auto& block : *content) {
      if (jsonx::str(jsonx::at(block, "type")) !=
          std::optional<std::string_view>("web_search_tool_result"))
        continue;
      const auto* items = jsonx::at(block, "content");
      if (!items || !items->is_array()) continue;
      for (const auto& item : *items) {
        const auto url = jsonx::str(jsonx::at(item, "url"));
        if (!url || url->empty()) continue;
        if (!by_url.try_emplace(std::string(*url), hits.size()).second) continue;
        hits.push_back(WebHit{
            std::string(jsonx::str(jsonx::at(item, "title")).value_or("")), std::string(*url), {}});
      }
    }
    for (const auto& block : *content) {
      const auto* citations = jsonx::at(block, "citations");
      if (!citations || !citations->is_array()) continue;
      for (const auto& cite : *citations) {
        const auto url = jsonx::str(jsonx::at(cite, "url"));
        const auto cited = jsonx::str(jsonx::at(cite, "cited_text"));
        if (!url || !cited) continue;
        const auto found = by_url.find(std::string(*url));
        if (found == by_url.end()) continue;
        WebHit& h = hits[found->second];
        if (h.snippet.empty()) h.snippet = std::string(vok_core::text::trim_white_space(*cited));
      }
    }
  }
  if (hits.size() > limit) hits.resize(limit);
  return std::optional<std::vector<WebHit>>(std::move(hits));
}

Value image_block(const Picture& p) {
  Value source = Value::object();
  source["type"] = "base64";
  source["media_type"] = p.media_type;
  source["data"] = vok_net::base64(p.bytes());
  Value b = Value::object();
  b["type"] = "image";
  b["source"] = std::move(source);
  return b;
}

}  // namespace vok_model::anthropic
