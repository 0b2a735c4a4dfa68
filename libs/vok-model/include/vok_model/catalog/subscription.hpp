// The catalog entry of a subscription program (claude or codex) from its status check: its
// label, whether it is ready, the install or sign-in command that fixes it, and its model
// choices (the given ones, else the program's built-in list).
#pragma once

#include <optional>
#include <vector>

#include "vok_model/catalog/backend.hpp"

namespace vok_model::cli {
struct CliStatus;
}

namespace vok_model::catalog {

Backend subscription(const cli::CliStatus& status, std::optional<std::vector<ModelOption>> options);

}  // namespace vok_model::catalog
