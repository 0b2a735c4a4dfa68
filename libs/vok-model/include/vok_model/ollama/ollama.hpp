// Ollama: the provider on an Ollama server's chat interface (<base>/api/chat), whole
// answers as one JSON object and streamed answers as one JSON object per line. The base
// address is OLLAMA_HOST verbatim, else the local server on port 11434. The default
// provider of the system.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/http/client.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/resilience/http_config.hpp"

namespace vok_model::ollama {

inline constexpr std::string_view kDefaultBase = "http://127.0.0.1:11434";

class Ollama final : public Provider {
 public:
  static Ollama create(std::string model);

  nlohmann::ordered_json body(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools, bool streaming) const;
  Result<http::Exchange> post(const nlohmann::ordered_json& body, bool streaming,
                              const CancelToken& cancel) const;

  const std::string& base() const { return base_; }
  const std::string& model() const { return model_; }

  bool host_controls_tools() const override { return true; }
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override;
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override;
  std::string describe() const override { return "ollama " + model_; }
  std::string model_id() const override { return model_; }

 private:
  Ollama() = default;

  std::string base_;
  std::string model_;
  resilience::HttpConfig config_;
  http::Client client_;
};

nlohmann::ordered_json to_wire_message(const Message& message);
// "error" when it is a string.
std::optional<std::string> error_detail(const nlohmann::ordered_json& body);

}  // namespace vok_model::ollama
