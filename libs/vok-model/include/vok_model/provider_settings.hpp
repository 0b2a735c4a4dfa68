// What making a provider takes from the environment, read in one place: construction by
// name (build_provider.hpp) reads it once per call and hands the parts each adapter needs
// to its create(); no adapter reads a variable itself. Keys are not settings: they come from
// the environment and the process-wide key source (keys/api_key.hpp) when a provider is made.
//
// Numbers follow the model layer's rule: an unsigned decimal integer with an optional
// leading "+" and nothing else; anything else, and a variable that is unset or not valid
// UTF-8, gives the default.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "vok_model/resilience/http_config.hpp"

namespace vok_model {

struct ProviderSettings {
  // VOK_MAX_OUTPUT_TOKENS, VOK_HTTP_CONNECT_TIMEOUT_S, VOK_HTTP_IDLE_TIMEOUT_S,
  // VOK_HTTP_TIMEOUT_S.
  resilience::HttpConfig http{};
  // Base addresses, used unchanged when set (no trimming, no "/" added or removed).
  std::optional<std::string> openai_base{};     // OPENAI_BASE_URL
  std::optional<std::string> anthropic_base{};  // ANTHROPIC_BASE_URL
  std::optional<std::string> ollama_base{};     // OLLAMA_HOST
  std::optional<std::string> image_model{};     // VOK_IMAGE_MODEL
  std::optional<std::string> mock_script{};     // VOK_MOCK_SCRIPT
  std::chrono::milliseconds mock_delay{15};     // VOK_MOCK_DELAY_MS
  bool mock_rules = false;                      // VOK_MOCK_RULES: on when exactly "1"

  static ProviderSettings from_env();
};

}  // namespace vok_model
