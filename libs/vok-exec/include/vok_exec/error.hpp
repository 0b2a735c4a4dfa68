// vok_exec::ExecError: the one error of the code-run component at its public edge. Its
// display text is what the model reads when a run cannot start, so the texts are fixed:
//
//   Refused   the admission's refusal ("code runs are turned off", the queue is full, or the
//             caller gave up while it waited)
//   Setup     why the language runtime could not be made ready (its set-up failed, it is
//             missing, or the caller gave up while it was set up)
//
// The debugging form is the kind's name and its text: Setup("no uv").
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/result.hpp"

namespace vok_exec {

class ExecError : public vok_core::ErrorKinds<ExecError> {
 public:
  struct Refused {
    std::string text;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Setup {
    std::string text;
    friend bool operator==(const Setup&, const Setup&) = default;
  };
  using Kind = std::variant<Refused, Setup>;

  ExecError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: kinds read as errors
  ExecError(Refused v) : kind_(std::move(v)) {}     // NOLINT
  ExecError(Setup v) : kind_(std::move(v)) {}       // NOLINT

  static ExecError refused(std::string text) { return ExecError(Refused{std::move(text)}); }
  static ExecError setup(std::string text) { return ExecError(Setup{std::move(text)}); }

  // The display text (table above).
  const std::string& message() const;
  // The debugging form: Setup("no uv").
  std::string debug() const;

  friend bool operator==(const ExecError&, const ExecError&) = default;

 private:
  friend class vok_core::ErrorKinds<ExecError>;
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const ExecError& error);

template <class T>
using Result = vok_core::Expected<T, ExecError>;

}  // namespace vok_exec
