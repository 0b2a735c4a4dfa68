// OpenAi: the adapter for services that speak the chat-completions dialect: the OpenAI
// interface, every named OpenAI-compatible endpoint and (through its own adapter) OpenCode
// Go. Everything it needs is given to create() and nothing changes afterwards, so one
// adapter is shared by every call made through it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/provider.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_net/http/client.hpp"

namespace vok_model::openai {

// The OpenAI interface's version-1 root.
inline constexpr std::string_view kDefaultBase = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultImageModel = "gpt-image-2.5-flare";

struct OpenAiOptions {
  std::string base{};  // request paths are appended after a slash
  std::string model{};
  std::string key{};                             // sent as a bearer token, marked sensitive
  std::string name = "openai";                   // provider name in errors, describe and model_id
  std::vector<vok_net::http::Header> headers{};  // extra headers of every chat-completions request
  resilience::HttpConfig http{};                 // time-outs and the output-token cap
  std::optional<std::uint32_t> window{};         // the model's context window
  bool pictures = false;                         // the model reads pictures
  // Failed answers are read with the key masked and without the 402/410 mapping.
  bool redact = false;
  std::string image_model = std::string(kDefaultImageModel);
  // A client to use (OpenCode Go shares one); none: one built from `http`.
  std::optional<vok_net::http::Client> client{};
};

class OpenAi final : public Provider {
 public:
  // Cannot fail and does not contact the service.
  static OpenAi create(OpenAiOptions options);

  const std::string& name() const { return name_; }
  const std::string& base() const { return base_; }
  const std::string& model() const { return model_; }

  bool host_controls_tools() const override { return true; }
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override;
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override;
  bool generates_images() const override;
  Result<std::optional<GeneratedImage>> generate_image(std::string_view prompt,
                                                       const CancelToken& cancel) const override;
  bool reads_pictures() const override { return pictures_; }
  std::optional<std::uint32_t> context_window() const override { return window_; }
  std::string describe() const override { return name_ + " " + model_; }
  std::string model_id() const override {
    return name_ == "openai" ? model_ : name_ + ":" + model_;
  }

 private:
  OpenAi() = default;
  Result<vok_net::http::Response> post(const nlohmann::ordered_json& body, bool streaming,
                                       const CancelToken& cancel) const;
  ProviderError response_error(vok_net::http::Response&& response) const;

  std::vector<vok_net::http::Header> headers_;
  std::string name_;
  std::string base_;
  std::string model_;
  std::string key_;
  resilience::HttpConfig config_;
  std::optional<std::uint32_t> window_;
  vok_net::http::Client client_;
  bool pictures_ = false;
  bool redact_ = false;
  std::string image_model_;
};

// Context window by model name prefix (ASCII case ignored); none for unknown names.
std::optional<std::uint32_t> openai_window(std::string_view model);

}  // namespace vok_model::openai
