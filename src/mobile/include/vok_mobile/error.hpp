// MobileError: the failure of mobile continuity (the phone listener, its TLS front door, the
// route directory and the pairing code). Its message is the whole display text; an I/O
// failure also keeps the system error, so that a caller can tell "address in use" (the
// remembered-port procedure moves on to the next port) and "timed out" apart.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"

namespace vok_mobile {

class MobileError {
 public:
  explicit MobileError(std::string message) : message_(std::move(message)) {}
  MobileError(vok_os::IoError e)  // NOLINT: I/O errors convert, their text unchanged
      : message_(e.message()), io_(std::move(e)) {}

  // An I/O failure shown after what was being done: "<context>: <error>".
  static MobileError io(const std::string& context, vok_os::IoError e) {
    MobileError out(std::move(e));
    out.message_ = context + ": " + out.message_;
    return out;
  }

  const std::string& message() const { return message_; }
  const std::optional<vok_os::IoError>& io_error() const { return io_; }
  // Whether the system said the address is taken (EADDRINUSE).
  bool address_in_use() const;

  friend bool operator==(const MobileError&, const MobileError&) = default;

 private:
  std::string message_;
  std::optional<vok_os::IoError> io_;
};

template <class T>
using MobileResult = vok_core::Expected<T, MobileError>;

}  // namespace vok_mobile
