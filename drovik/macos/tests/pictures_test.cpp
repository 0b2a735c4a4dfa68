// The rules of a picture that need no X server: its size limits and the check that the
// display captured is still the one selected.
#include <gtest/gtest.h>

#include "drovik_macos/system/desktop_ops.hpp"

namespace pictures_test {

using namespace drovik_macos::desktop_ops;
using drovik_core::ErrorCode;

TEST(PictureLimits, AtMost67108864PixelsAndAPngOf24BytesTo64MiB) {
  EXPECT_TRUE(check_picture_size(8192, 8192));
  EXPECT_TRUE(check_picture_size(67'108'864, 1));
  for (const auto& [w, h] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {8192, 8193}, {67'108'865, 1}, {0, 100}, {100, 0}, {1u << 31, 1u << 31}}) {
    auto r = check_picture_size(w, h);
    ASSERT_FALSE(r) << w << "x" << h;
    EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
    EXPECT_EQ(r.error().message(), "screencapture returned an invalid PNG payload");
  }
  EXPECT_TRUE(check_png_size(24));
  EXPECT_TRUE(check_png_size(67'108'864));
  for (const std::uint64_t bytes : {0ull, 23ull, 67'108'865ull}) {
    auto r = check_png_size(bytes);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().code(), ErrorCode::action_failed);
    EXPECT_EQ(r.error().message(),
              "screenshot PNG size is outside the supported 24-byte to 64-MiB range");
  }
}

RawDisplay raw(std::size_t capture_index, std::string id) {
  RawDisplay r;
  r.capture_index = capture_index;
  r.info.id = std::move(id);
  return r;
}

TEST(DisplayIdentity, TheDisplayAtTheCaptureIndexMustStillBeTheSelectedOne) {
  const std::vector<RawDisplay> same = {raw(0, "66"), raw(1, "67")};
  EXPECT_TRUE(verify_display_identity(1, "67", 1, same));

  const std::vector<RawDisplay> swapped = {raw(0, "67"), raw(1, "66")};
  auto changed = verify_display_identity(1, "67", 1, swapped);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(changed.error().message(), "Display at index 1 changed from '67' to '66'");
  EXPECT_EQ(changed.error().suggestion(),
            "Run 'list-displays' to refresh display indexes, then retry.");

  auto gone = verify_display_identity(0, "67", 1, {raw(0, "66")});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Display '1' is no longer active");
  EXPECT_EQ(gone.error().suggestion(),
            "Run 'list-displays' to refresh display indexes, then retry.");
}

}  // namespace pictures_test
