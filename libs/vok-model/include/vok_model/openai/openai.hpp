// OpenAi: the adapter for services that speak the chat-completions dialect: the OpenAI
// interface, every named OpenAI-compatible endpoint and (through its own adapter) OpenCode
// Go. Immutable once built and shared; the members are public so that the code building
// an adapter for a known service can adjust it before sharing it (an account's picture
// support, an endpoint's window, OpenCode Go's headers, client and masking).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_model/http/client.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/resilience/http_config.hpp"

namespace vok_model::openai {

// The OpenAI interface's version-1 root; OPENAI_BASE_URL overrides it.
inline constexpr std::string_view kDefaultBase = "https://api.openai.com/v1";

class OpenAi final : public Provider {
 public:
  std::vector<http::Header> headers;  // extra headers of every chat-completions request
  std::string name = "openai";        // provider name in errors, describe and model_id
  std::string base;
  std::string model;
  std::string key;
  resilience::HttpConfig config;
  std::optional<std::uint32_t> window;
  http::Client client;
  bool pictures = false;
  // Failed answers are read with the key masked and without the 402/410 mapping.
  bool redact = false;

  static OpenAi create(std::string base, std::string model, std::string key);
  OpenAi named(std::string provider_name) &&;
  // OPENAI_API_KEY (environment, then key source) on OPENAI_BASE_URL or the default base.
  static Result<OpenAi> from_env(std::string model);

  nlohmann::ordered_json body(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools, bool streaming) const;
  Result<http::Exchange> post(const nlohmann::ordered_json& body, bool streaming,
                              const CancelToken& cancel) const;
  ProviderError response_error(http::Exchange&& response) const;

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
  bool reads_pictures() const override { return pictures; }
  std::optional<std::uint32_t> context_window() const override { return window; }
  std::string describe() const override { return name + " " + model; }
  std::string model_id() const override {
    return name == "openai" ? model : name + ":" + model;
  }

 private:
  OpenAi() = default;
};

// Context window by model name prefix (ASCII case ignored); none for unknown names.
std::optional<std::uint32_t> openai_window(std::string_view model);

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
