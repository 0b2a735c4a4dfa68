// AdapterError: the one error of tool actions. Every `run` of every adapter answers an
// ActionOutput or an AdapterError, and the engine stores the error's display text as the
// failed invocation's error: it is what the model (and the person) reads when a call fails,
// so the texts are fixed:
//
//   UnknownAction     "unknown action: {action}"
//   BadInput          "invalid input for `{action}`: {detail}"
//   ArtifactNotFound  "artifact not found: {text}"
//   ToolUnavailable   "tool `{tool}` unavailable: {detail}"
//   ToolFailed        "tool `{tool}` failed (exit {code}): {stderr}"
//   Parse             "parse error: {text}"
//   Tool              "tool error: {text}"
//   Io                "io: {error}"
//   Json              "json: {error}"
//   Lifecycle         "{text}"   a turn lifecycle's refusal or failed hook (commit_fence.hpp)
//
// An operating-system error converts implicitly to Io and a JSON layer error to Json, so
// tool code passes them up unchanged with VOK_TRY. An adapter error never carries a
// partial output.
#pragma once

#include <cstdint>
#include <cstdio>  // the ToolFailed member is named stderr; see the note there
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/json/error.hpp"
#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"

namespace vok_tools::error {

class AdapterError : public vok_core::ErrorKinds<AdapterError> {
 public:
  struct UnknownAction {
    std::string action;
    friend bool operator==(const UnknownAction&, const UnknownAction&) = default;
  };
  struct BadInput {
    std::string action;
    std::string detail;
    friend bool operator==(const BadInput&, const BadInput&) = default;
  };
  struct ArtifactNotFound {
    std::string text;
    friend bool operator==(const ArtifactNotFound&, const ArtifactNotFound&) = default;
  };
  struct ToolUnavailable {
    std::string tool;
    std::string detail;
    friend bool operator==(const ToolUnavailable&, const ToolUnavailable&) = default;
  };
  struct ToolFailed {
    std::string tool;
    std::int32_t code = 0;
    // <cstdio> is included above so that `stderr` is the same token wherever this header
    // is used (the C library may define it as a macro).
    std::string stderr;
    friend bool operator==(const ToolFailed&, const ToolFailed&) = default;
  };
  struct Parse {
    std::string text;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  struct Tool {
    std::string text;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  struct Io {
    vok_os::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Json {
    vok_core::json::Error error;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Lifecycle {
    std::string text;
    friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
  };
  // Declared in this order; the index is the variant's number.
  using Kind = std::variant<UnknownAction, BadInput, ArtifactNotFound, ToolUnavailable, ToolFailed,
                            Parse, Tool, Io, Json, Lifecycle>;

  AdapterError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: variants read as errors
  // Any one variant converts directly: `AdapterError e = AdapterError::Tool{"..."};`.
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, Kind> && std::is_constructible_v<Kind, V&&> &&
           std::is_class_v<std::remove_cvref_t<V>>) AdapterError(V&& variant)
      : kind_(std::forward<V>(variant)) {}                              // NOLINT
  AdapterError(vok_os::IoError e) : kind_(Io{std::move(e)}) {}          // NOLINT
  AdapterError(vok_core::json::Error e) : kind_(Json{std::move(e)}) {}  // NOLINT

  // BadInput with copies of both texts: every refusal of an argument is made this way.
  static AdapterError bad_input(std::string_view action, std::string_view detail) {
    return AdapterError(BadInput{std::string(action), std::string(detail)});
  }

  // The display text (table above).
  std::string message() const;
  // The display text of the wrapped cause: the error of Io and Json; none for the others.
  std::optional<std::string> source() const;

  friend bool operator==(const AdapterError&, const AdapterError&) = default;

 private:
  friend class vok_core::ErrorKinds<AdapterError>;
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const AdapterError& error);

}  // namespace vok_tools::error

namespace vok_tools {

using error::AdapterError;

// The result of every fallible operation of the tool layer.
template <class T>
using Result = vok_core::Expected<T, AdapterError>;
using Status = vok_core::Expected<void, AdapterError>;

}  // namespace vok_tools
