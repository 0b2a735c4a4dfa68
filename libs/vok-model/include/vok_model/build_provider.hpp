// Turning a model choice (a provider name and an optional model) into a working provider:
// a model-account id (provider "~" account), one of the built-in names (mock, codex,
// claude, ollama, openai, anthropic, opencode-go), or a named OpenAI-compatible endpoint,
// tested in that order. Reads the environment and the account and endpoint lists anew on
// every call.
#pragma once

#include <optional>
#include <string_view>

#include "vok_model/provider.hpp"

namespace vok_model {

Result<BoxedProvider> build_box(std::string_view provider, std::optional<std::string_view> model);
Result<SharedProvider> build(std::string_view provider, std::optional<std::string_view> model);
// VOK_PROVIDER (default "ollama") and VOK_MODEL (none when unset).
Result<SharedProvider> from_env_arc();

}  // namespace vok_model
