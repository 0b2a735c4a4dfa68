// The image reader of message attachments: media types by their first bytes, the size limits
// and where a path may lead.
#include <gtest/gtest.h>

#include <fstream>

#include "vok_files/images.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_files::images {
namespace {

void write(const std::filesystem::path& p, const std::string& bytes) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before a test reads the file.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A PNG signature filled up with 'x' to exactly `size` bytes. The size must be at least 8, or
// resize would cut the signature itself.
std::string png(std::size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

TEST(Images, TellsTheMediaTypeByTheFirstBytes) {
  EXPECT_EQ(media_type_of(png(20)), "image/png");
  EXPECT_EQ(media_type_of("\xff\xd8\xff\xe0rest"), "image/jpeg");
  EXPECT_EQ(media_type_of("GIF89a..."), "image/gif");
  // The length is given because the RIFF size field holds zero bytes, at which a plain literal
  // would end. RIFF alone is not enough: the WAVE form below gets an empty type.
  EXPECT_EQ(media_type_of(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(media_type_of(std::string_view("RIFF\x10\0\0\0WAVE", 12)), "");
  EXPECT_EQ(media_type_of("<svg/>"), "");
}

TEST(Images, KeepsEachImageAndAllTogetherWithinTheirLimits) {
  vok_test::TempDir dir;
  // Exactly at the limit is still accepted; one byte more, in big.png, is refused.
  write(dir.path() / "ok.png", png(kMostImageBytes));
  write(dir.path() / "big.png", png(kMostImageBytes + 1));
  auto one = images(dir.path(), {"ok.png"});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ((*one)[0].size, kMostImageBytes);
  EXPECT_EQ((*one)[0].media_type, "image/png");
  EXPECT_EQ(images(dir.path(), {"big.png"}).error().message(),
            "big.png is larger than 3.5 MB; make it smaller");
  // Six images of 3.5 MB make 21 MB, over the joint limit of 20, while six is still within the 8
  // allowed by count. This way only the total can fail.
  EXPECT_EQ(images(dir.path(), std::vector<std::string>(6, "ok.png")).error().message(),
            "the images are larger than 20 MB together; send fewer");
}

TEST(Images, ReadsOnlyInsideTheFolder) {
  vok_test::TempDir dir;
  vok_test::TempDir outside;
  write(outside.path() / "x.png", png(20));
  // The link's own name lies inside the folder, so checking the path text would not be enough:
  // where it leads counts.
  std::filesystem::create_symlink(outside.path() / "x.png", dir.path() / "link.png");
  EXPECT_FALSE(images(dir.path(), {"link.png"}));
  EXPECT_FALSE(images(dir.path(), {"../" + outside.path().filename().string() + "/x.png"}));
  EXPECT_FALSE(images(dir.path(), {(outside.path() / "x.png").string()}));
}

TEST(Images, ChecksKindsAndTellsWhatIsWrong) {
  vok_test::TempDir dir;
  write(dir.path() / "a.png", png(20));
  write(dir.path() / "drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  write(dir.path() / "fake.png", "not an image");
  std::filesystem::create_directories(dir.path() / "folder.png");
  const auto two = images(dir.path(), {"a.png", "a.png"});
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  // The digest of exactly what png(20) returns; changing the helper's filler or the size here
  // changes it.
  EXPECT_EQ((*two)[0].sha256, "f364a00b5b7c0c79cb25551256e71d411c709f01073cbc28a9e854df9870f0d8");
  // A path given twice yields two entries with equal content, not one.
  EXPECT_EQ((*two)[0].bytes, (*two)[1].bytes);
  EXPECT_EQ((*two)[1].sha256, (*two)[0].sha256);
  struct Case {
    std::string path, message;
    bool is_path = false;
  };
  // A name with another ending is refused as the wrong kind, though notes.txt does not even exist.
  // fake.png passes by name and fails by its bytes. Only the missing file and the folder are Path
  // errors.
  const Case cases[] = {
      {"drawing.svg", "drawing.svg is not a PNG, JPEG, GIF or WebP image"},
      {"notes.txt", "notes.txt is not a PNG, JPEG, GIF or WebP image"},  // before it is opened
      {"fake.png", "not an image VOK shows"},
      {"none.png", "there is no file none.png", true},
      {"folder.png", "`folder.png` is a folder", true},
  };
  for (const auto& c : cases) {
    const auto e = images(dir.path(), {c.path});
    ASSERT_FALSE(e) << c.path;
    EXPECT_EQ(e.error().message(), c.message);
    EXPECT_EQ(e.error().is<Error::Path>(), c.is_path) << c.path;
  }
  // Nine files of 20 bytes are far below the size limits, so the count alone refuses them; eight
  // pass.
  EXPECT_EQ(images(dir.path(), std::vector<std::string>(9, "a.png")).error().message(),
            "at most 8 images go with one message");
  EXPECT_TRUE(images(dir.path(), std::vector<std::string>(8, "a.png")));
  // No paths is a success with an empty list, not an error.
  EXPECT_TRUE(images(dir.path(), {})->empty());
}

}  // namespace
}  // namespace vok_files::images
