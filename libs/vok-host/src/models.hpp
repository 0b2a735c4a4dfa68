// The model methods' rows (models.cpp): "models", "model", the saved-key methods, the seven model
// account methods and "subscription_usage"; and the host's key store.
#pragma once

#include <optional>
#include <span>

#include "vok_connect/api_keys/api_keys.hpp"
#include "vok_host/rows.hpp"

namespace vok_host::models {

// The host's key store: the process's key source when it is the store's saved keys (the
// program builds its facade with saved keys on); none on a computer that keeps no keys.
std::optional<vok_connect::api_keys::ApiKeys> api_keys();

std::span<const rows::Row> model_rows();

// The model back ends of the Models screen, each probed ("models", and the resource kind of
// that name).
Result<rows::Value> backends();

}  // namespace vok_host::models
