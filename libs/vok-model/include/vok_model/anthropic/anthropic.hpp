// Anthropic: the provider on Anthropic's Messages interface. One request per call to
// <base>/messages with the key in "x-api-key"; the body asks the service to cache the
// prompt at up to three places: the last tool, the system block and the second-to-last
// block of the conversation.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/provider.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_net/http/client.hpp"

namespace vok_model::anthropic {

// The Anthropic API's version-1 root.
inline constexpr std::string_view kDefaultBase = "https://api.anthropic.com/v1";

struct AnthropicOptions {
  std::string key{};
  std::string model{};
  std::string base = std::string(kDefaultBase);  // requests go to <base>/messages
  resilience::HttpConfig http{};                 // time-outs and the output-token cap
  // A client to use; none: one built from `http` (connect and idle time-outs).
  std::optional<vok_net::http::Client> client{};
};

class Anthropic final : public Provider {
 public:
  // Cannot fail and does not contact the service.
  static Anthropic create(AnthropicOptions options);

  const std::string& base() const { return base_; }
  const std::string& model() const { return model_; }
  const resilience::HttpConfig& config() const { return config_; }

  bool host_controls_tools() const override { return true; }
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override;
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override;
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view query, std::size_t limit,
                                                        const CancelToken& cancel) const override;
  bool reads_pictures() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return 200000; }
  std::string describe() const override { return "anthropic " + model_; }
  std::string model_id() const override { return model_; }

 private:
  Anthropic() = default;
  Result<vok_net::http::Response> post(const nlohmann::ordered_json& body, bool streaming,
                                       const CancelToken& cancel) const;
  ProviderError failed(vok_net::http::Response&& response) const;

  std::string base_;
  std::string key_;
  std::string model_;
  resilience::HttpConfig config_;
  vok_net::http::Client client_;
};

}  // namespace vok_model::anthropic
