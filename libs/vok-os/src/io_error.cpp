// IoError's kinds, their names, and errors made from errno values.
#include "vok_os/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"

namespace vok_os {

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::not_found:
      return "not_found";
    case IoErrorKind::permission_denied:
      return "permission_denied";
    case IoErrorKind::already_exists:
      return "already_exists";
    case IoErrorKind::would_block:
      return "would_block";
    case IoErrorKind::invalid_input:
      return "invalid_input";
    case IoErrorKind::invalid_data:
      return "invalid_data";
    case IoErrorKind::timed_out:
      return "timed_out";
    case IoErrorKind::interrupted:
      return "interrupted";
    case IoErrorKind::unexpected_eof:
      return "unexpected_eof";
    case IoErrorKind::unsupported:
      return "unsupported";
    case IoErrorKind::other:
      return "other";
  }
  return "other";
}

IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::not_found;
    case EACCES:
    case EPERM:
      return IoErrorKind::permission_denied;
    case EEXIST:
      return IoErrorKind::already_exists;
    case EAGAIN:
      return IoErrorKind::would_block;
    case EINVAL:
      return IoErrorKind::invalid_input;
    case ETIMEDOUT:
      return IoErrorKind::timed_out;
    case EINTR:
      return IoErrorKind::interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::unsupported;
    default:
      return IoErrorKind::other;
  }
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text comes from the C library in the locale's encoding: it becomes UTF-8 here, so a
  // message can always be written into a record.
  return IoError(kind_of_errno(err),
                 fmt::format("{} (os error {})", vok_core::text::lossy_utf8(text), err), err);
}

IoError IoError::last_os_error() {
  return from_errno(errno);
}

IoError IoError::cancelled() {
  return IoError(IoErrorKind::interrupted, "operation cancelled");
}

std::ostream& operator<<(std::ostream& out, const IoError& error) {
  return out << kind_name(error.kind()) << ": " << error.message();
}

}  // namespace vok_os
