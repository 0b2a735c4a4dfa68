// The chat-completions adapter: the request body and wire messages, whole and streamed
// answers, failed answers, and image generation within its size limits.
#include "vok_model/openai/openai.hpp"

#include <nlohmann/json.hpp>

#include "function_tools.hpp"
#include "json_access.hpp"
#include "openai/wire.hpp"
#include "stream/event_lines.hpp"
#include "stream/line_splitter.hpp"
#include "stream/openai_fold.hpp"
#include "stream/parse_args.hpp"
#include "stream/usage_readers.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/catalog/retired_models.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_model/resilience/status_error.hpp"
#include "vok_model/tool_names.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/env.hpp"

namespace vok_model::openai {

using Value = nlohmann::ordered_json;
namespace json = vok_core::json;

namespace {

// Turns conversations into chat-completions requests and the answers into Completions, and asks
// for pictures at a second endpoint. For chat, body expands the messages through to_wire, post
// adds the credentials and sends, and complete or complete_streaming reads the result. The image
// call builds its own request and limits the size of what it reads. A status outside 200 to 299
// goes through response_error in all three calls, which masks the key and may retire the model.
Value picture_part(const Picture& p) {
  Value url = Value::object();
  url["url"] = data_address(p);
  Value part = Value::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(url);
  return part;
}

Value text_part(std::string_view text) {
  Value part = Value::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

// Reports an unparsable chat answer as a transport error of the body stage that keeps the
// request's address.
ProviderError decode_error(const std::string& url, const json::Error& e) {
  return ProviderError::http(
      vok_net::http::TransportError{vok_net::http::TransportError::Stage::body, false, false, url,
                                    "error decoding response body: " + e.message()});
}

}  // namespace

OpenAi OpenAi::create(OpenAiOptions options) {
  OpenAi a;
  a.headers_ = std::move(options.headers);
  a.name_ = std::move(options.name);
  a.base_ = std::move(options.base);
  a.model_ = std::move(options.model);
  a.key_ = std::move(options.key);
  a.config_ = options.http;
  a.window_ = options.window;
  // The fallback client is built from config_, which therefore has to be assigned before this
  // line.
  a.client_ = options.client ? std::move(*options.client) : a.config_.client();
  a.pictures_ = options.pictures;
  a.redact_ = options.redact;
  a.image_model_ = std::move(options.image_model);
  return a;
}

// Matches by prefix on the lowercased name, so dated or sized variants share one entry:
// "GPT-4.1-mini" gives 1000000. A name that matches no prefix, such as plain "gpt-4", gives
// nullopt rather than a guessed size.
std::optional<std::uint32_t> openai_window(std::string_view model) {
  const std::string m = vok_core::text::ascii_lower(model);
  if (m.starts_with("gpt-5")) return 272000;
  if (m.starts_with("gpt-4.1")) return 1000000;
  if (m.starts_with("gpt-4o")) return 128000;
  if (m.starts_with("gpt-4-turbo")) return 128000;
  if (m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4")) return 200000;
  return std::nullopt;
}

bool OpenAi::generates_images() const {
  // The provider name must match exactly, so an adapter created under another name never offers
  // images, even for the same model.
  if (name_ != "openai") return false;
  const std::string m = vok_core::text::ascii_lower(model_);
  if (!m.starts_with("gpt-")) return false;
  std::string_view rest = std::string_view(m).substr(4);
  // Keeps the text up to the first dash or dot as the major number: "gpt-5.1-mini" leaves "5" and
  // passes, "gpt-4.1" leaves "4" and fails the test for more than 4. Without a dash or dot the
  // whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("-."));
  auto n = vok_os::env::parse_unsigned(rest, 0xFFFFFFFFull);
  return n && *n > 4;
}

std::string data_address(const Picture& picture) {
  return "data:" + picture.media_type + ";base64," + vok_net::base64(picture.bytes());
}

Value to_wire_message(const Message& m) {
  Value w = Value::object();
  // With pictures the content becomes an array of parts: the text first, then the pictures in
  // their order. Without them a user message falls through to the plain string form at the end.
  if (m.role == Role::User && !m.pictures.empty()) {
    Value parts = Value::array();
    parts.push_back(text_part(m.content));
    for (const auto& p : m.pictures) parts.push_back(picture_part(p));
    w["role"] = "user";
    w["content"] = std::move(parts);
    return w;
  }
  if (m.role == Role::Assistant && !m.tool_calls.empty()) {
    Value calls = Value::array();
    for (const auto& c : m.tool_calls) {
      Value fn = Value::object();
      fn["name"] = mangle_tool_name(c.name);
      // This format carries arguments as a string of JSON, so the value is dumped to text;
      // complete parses that string again on the way back.
      fn["arguments"] = json::dump(c.arguments);
      Value call = Value::object();
      call["id"] = c.id;
      call["type"] = "function";
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    w["role"] = "assistant";
    w["content"] = nullptr;
    w["tool_calls"] = std::move(calls);
    return w;
  }
  if (m.role == Role::Tool) {
    w["role"] = "tool";
    // Ties the result to the id sent with the assistant's call; a message without an id sends an
    // empty string.
    w["tool_call_id"] = m.tool_call_id.value_or("");
    w["content"] = m.content;
    return w;
  }
  w["role"] = wire_role(m.role);
  w["content"] = m.content;
  return w;
}

std::vector<Value> to_wire(const Message& m) {
  std::vector<Value> out;
  out.push_back(to_wire_message(m));
  // Pictures are only placed inside user messages, so those of another role follow in an extra
  // user message. A tool result with two pictures gives two wire messages: the result itself, then
  // a user message of three parts, the caption and both pictures.
  if (!m.pictures.empty() && !(m.role == Role::User)) {
    Value parts = Value::array();
    parts.push_back(
        text_part(fmt::format("The picture from {}:", m.name.value_or("the last result"))));
    for (const auto& p : m.pictures) parts.push_back(picture_part(p));
    Value extra = Value::object();
    extra["role"] = "user";
    extra["content"] = std::move(parts);
    out.push_back(std::move(extra));
  }
  return out;
}

std::vector<Value> app_server_input(const Value* first_item, std::span<const Picture> pictures) {
  std::vector<Value> out;
  // A null first_item is allowed and leaves only the picture items; with no pictures either, the
  // result is empty.
  if (first_item) out.push_back(*first_item);
  for (const auto& p : pictures) {
    Value item = Value::object();
    item["type"] = "image";
    item["url"] = data_address(p);
    out.push_back(std::move(item));
  }
  return out;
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
  for (const auto& m : messages)
    for (auto& w : to_wire(m)) wire.push_back(std::move(w));
  b["messages"] = std::move(wire);
  b["tools"] = function_tools(tools);
  b["temperature"] = 0.1;
  if (config.max_output_tokens) b["max_tokens"] = *config.max_output_tokens;
  if (streaming) {
    b["stream"] = true;
    Value options = Value::object();
    // Asks the service to report token usage within the stream, which it otherwise leaves out.
    options["include_usage"] = true;
    b["stream_options"] = std::move(options);
  }
  return b;
}

// Returns the response for any status; the callers sort out failures. As in the Ollama adapter,
// the streaming flag picks the time limit and must agree with the one given to body.
Result<vok_net::http::Response> OpenAi::post(const Value& b, bool streaming,
                                             const CancelToken& cancel) const {
  vok_net::http::Request r{.method = vok_net::http::Method::post};
  r.url = fmt::format("{}/chat/completions", base_);
  // The configured headers are copied for each request, and the two below are appended to that
  // copy without merging, so a configured header of the same name would be sent as well.
  r.headers = headers_;
  r.headers.push_back({"authorization", "Bearer " + key_, true});
  r.headers.push_back({"content-type", "application/json"});
  r.body = json::dump(b);
  r.timeout = config_.request_limit(streaming);
  return VOK_TRY(client_.send(std::move(r), cancel));
}

std::optional<std::string> error_detail(const Value& body) {
  if (auto m = jsonx::str(jsonx::path(body, "error", "message"))) return std::string(*m);
  if (auto m = jsonx::str(jsonx::at(body, "message"))) return std::string(*m);
  return std::nullopt;
}

ProviderError OpenAi::response_error(vok_net::http::Response&& response) const {
  // The key is always masked: a vendor body may echo the request's credentials.
  ProviderError e = resilience::raw_status_error(name_, std::move(response), key_, &error_detail);
  // Under redact_ the masked error keeps its general form, and a 402 or 410 is neither renamed nor
  // used to retire the model. OpenCodeGo relies on this: its own redact rewrites Status errors but
  // has no case for OutOfCredit or Retired.
  if (redact_) return e;
  const auto* s = e.get<ProviderError::Status>();
  // Only the Status kind carries the code tested below; other kinds go back as they are.
  if (!s) return e;
  if (s->status == 402) return ProviderError::OutOfCredit{name_, s->detail};
  if (s->status == 410) {
    // Records the retirement under provider and model before reporting it, so a 410 has an effect
    // beyond this call.
    catalog::retire(name_, model_);
    return ProviderError::Retired{name_, model_};
  }
  return e;
}

Result<Completion> OpenAi::complete(std::string_view system, std::span<const Message> messages,
                                    std::span<const ToolDef> tools,
                                    const CancelToken& cancel) const {
  auto ex = VOK_TRY(post(body(model_, config_, system, messages, tools, false), false, cancel));
  // Checked before the body is read as a completion, since response_error takes over the response
  // and reads the failure from it.
  if (ex.status() < 200 || ex.status() > 299) return std::unexpected(response_error(std::move(ex)));
  const std::string text = VOK_TRY(ex.read_all(resilience::kMaxReplyBytes));
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(decode_error(ex.url(), parsed.error()));
  const Value& answer = *parsed;
  // Only the first choice is used; further choices in the answer are ignored.
  const Value* message = jsonx::at(jsonx::first(jsonx::at(answer, "choices")), "message");
  Completion c;
  c.text = std::string(jsonx::str(jsonx::at(message, "content")).value_or(""));
  if (const auto* calls = jsonx::at(message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      const auto* fn = jsonx::at(call, "function");
      const std::string fname(jsonx::str(jsonx::at(fn, "name")).value_or(""));
      const auto args_text = jsonx::str(jsonx::at(fn, "arguments")).value_or("");
      // One call whose arguments do not parse fails the whole answer, and the text and calls
      // gathered so far are dropped.
      auto args = VOK_TRY(stream::parse_args(name_, fname, args_text));
      c.tool_calls.push_back(
          ToolCall{std::string(jsonx::str(jsonx::at(call, "id")).value_or("call_0")),
                   unmangle_tool_name(fname), std::move(args)});
    }
  }
  // An answer without readable usage still succeeds, with a default Usage.
  c.usage = stream::openai_usage(jsonx::or_null(jsonx::at(answer, "usage"))).value_or(Usage{});
  return c;
}

Result<Completion> OpenAi::complete_streaming(std::string_view system,
                                              std::span<const Message> messages,
                                              std::span<const ToolDef> tools, const OnText& on_text,
                                              const CancelToken& cancel) const {
  auto ex = VOK_TRY(post(body(model_, config_, system, messages, tools, true), true, cancel));
  if (ex.status() < 200 || ex.status() > 299) return std::unexpected(response_error(std::move(ex)));
  stream::OpenAiFold fold;
  // The answer is framed as server-sent events here, unlike the one-object lines of the Ollama
  // adapter. A reading error leaves before finish, so no partial Completion is returned.
  VOK_TRY(stream::for_each_line(ex, stream::SseEvents(fold, on_text)));
  return std::move(fold).finish();
}

ProviderError image_response_too_large(std::string_view provider) {
  return ProviderError::api(std::string(provider),
                            "image generation response exceeds the 25 MB image limit");
}

Result<std::optional<GeneratedImage>> OpenAi::generate_image(std::string_view prompt,
                                                             const CancelToken& cancel) const {
  // An empty optional is a success that means this adapter makes no images, and no request is
  // sent. Callers must tell it apart from an error, which means that an attempt failed.
  if (!generates_images()) return std::optional<GeneratedImage>{};
  Value b = Value::object();
  b["model"] = image_model_;
  b["prompt"] = prompt;
  b["n"] = 1;
  // Asks for the picture inside the JSON answer, because b64_json is the only field read below.
  b["response_format"] = "b64_json";
  b["output_format"] = "png";
  vok_net::http::Request r{.method = vok_net::http::Method::post};
  r.url = fmt::format("{}/images/generations", base_);
  r.headers.push_back({"authorization", "Bearer " + key_, true});
  r.headers.push_back({"content-type", "application/json"});
  r.body = json::dump(b);
  r.timeout = config_.request_limit(false);
  auto ex = VOK_TRY(client_.send(std::move(r), cancel));
  if (ex.status() < 200 || ex.status() > 299) return std::unexpected(response_error(std::move(ex)));
  // Turns down an announced oversize answer before reading its body. The header may be missing or
  // unreadable, so the loop below counts the received bytes as well.
  if (auto len = ex.header("content-length")) {
    auto n = vok_os::env::parse_unsigned(*len, ~std::uint64_t{0});
    if (n && *n > kMaxImageResponseBytes) return std::unexpected(image_response_too_large(name_));
  }
  std::string bytes;
  while (true) {
    auto chunk = VOK_TRY(ex.next_chunk());
    if (!chunk) break;
    // Compares with the room that is left instead of adding sizes, so nothing can overflow. With
    // 37,000,000 bytes held, 748,736 more are accepted. The subtraction cannot wrap, because bytes
    // never grows past the limit.
    if (chunk->size() > kMaxImageResponseBytes - bytes.size())
      return std::unexpected(image_response_too_large(name_));
    bytes += *chunk;
  }
  const Value parsed = VOK_TRY(json::parse(bytes));
  const auto b64 = jsonx::str(jsonx::at(jsonx::first(jsonx::at(parsed, "data")), "b64_json"));
  if (!b64)
    return std::unexpected(ProviderError::api(name_, "image generation returned no image bytes"));
  // Tested before decoding, so that an oversize picture is never decoded. 25 MiB is 26,214,400
  // bytes, or 8,738,134 groups of three when rounded up, at four characters each: 34,952,536. The
  // larger response limit leaves room for the JSON around the text.
  if (b64->size() > kMaxImageTextChars) return std::unexpected(image_response_too_large(name_));
  auto decoded = vok_net::base64_decode(*b64);
  if (!decoded)
    return std::unexpected(ProviderError::api(name_, "image generation returned invalid base64"));
  // The media type is not read from the answer; it follows the output_format requested above, and
  // the two must change together.
  return std::optional<GeneratedImage>(GeneratedImage{"image/png", std::move(*decoded)});
}

}  // namespace vok_model::openai
