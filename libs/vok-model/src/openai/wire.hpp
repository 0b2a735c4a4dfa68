// The chat-completions wire format of the OpenAI adapter: the request body, the wire form
// of messages and pictures, the reader of error answers and the image size limits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/message.hpp"
#include "vok_model/provider_error.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_model/tool_def.hpp"

namespace vok_model::openai {

// The request body: model, the system message and the wire messages, the tools,
// temperature 0.1, max_tokens (only when `config` caps output) and, for streaming
// requests, "stream" and "stream_options".
nlohmann::ordered_json body(std::string_view model, const resilience::HttpConfig& config,
                            std::string_view system, std::span<const Message> messages,
                            std::span<const ToolDef> tools, bool streaming);

// The wire messages that stand for one message (a second, picture-carrying user message
// follows a message whose pictures cannot travel in it).
std::vector<nlohmann::ordered_json> to_wire(const Message& message);
// The single wire message of a message, pictures aside.
nlohmann::ordered_json to_wire_message(const Message& message);
// "data:<media type>;base64,<bytes>".
std::string data_address(const Picture& picture);
// The input items of a codex app-server turn: the first item, then one image per picture.
std::vector<nlohmann::ordered_json> app_server_input(const nlohmann::ordered_json* first_item,
                                                     std::span<const Picture> pictures);

// "error"."message", else a top-level "message".
std::optional<std::string> error_detail(const nlohmann::ordered_json& body);
ProviderError image_response_too_large(std::string_view provider);

// Largest accepted image answer (36 MiB) and image text (the base64 form of 25 MiB).
inline constexpr std::uint64_t kMaxImageResponseBytes = 37'748'736;
inline constexpr std::size_t kMaxImageTextChars = 34'952'536;

}  // namespace vok_model::openai
