// The failure value of every operating-system operation in vok_os, and of the layers that
// report I/O problems the same way (the record store's `Io` errors reuse it).
//
// An IoError carries a kind that callers branch on, a message that is the whole display
// text, and the errno value when the failure came from a system call. Errors made from an
// errno read "<strerror text> (os error <n>)"; errors the system makes itself carry a fixed
// message. IoError never throws and is cheap to move.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"

namespace vok_os {

enum class IoErrorKind {
  not_found,
  permission_denied,
  already_exists,
  would_block,
  invalid_input,
  invalid_data,
  timed_out,
  interrupted,  // also: a wait given up because its CancelToken fired
  unexpected_eof,
  unsupported,
  other,
};

// The kind's name in snake case, e.g. "permission_denied".
std::string_view kind_name(IoErrorKind kind);

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message, std::optional<int> os_error = std::nullopt)
      : kind_(kind), message_(std::move(message)), os_error_(os_error) {}

  // The error of a failed system call: its kind follows the errno value.
  static IoError from_errno(int err);
  // The same for the current errno.
  static IoError last_os_error();
  // The error of a wait that was cancelled through its token.
  static IoError cancelled();

  IoErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::optional<int> os_error() const { return os_error_; }

  // The display text: the message.
  const std::string& to_string() const { return message_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoErrorKind kind_;
  std::string message_;
  std::optional<int> os_error_;
};

// The kind that an errno value reports.
IoErrorKind kind_of_errno(int err);

std::ostream& operator<<(std::ostream& out, const IoError& error);

template <class T>
using IoResult = vok_core::Expected<T, IoError>;

}  // namespace vok_os
