// Ollama: the provider on an Ollama server's chat interface (<base>/api/chat), whole
// answers as one JSON object and streamed answers as one JSON object per line. The default
// provider of the system; it needs no key.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/provider.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_net/http/client.hpp"

namespace vok_model::ollama {

// The local server.
inline constexpr std::string_view kDefaultBase = "http://127.0.0.1:11434";

struct OllamaOptions {
  std::string model{};
  std::string base = std::string(kDefaultBase);  // requests go to <base>/api/chat
  resilience::HttpConfig http{};                 // time-outs and the output-token cap
  // A client to use; none: one built from `http`.
  std::optional<vok_net::http::Client> client{};
};

class Ollama final : public Provider {
 public:
  // Cannot fail and does not contact the server.
  static Ollama create(OllamaOptions options);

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
  Result<vok_net::http::Response> post(const nlohmann::ordered_json& body, bool streaming,
                                       const CancelToken& cancel) const;

  std::string base_;
  std::string model_;
  resilience::HttpConfig config_;
  vok_net::http::Client client_;
};

}  // namespace vok_model::ollama
