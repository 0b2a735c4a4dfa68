// AgentError: the error of the agent layer (the action engine, the turn loop, sessions,
// skills, rules and memory). Layers above turn it into their own errors or show its text,
// which is written for the person and the model:
//
//   Io      "io: {error}"       an operating-system error (the cause)
//   Json    "json: {error}"     a JSON encoding or decoding error (the cause)
//   Plugin  "{text}"            a refusal of the plug-in registry or the skill packages
//
// So far this holds the variants the MCP plug-in registry raises, in the declaration order
// of the whole error (NotAllowed, MemoryChanged, UnknownAction, ProjectNotFound,
// ProjectScopeMismatch, ArtifactNotFound, Io, Store, Adapter, Provider, OutOfCredit, Json,
// UnusableReply, Plugin, StaleExecutionMode); the engine adds the others in their places.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vok_core/json/error.hpp"
#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"

namespace vok_runtime::error {

class AgentError {
 public:
  struct Io {
    vok_os::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Json {
    vok_core::json::Error error;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Plugin {
    std::string text;
    friend bool operator==(const Plugin&, const Plugin&) = default;
  };
  using Kind = std::variant<Io, Json, Plugin>;

  AgentError(Kind kind) : kind_(std::move(kind)) {}           // NOLINT: variants read as errors
  AgentError(vok_os::IoError e) : kind_(Io{std::move(e)}) {}  // NOLINT
  AgentError(vok_core::json::Error e) : kind_(Json{std::move(e)}) {}  // NOLINT

  static AgentError plugin(std::string text) { return AgentError(Plugin{std::move(text)}); }

  const Kind& kind() const { return kind_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&kind_);
  }

  // The display text (table above).
  std::string message() const;
  // The display text of the wrapped cause: the error of Io and Json; none for the others.
  std::optional<std::string> source() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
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
