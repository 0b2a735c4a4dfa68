// Opening targets with the system's default application (the xdg-open stand-in).
#include "vok_os/open/open.hpp"

#include <gtest/gtest.h>

#include "vok_test/temp_dir.hpp"

namespace vok_os::open {
namespace {

TEST(Open, OpenerExitStatusDecidesTheOutcome) {
  vok_test::TempDir dir;
  // The fake opener records its argument and exits with the status named in it.
  auto opener =
      dir.write("opener", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.arg\"\nexit \"${1##*-}\"\n", 0755);
  EXPECT_TRUE(detail::run_opener(opener, "/some/file-0").has_value());
  EXPECT_EQ(vok_test::read_file(opener.string() + ".arg"), "/some/file-0");
  auto failed = detail::run_opener(opener, "https://example.com/x-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), IoErrorKind::other);
  EXPECT_EQ(failed.error().to_string(), opener.string() + " exited with exit status: 1");
  auto missing = detail::run_opener(dir / "missing-opener", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::not_found);
}

}  // namespace
}  // namespace vok_os::open
