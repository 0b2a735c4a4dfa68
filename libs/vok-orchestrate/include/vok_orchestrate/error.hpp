// OrchError: the one error of every orchestrator operation, shown to the person by the host
// and the commands and read by the model when an orchestration tool fails. Kinds, in order,
// with their texts:
//
//   UnknownAgent  "no agent named `{name}`"     also for an agent record missing in the store
//   UnknownTask   "no task `{id}`"              also for a task record missing in the store
//   Terminated    "agent `{name}` is terminated"
//   NotAllowed    "{text}"                      every other refusal, worded for the person
//   Runtime       the agent layer's error, by its own text
//   Store         the store's error, by its own text
//   Provider      the model provider's error, by its own text
//   Json          the JSON layer's error, by its own text
//
// The wrapping kinds are transparent: their text is the wrapped error's, and their cause
// (`source`) is the wrapped error's own cause. The message kinds have no cause. Lower errors
// convert implicitly into their kind, so VOK_TRY passes them up unchanged and a caller above
// can still ask the wrapped error.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/json/error.hpp"
#include "vok_core/result.hpp"
#include "vok_model/provider_error.hpp"
#include "vok_runtime/error.hpp"
#include "vok_store/error.hpp"

namespace vok_orchestrate {

class OrchError : public vok_core::ErrorKinds<OrchError> {
 public:
  struct UnknownAgent {
    std::string name;
  };
  struct UnknownTask {
    std::string id;
  };
  struct NotAllowed {
    std::string text;
  };
  struct Terminated {
    std::string name;
  };
  struct Provider {
    vok_model::ProviderError error;
  };
  struct Runtime {
    vok_runtime::AgentError error;
  };
  struct Store {
    vok_store::StoreError error;
  };
  struct Json {
    vok_core::json::Error error;
  };
  using Kind = std::variant<UnknownAgent, UnknownTask, Terminated, NotAllowed, Runtime, Store,
                            Provider, Json>;

  OrchError(Kind kind) : kind_(std::move(kind)) {}                          // NOLINT
  OrchError(vok_model::ProviderError e) : kind_(Provider{std::move(e)}) {}  // NOLINT
  OrchError(vok_runtime::AgentError e) : kind_(Runtime{std::move(e)}) {}    // NOLINT
  OrchError(vok_store::StoreError e) : kind_(Store{std::move(e)}) {}        // NOLINT
  OrchError(vok_core::json::Error e) : kind_(Json{std::move(e)}) {}         // NOLINT

  static OrchError not_allowed(std::string text) { return OrchError(NotAllowed{std::move(text)}); }

  // The display text (table above).
  std::string message() const;
  // The wrapped error's own cause, when it names one.
  std::optional<std::string> source() const;
  // The kind's name and its one field: "UnknownTask(abc)", "Store({the store's text})".
  std::string debug() const;

 private:
  friend class vok_core::ErrorKinds<OrchError>;
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const OrchError& error);

template <class T>
using Result = vok_core::Expected<T, OrchError>;
using Status = vok_core::Expected<void, OrchError>;

}  // namespace vok_orchestrate
