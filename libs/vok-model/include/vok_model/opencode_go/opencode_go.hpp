// OpenCodeGo: the models of the OpenCode Go service through its chat-completions
// interface. The service is used per conversation: an unbound provider answers no calls;
// for_conversation() gives a bound copy whose "x-opencode-session" header is a hash of the
// conversation id (the service never sees the id itself). Each call builds a fresh OpenAi
// adapter with the key asked for anew, and every error it gives names "opencode-go" with
// the key replaced by "[redacted]".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/resilience/http_config.hpp"
#include "vok_net/http/client.hpp"

namespace vok_model::opencode_go {

// The service's OpenAI-compatible root.
inline constexpr std::string_view kDefaultBase = "https://opencode.ai/zen/go/v1";

// Gives the key for one call (none when there is none). Asked once per call, so a key
// changed meanwhile is used from the next call on.
using KeyLookup = std::function<std::optional<std::string>()>;

struct OpenCodeGoOptions {
  std::string model{};  // one of the supported names, compared exactly
  std::string base = std::string(kDefaultBase);
  resilience::HttpConfig http{};
  // The account whose key is used (`accounts::key`, asked on every call); none: the key
  // comes from `key`.
  std::optional<accounts::ModelAccount> account{};
  KeyLookup key{};
};

class OpenCodeGo final : public Provider {
 public:
  // Fails for a model the service does not offer.
  static Result<OpenCodeGo> create(OpenCodeGoOptions options);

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
  KeyLookup key_;
  resilience::HttpConfig config_;
  std::optional<std::string> session_;
  vok_net::http::Client client_;
};

}  // namespace vok_model::opencode_go
