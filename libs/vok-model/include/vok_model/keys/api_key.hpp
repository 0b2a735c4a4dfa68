// API keys as the model layer reads them: by the name of an environment variable
// ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENCODE_GO_API_KEY", an endpoint's key variable),
// from the environment first and from the connections' saved keys second. The saved keys
// come as a key source handed to whoever makes providers (`ProviderSettings::keys`); there
// is no process-wide one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vok_connect::keys {
class KeySource;
}

namespace vok_model::keys {

// The variable's value, unchanged and untrimmed, when it holds anything besides white
// space; else what `source` (when given) saved under the name; else none. Never fails.
std::optional<std::string> api_key(std::string_view name,
                                   const vok_connect::keys::KeySource* source);

}  // namespace vok_model::keys
