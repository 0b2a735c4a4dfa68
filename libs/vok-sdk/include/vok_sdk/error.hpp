// VokError: the facade's error. Variants, in order, with their texts:
//
//   Provider          the model provider's error, by its own text (source: its cause)
//   Runtime           the agent layer's error, by its own text (source: its cause)
//   ResultNotStored   "the answer could not be saved: {reason}"   (no source)
//   AdmissionRejected "{reason}"                                   (no source)
//
// A turn that finished but could not be stored still hands its answer to the caller inside
// ResultNotStored.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/result.hpp"
#include "vok_model/provider_error.hpp"
#include "vok_runtime/error.hpp"

namespace vok_sdk {

class VokError : public vok_core::ErrorKinds<VokError> {
 public:
  struct Provider {
    vok_model::ProviderError error;
  };
  struct Runtime {
    vok_runtime::AgentError error;
  };
  struct ResultNotStored {
    std::string answer;
    std::string reason;
  };
  struct AdmissionRejected {
    std::string reason;
  };
  using Kind = std::variant<Provider, Runtime, ResultNotStored, AdmissionRejected>;

  VokError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: variants read as errors
  VokError(vok_model::ProviderError e) : kind_(Provider{std::move(e)}) {}  // NOLINT
  VokError(vok_runtime::AgentError e) : kind_(Runtime{std::move(e)}) {}    // NOLINT

  // The display text (table above).
  std::string message() const;
  // The display text of the wrapped error's cause; none for the variants without one.
  std::optional<std::string> source() const;

 private:
  friend class vok_core::ErrorKinds<VokError>;
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const VokError& error);

template <class T>
using Result = vok_core::Expected<T, VokError>;
using Status = vok_core::Expected<void, VokError>;

}  // namespace vok_sdk
