// Where the engine keeps its state: the value of DROVIK_HOME when it is set and valid
// (unchanged, not resolved), else the home folder joined with ".drovik". Resolved afresh on
// every call; nothing is created here (the first private file below it makes its folders).
#pragma once

#include <filesystem>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core::storage {

// The state root, the adapter error of validate_env_root, or the plain message "HOME
// directory not found".
AppResult<std::filesystem::path> resolve_configured_state_root();

// The checks of a DROVIK_HOME value: not empty, absolute, readable, not a link, a folder of
// the real user (or not existing yet). Failures are INVALID_ARGS with a hint, not retryable.
Result<void> validate_env_root(std::string_view value);

}  // namespace drovik_core::storage
