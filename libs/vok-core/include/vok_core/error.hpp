// CoreError: the error of the shared domain layer. Its display text is the message alone
// (fmt's formatters for it and for json::Error are in error_format.hpp).
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/json/error.hpp"

namespace vok_core {

class CoreError : public ErrorKinds<CoreError> {
 public:
  struct NotFound {
    std::string what;
  };
  struct InvalidInput {
    std::string what;
  };
  struct Denied {
    std::string action;
    std::string reason;
  };
  struct Serialization {
    json::Error error;
  };
  using Kind = std::variant<NotFound, InvalidInput, Denied, Serialization>;

  CoreError(Kind kind) : kind_(std::move(kind)) {}
  CoreError(json::Error e) : kind_(Serialization{std::move(e)}) {}

  static CoreError not_found(std::string what) { return CoreError(NotFound{std::move(what)}); }
  static CoreError invalid_input(std::string what) {
    return CoreError(InvalidInput{std::move(what)});
  }
  static CoreError denied(std::string action, std::string reason) {
    return CoreError(Denied{std::move(action), std::move(reason)});
  }

  std::string message() const;

 private:
  friend class ErrorKinds<CoreError>;
  Kind kind_;
};

}  // namespace vok_core
