// The chat wire format of the Ollama adapter: the request body, the wire form of one
// message and the reader of error answers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/message.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_model/tool_def.hpp"

namespace vok_model::ollama {

// The request body: model, the system message and the wire messages, the tools, the stream
// flag and the options (temperature 0.1, num_predict: the cap of `config`, else 4096).
nlohmann::ordered_json body(std::string_view model, const resilience::HttpConfig& config,
                            std::string_view system, std::span<const Message> messages,
                            std::span<const ToolDef> tools, bool streaming);
nlohmann::ordered_json to_wire_message(const Message& message);
// "error" when it is a string.
std::optional<std::string> error_detail(const nlohmann::ordered_json& body);

}  // namespace vok_model::ollama
