// AgentError: the error of the agent layer (the action engine, the turn loop, sessions,
// skills, rules and memory). Layers above turn it into their own errors or show its text,
// which is written for the person and the model. Variants, in order, with their texts:
//
//   NotAllowed           "{text}"               a refusal of a guard, the pipeline or an approval
//   MemoryChanged        "project memory changed while waiting for the model; continue to use
//                         the current correction"
//   UnknownAction        "unknown action: {name}"
//   ProjectNotFound      "project not found: {project}"
//   ProjectScopeMismatch "the tool view belongs to a different project"
//   ArtifactNotFound     "artifact not found: {reference}"
//   Io                   "io: {error}"          (cause: the I/O error)
//   Store                "store: {error}"       (cause: the store error)
//   Adapter              "adapter: {error}"     (cause: the adapter error)
//   Provider             "provider: {error}"    a model provider's error, kept whole
//   OutOfCredit          "{message}"            the provider's own words, without a prefix
//   Json                 "json: {error}"        (cause: the JSON error)
//   UnusableReply        "the model's reply could not be used: {detail}"
//   Plugin               "{text}"               a refusal of the plug-ins or skill packages
//   StaleExecutionMode   "the execution mode changed in another window"
//
// Lower errors are wrapped unchanged (implicit conversions from each, a model provider's error
// into Provider), so VOK_TRY passes them up and a caller above can still ask the wrapped error
// (a Provider's `is_cancelled`, say). A model call of a turn reads its provider's error
// through `model` instead, which makes a reply that could not be used and a provider out of
// credit the agent layer's own variants.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/json/error.hpp"
#include "vok_core/result.hpp"
#include "vok_model/provider_error.hpp"
#include "vok_os/io_error.hpp"
#include "vok_store/error.hpp"
#include "vok_tools/error.hpp"

namespace vok_runtime::error {

class AgentError : public vok_core::ErrorKinds<AgentError> {
 public:
  struct NotAllowed {
    std::string text;
  };
  struct MemoryChanged {};
  struct UnknownAction {
    std::string action;
  };
  struct ProjectNotFound {
    std::string project;
  };
  struct ProjectScopeMismatch {};
  struct ArtifactNotFound {
    std::string reference;
  };
  struct Io {
    vok_os::IoError error;
  };
  struct Store {
    vok_store::StoreError error;
  };
  struct Adapter {
    vok_tools::AdapterError error;
  };
  struct Provider {
    vok_model::ProviderError error;
  };
  struct OutOfCredit {
    std::string provider;
    std::string message;
  };
  struct Json {
    vok_core::json::Error error;
  };
  struct UnusableReply {
    std::string provider;
    std::string detail;
  };
  struct Plugin {
    std::string text;
  };
  struct StaleExecutionMode {};
  using Kind = std::variant<NotAllowed, MemoryChanged, UnknownAction, ProjectNotFound,
                            ProjectScopeMismatch, ArtifactNotFound, Io, Store, Adapter, Provider,
                            OutOfCredit, Json, UnusableReply, Plugin, StaleExecutionMode>;

  AgentError(Kind kind) : kind_(std::move(kind)) {}           // NOLINT: variants read as errors
  AgentError(vok_os::IoError e) : kind_(Io{std::move(e)}) {}  // NOLINT
  AgentError(vok_core::json::Error e) : kind_(Json{std::move(e)}) {}         // NOLINT
  AgentError(vok_store::StoreError e) : kind_(Store{std::move(e)}) {}        // NOLINT
  AgentError(vok_tools::AdapterError e) : kind_(Adapter{std::move(e)}) {}    // NOLINT
  AgentError(vok_model::ProviderError e) : kind_(Provider{std::move(e)}) {}  // NOLINT

  static AgentError plugin(std::string text) { return AgentError(Plugin{std::move(text)}); }
  static AgentError not_allowed(std::string text) {
    return AgentError(NotAllowed{std::move(text)});
  }
  // A model call's failure: out of credit keeps the provider's words, a malformed reply
  // becomes UnusableReply, every other error is Provider.
  static AgentError model(const vok_model::ProviderError& error);

  // The display text (table above).
  std::string message() const;
  // The display text of the wrapped cause: the error of Io, Store, Adapter and Json; none for
  // the others.
  std::optional<std::string> source() const;

 private:
  friend class vok_core::ErrorKinds<AgentError>;
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const AgentError& error);

}  // namespace vok_runtime::error

namespace vok_runtime {

using error::AgentError;

// The result of every fallible operation of the agent layer.
template <class T>
using Result = vok_core::Expected<T, AgentError>;
using Status = vok_core::Expected<void, AgentError>;

}  // namespace vok_runtime
