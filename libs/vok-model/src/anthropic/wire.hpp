// The Messages wire format of the Anthropic adapter: the request body with its cache marks
// and the reader of the service's error answers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/message.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_model/tool_def.hpp"

namespace vok_model::anthropic {

// The request body: model, max_tokens (the cap of `config`, else 8192), the system block,
// the merged wire messages, the tools and the stream flag, with up to three cache marks
// (the last tool, the system block, the second-to-last block of the conversation).
nlohmann::ordered_json body(std::string_view model, const resilience::HttpConfig& config,
                            std::string_view system, std::span<const Message> messages,
                            std::span<const ToolDef> tools, bool streaming);

// The image block of a picture: its bytes in base64 with its media type (also what the
// claude program is sent beside a prompt).
nlohmann::ordered_json image_block(const Picture& picture);

// "error"."message" when it is a string.
std::optional<std::string> error_detail(const nlohmann::ordered_json& body);

}  // namespace vok_model::anthropic
