// ServerError: the one error of the client server component: the token file, binding a
// listener, serving. Its message is the whole display text:
//
//   io        the I/O error's own text, or "<context>: <I/O error>" (for example
//             "reading <path>: <system error>", "<socket path>: <system error>")
//   data      the JSON reader's own text (a malformed token file)
//   refused   a fixed sentence ("a token needs a name", "a Unix socket serves with saved
//             access tokens only", ...)
//   limited   a caller that must wait before trying again ("wrong codes from this address
//             are slowed; try again in 4 s")
//   internal  a failure with no outside cause ("the random source failed")
//
// I/O and JSON errors convert implicitly, so VOK_TRY passes them up unchanged.
#pragma once

#include <optional>
#include <string>

#include "vok_core/json/error.hpp"
#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"

namespace vok_server {

class ServerError {
 public:
  enum class Kind : unsigned char { io, data, refused, limited, internal };

  ServerError(vok_os::IoError e)  // NOLINT: transparent
      : kind_(Kind::io), message_(e.message()), io_(std::move(e)) {}
  ServerError(vok_core::json::Error e)  // NOLINT: transparent
      : kind_(Kind::data), message_(e.message()) {}

  // An I/O failure shown after what was being done: "<context>: <error>".
  static ServerError io(const std::string& context, vok_os::IoError e);
  static ServerError refused(std::string text) { return {Kind::refused, std::move(text)}; }
  static ServerError limited(std::string text) { return {Kind::limited, std::move(text)}; }
  static ServerError internal(std::string text) { return {Kind::internal, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The system error of an io failure.
  const std::optional<vok_os::IoError>& io_error() const { return io_; }

 private:
  ServerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<vok_os::IoError> io_;
};

template <class T>
using ServerResult = vok_core::Expected<T, ServerError>;

}  // namespace vok_server
