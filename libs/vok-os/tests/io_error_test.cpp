// IoError: kinds from errno values and the display text.
#include "vok_os/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vok_os {
namespace {

TEST(IoError, FromErrnoMapsKindAndKeepsTheOsError) {
  struct Case {
    int err;
    IoErrorKind kind;
  } cases[] = {
      {ENOENT, IoErrorKind::not_found},        {EACCES, IoErrorKind::permission_denied},
      {EPERM, IoErrorKind::permission_denied}, {EEXIST, IoErrorKind::already_exists},
      {EAGAIN, IoErrorKind::would_block},      {EINVAL, IoErrorKind::invalid_input},
      {ETIMEDOUT, IoErrorKind::timed_out},     {EINTR, IoErrorKind::interrupted},
      {ENOSYS, IoErrorKind::unsupported},      {ELOOP, IoErrorKind::other},
  };
  for (const auto& c : cases) {
    auto e = IoError::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.os_error(), c.err);
  }
}

TEST(IoError, DisplayTextIsTheMessage) {
  EXPECT_EQ(IoError::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
  IoError own(IoErrorKind::other, "file changed during snapshot");
  EXPECT_EQ(own.to_string(), "file changed during snapshot");
  EXPECT_EQ(own.os_error(), std::nullopt);
  EXPECT_EQ(IoError::cancelled().kind(), IoErrorKind::interrupted);
}

}  // namespace
}  // namespace vok_os
