// Turning a model choice (a provider name and an optional model) into a working provider:
// a model-account id (provider "~" account), one of the built-in names (mock, codex,
// claude, ollama, openai, anthropic, opencode-go), or a named OpenAI-compatible endpoint,
// tested in that order. Names compare exactly, letter case included.
//
// This is where the model layer reads the environment: build() and build_default() read
// the settings, the keys and the endpoint list anew on every call, so a changed environment
// takes effect at the next one; create_provider() reads only the settings it is given (and
// the keys and endpoints). Saved keys and model accounts come from the process-wide key
// source (keys/api_key.hpp).
#pragma once

#include <optional>
#include <string_view>

#include "vok_model/provider.hpp"
#include "vok_model/provider_settings.hpp"
#include "vok_os/env.hpp"

namespace vok_model {

// The provider for a choice, owned by the caller alone. A model that is given is passed on
// unchanged, even when empty or blank.
Result<BoxedProvider> create_provider(std::string_view provider,
                                      std::optional<std::string_view> model,
                                      const ProviderSettings& settings);
// create_provider() with the settings of the environment, shared.
Result<SharedProvider> build(std::string_view provider, std::optional<std::string_view> model);
// The default provider: VOK_PROVIDER ("ollama" when unset) and VOK_MODEL (none when unset;
// the empty text is a model given as empty), of `vars` (the model router passes its own);
// the other settings and the keys come from the environment, as build() reads them.
Result<SharedProvider> build_default(const vok_os::env::Vars& vars);
Result<SharedProvider> build_default();

}  // namespace vok_model
