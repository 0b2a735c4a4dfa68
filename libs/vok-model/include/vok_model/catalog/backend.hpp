// The model catalog's records: `Backend`, one back end the person can choose from (a
// subscription program, the local Ollama server, a vendor key, a named endpoint or a model
// account), its `BackendKind`, and `ModelOption`, one model choice with its reasoning
// efforts. The catalog's JSON form is an array of Backend objects in list order.
//
// JSON of a Backend, in this order: "provider", "label", "identity" (left out when absent),
// "kind", "ready", "detail", "fix" (null when absent), "models" (always), "model_options"
// (left out when empty), "step" (left out when absent), "last_failure" (left out when absent).
// Of a ModelOption: "id", "label", "efforts" (always), "default_effort" (left out when absent).
// Of a LastFailure: "detail", "at_ms".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace vok_model::catalog {

enum class BackendKind : std::uint8_t { Subscription, Local, Api, Endpoint };
VOK_JSON_CODEC(BackendKind);

struct ModelOption {
  std::string id;
  std::string label;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;

  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};
VOK_JSON_CODEC(ModelOption);

// How the last call of a back end failed, as a turn met it (failures.hpp), with its time in
// milliseconds since the epoch.
struct LastFailure {
  std::string detail;
  std::uint64_t at_ms = 0;

  friend bool operator==(const LastFailure&, const LastFailure&) = default;
};
VOK_JSON_CODEC(LastFailure);

struct Backend {
  std::string provider;  // the name a model selection uses; an account's id on account rows
  std::string label{};
  std::optional<std::string> identity{};
  BackendKind kind = BackendKind::Subscription;
  bool ready = false;
  std::string detail{};
  std::optional<std::string> fix{};  // a shell command that repairs the state
  std::vector<std::string> models{};
  std::vector<ModelOption> model_options{};
  std::optional<std::string> step{};  // "install" or "sign_in"
  std::optional<LastFailure> last_failure{};

  friend bool operator==(const Backend&, const Backend&) = default;
};
VOK_JSON_CODEC(Backend);

}  // namespace vok_model::catalog
