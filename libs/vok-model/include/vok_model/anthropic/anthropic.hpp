// Anthropic: the provider on Anthropic's Messages interface. One request per call to
// <base>/messages with the key in "x-api-key"; the body asks the service to cache the
// prompt at up to three places: the last tool, the system block and the second-to-last
// block of the conversation.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/http/client.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/resilience/http_config.hpp"

namespace vok_model::anthropic {

// The Anthropic API's version-1 root; ANTHROPIC_BASE_URL replaces it in from_env().
inline constexpr std::string_view kDefaultBase = "https://api.anthropic.com/v1";

class Anthropic final : public Provider {
 public:
  static Anthropic create(std::string key, std::string model);
  // ANTHROPIC_API_KEY (environment, then key source); ANTHROPIC_BASE_URL, when set, as is.
  static Result<Anthropic> from_env(std::string model);
  // The same adapter on another base address.
  Anthropic on_base(std::string base) &&;

  nlohmann::ordered_json body(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools, bool streaming) const;
  Result<http::Exchange> post(const nlohmann::ordered_json& body, bool streaming,
                              const CancelToken& cancel) const;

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
  ProviderError failed(http::Exchange&& response) const;

  std::string base_;
  std::string key_;
  std::string model_;
  resilience::HttpConfig config_;
  http::Client client_;
};

// "error"."message" when it is a string.
std::optional<std::string> error_detail(const nlohmann::ordered_json& body);

}  // namespace vok_model::anthropic
