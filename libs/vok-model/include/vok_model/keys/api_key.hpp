// API keys as the model layer reads them: by the name of an environment variable
// ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENCODE_GO_API_KEY", an endpoint's key variable),
// from the environment first and from the process-wide key source second.
//
// The source is one slot for the process (`set_source`), installed by the application when
// it assembles itself; until then keys come from the environment only and there are no
// model accounts. The slot is a reader-writer lock: `api_key` and `has_api_key` ask the
// source under the read lock, `source` copies the handle and lets go, `set_source` replaces
// it under the write lock (a handle taken before keeps working).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_connect/keys/key_source.hpp"

namespace vok_model::keys {

using vok_connect::keys::KeySource;
using vok_connect::keys::SharedKeySource;

// Installs `source` as the process's key source, replacing the one before.
void set_source(SharedKeySource source);
// The installed source; none before `set_source`.
SharedKeySource source();

// The variable's value, unchanged and untrimmed, when it is set, valid UTF-8 and not blank;
// none otherwise.
std::optional<std::string> env(std::string_view variable);
// `env` of the variable when it gives a value, else the source's `key`, else none.
std::optional<std::string> api_key(std::string_view variable);
// Whether `api_key` would find a key: the environment, else the source's `has`.
bool has_api_key(std::string_view variable);

}  // namespace vok_model::keys
