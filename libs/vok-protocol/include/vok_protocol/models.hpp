// The model records a paired client reads and sends back: the providers the runtime offers,
// their models and reasoning efforts, and a chosen model (`ModelSelection`). Conventions:
// basics.hpp.
//
// JSON (camelCase, in this order): ModelProvider "id", "title", "connectionId" (left out when
// absent), "models"; ModelSummary "spec", "title", "efforts", "defaultEffortId" (left out
// when absent); ModelEffort "id", "title"; ModelSelection "spec" (required), "effortId" (left
// out when absent, optional when read).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace vok_protocol {

struct ModelEffort {
  std::string id;
  std::string title;
  friend bool operator==(const ModelEffort&, const ModelEffort&) = default;
};

struct ModelSummary {
  std::string spec;
  std::string title;
  std::vector<ModelEffort> efforts;
  std::optional<std::string> default_effort_id;  // "defaultEffortId"
  friend bool operator==(const ModelSummary&, const ModelSummary&) = default;
};

struct ModelProvider {
  std::string id;
  std::string title;
  std::optional<std::string> connection_id;  // "connectionId"
  std::vector<ModelSummary> models;
  friend bool operator==(const ModelProvider&, const ModelProvider&) = default;
};

struct ModelSelection {
  std::string spec;
  std::optional<std::string> effort_id;  // "effortId"
  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

VOK_JSON_CODEC(ModelEffort);
VOK_JSON_CODEC(ModelSummary);
VOK_JSON_CODEC(ModelProvider);
VOK_JSON_CODEC(ModelSelection);

}  // namespace vok_protocol
