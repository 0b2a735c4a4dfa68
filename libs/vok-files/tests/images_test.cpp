// The image reader of message attachments: media types by their first bytes, the size limits
// and where a path may lead.
#include <gtest/gtest.h>

#include <fstream>

#include "vok_files/images.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_files::images {
namespace {

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string png(std::size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

TEST(Images, TellsTheMediaTypeByTheFirstBytes) {
  EXPECT_EQ(media_type_of(png(20)), "image/png");
  EXPECT_EQ(media_type_of("\xff\xd8\xff\xe0rest"), "image/jpeg");
  EXPECT_EQ(media_type_of("GIF89a..."), "image/gif");
  EXPECT_EQ(media_type_of(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(media_type_of(std::string_view("RIFF\x10\0\0\0WAVE", 12)), "");
  EXPECT_EQ(media_type_of("<svg/>"), "");
}

TEST(Images, KeepsEachImageAndAllTogetherWithinTheirLimits) {
  vok_test::TempDir dir;
  write(dir.path() / "ok.png", png(kMostImageBytes));
  write(dir.path() / "big.png", png(kMostImageBytes + 1));
  auto one = images(dir.path(), {"ok.png"});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ((*one)[0].size, kMostImageBytes);
  EXPECT_EQ((*one)[0].media_type, "image/png");
  EXPECT_EQ(images(dir.path(), {"big.png"}).error().message(),
            "big.png is larger than 3.5 MB; make it smaller");
  EXPECT_EQ(images(dir.path(), std::vector<std::string>(6, "ok.png")).error().message(),
            "the images are larger than 20 MB together; send fewer");
}

TEST(Images, ReadsOnlyInsideTheFolder) {
  vok_test::TempDir dir;
  vok_test::TempDir outside;
  write(outside.path() / "x.png", png(20));
  std::filesystem::create_symlink(outside.path() / "x.png", dir.path() / "link.png");
  EXPECT_FALSE(images(dir.path(), {"link.png"}));
  EXPECT_FALSE(images(dir.path(), {"../" + outside.path().filename().string() + "/x.png"}));
  EXPECT_FALSE(images(dir.path(), {(outside.path() / "x.png").string()}));
}

}  // namespace
}  // namespace vok_files::images
