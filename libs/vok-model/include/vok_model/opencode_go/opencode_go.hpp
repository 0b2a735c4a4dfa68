// OpenCodeGo: the models of the OpenCode Go service through its chat-completions
// interface. The service is used per conversation: an unbound provider answers no calls;
// for_conversation() gives a bound copy whose "x-opencode-session" header is a hash of the
// conversation id (the service never sees the id itself). Each call builds a fresh OpenAi
// adapter with the key read anew, and every error it gives names "opencode-go" with the
// key replaced by "[redacted]".
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/http/client.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/resilience/http_config.hpp"

namespace vok_model::opencode_go {

// The service's OpenAI-compatible root.
inline constexpr std::string_view kDefaultBase = "https://opencode.ai/zen/go/v1";

class OpenCodeGo final : public Provider {
 public:
  static Result<OpenCodeGo> create(std::string model, std::string base = std::string(kDefaultBase));
  OpenCodeGo with_account(accounts::ModelAccount account) &&;

  // The per-call adapter and the key it carries.
  Result<std::pair<openai::OpenAi, std::string>> transport() const;

  const std::optional<std::string>& session() const { return session_; }
  const std::string& model() const { return model_; }

  bool host_controls_tools() const override { return true; }
  Result<SharedProvider> for_conversation(std::string_view conversation_id) const override;
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override;
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override;
  std::string describe() const override { return "opencode-go " + model_; }
  std::string model_id() const override { return "opencode-go:" + model_; }

 private:
  OpenCodeGo() = default;

  std::string model_;
  std::string base_;
  std::optional<accounts::ModelAccount> account_;
  resilience::HttpConfig config_;
  std::optional<std::string> session_;
  http::Client client_;
};

// Api{"opencode-go", message}.
ProviderError failure(std::string message);
// The error as a caller sees it: provider "opencode-go", key masked.
ProviderError redact(ProviderError error, std::string_view key);
// The session header value of a conversation id: BLAKE3 of "vok-conversation-v1", a zero
// byte and the id, in lower-case hex.
std::string session_value(std::string_view conversation_id);

}  // namespace vok_model::opencode_go
