// The failure of the large tools (CAD, Blender, games): one short message for the person,
// which is the whole display text, and, when a system call failed, its errno value, so that
// callers can tell a missing entry from every other failure ("a missing child is success").
//
// Tool failures reach the model as the adapter's Tool error with this message alone.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_os/io_error.hpp"

namespace vok_cad {

class Error {
 public:
  explicit Error(std::string message, std::optional<int> os_error = std::nullopt)
      : message_(std::move(message)), os_error_(os_error) {}
  Error(const vok_os::IoError& io)  // NOLINT: the system's failures convert as they are
      : message_(io.message()), os_error_(io.os_error()) {}

  // The error of a failed system call with this errno value ("<strerror> (os error <n>)").
  static Error from_errno(int err);
  // The same for the current errno.
  static Error last_os_error();

  const std::string& message() const { return message_; }
  std::optional<int> os_error() const { return os_error_; }
  // Whether a system call answered that the entry does not exist (ENOENT).
  bool not_found() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<int> os_error_;
};

template <class T>
using Result = vok_core::Expected<T, Error>;

}  // namespace vok_cad
