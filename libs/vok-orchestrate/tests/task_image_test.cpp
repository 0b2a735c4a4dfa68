// A message's pictures admitted from a workspace folder and read again for an attempt: each
// picture kind, a file replaced after admission, a removed one and a link leading out.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::record {
namespace {

// Binary mode keeps the line-end and zero bytes of the samples as they are. An existing file is
// replaced, and the temporary stream closes at the end of the statement, so the next read sees all
// bytes.
void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each sample has the opening bytes of its format and then plain text, so admission cannot depend
// on decoding a whole picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
const std::string kGif = "GIF89a-gif-body";
const std::string kJpeg = "\xff\xd8\xff\xe0jpeg-body";
// The length must be given because of the zero bytes: without it the string would end after "RIFF"
// and one more byte.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "webp";

// Admission records path, size and digest; the later read takes those records and returns media
// type and bytes, both in the order of the request.
TEST(TaskImages, AdmittedPicturesReadBackUnchanged) {
  vok_test::TempDir dir;
  std::filesystem::create_directory(dir / "pics");
  write(dir / "pics/a.png", kPng);
  write(dir / "b.gif", kGif);
  write(dir / "c.jpg", kJpeg);
  write(dir / "d.webp", kWebp);
  const auto admitted = admit_images(dir.path(), {"pics/a.png", "b.gif", "c.jpg", "d.webp"});
  ASSERT_TRUE(admitted) << admitted.error().message();
  ASSERT_EQ(admitted->size(), 4u);
  EXPECT_EQ((*admitted)[0].path, "pics/a.png");
  EXPECT_EQ((*admitted)[0].size, kPng.size());
  EXPECT_EQ((*admitted)[0].sha256, testing::digest_by("sha256sum", kPng));
  // The digest is taken from the record itself, so this line pins the key order and the size:
  // "GIF89a" and nine more bytes make 15.
  EXPECT_EQ(testing::compact((*admitted)[1]),
            R"({"path":"b.gif","sha256":")" + (*admitted)[1].sha256 + R"(","size":15})");

  const auto pictures = read_admitted(dir.path(), *admitted, "writer's folder");
  ASSERT_TRUE(pictures) << pictures.error().message();
  ASSERT_EQ(pictures->size(), 4u);
  EXPECT_EQ((*pictures)[0].media_type, "image/png");
  EXPECT_EQ((*pictures)[1].media_type, "image/gif");
  EXPECT_EQ((*pictures)[2].media_type, "image/jpeg");
  EXPECT_EQ((*pictures)[3].media_type, "image/webp");
  EXPECT_EQ((*pictures)[3].bytes(), kWebp);
  // No pictures is a success with an empty list, so a message without any needs no special case.
  EXPECT_TRUE(read_admitted(dir.path(), {}, "x")->empty());
}

// One admission record is used for all the reads below while the file behind it changes.
TEST(TaskImages, ChangedRemovedAndEscapingPicturesAreRefused) {
  vok_test::TempDir dir;
  vok_test::TempDir outside;
  write(dir / "a.png", kPng);
  write(outside / "o.png", kPng);
  const auto admitted = admit_images(dir.path(), {"a.png"});
  ASSERT_TRUE(admitted);

  // Same size, other bytes.
  std::string other = kPng;
  other.back() = 'X';
  // The size stays 16 bytes, so only the digest can reveal the change.
  write(dir / "a.png", other);
  EXPECT_EQ(read_admitted(dir.path(), *admitted, "writer's folder").error(),
            ImageError(ImageError::Kind::changed,
                       "The picture a.png changed or was removed after it was sent."));

  std::filesystem::remove(dir / "a.png");
  // A path that no longer leads to a file counts as outside the folder, not as changed.
  EXPECT_EQ(read_admitted(dir.path(), *admitted, "writer's folder").error(),
            ImageError(ImageError::Kind::outside, "The picture a.png is not in writer's folder."));

  // The link's target has the very bytes that were admitted, so size and digest would match. Only
  // where the path leads can refuse it.
  std::filesystem::create_symlink(outside / "o.png", dir / "a.png");
  EXPECT_EQ(read_admitted(dir.path(), *admitted, "writer's folder").error(),
            ImageError(ImageError::Kind::outside, "The picture a.png is not in writer's folder."));

  // Removes the link and not its target, which frees the name for a directory. That is no picture
  // file either and gets the same answer.
  std::filesystem::remove(dir / "a.png");
  std::filesystem::create_directory(dir / "a.png");
  EXPECT_EQ(read_admitted(dir.path(), *admitted, "writer's folder").error(),
            ImageError(ImageError::Kind::outside, "The picture a.png is not in writer's folder."));

  write(dir / "notes.txt", "text");
  // At admission the kind is `refused`, both for a file that is no picture and for a path that
  // climbs out of the folder.
  EXPECT_EQ(admit_images(dir.path(), {"notes.txt"}).error().kind(), ImageError::Kind::refused);
  EXPECT_EQ(admit_images(dir.path(), {"../x.png"}).error().kind(), ImageError::Kind::refused);
}

// A picture record can also be read from an array by position, and then all three values must be
// there.
TEST(TaskImageJson, ReaderMessages) {
  EXPECT_EQ(testing::value_error<TaskImage>(R"({"path":"a","sha256":"x"})"),
            "missing field `size`");
  EXPECT_EQ(testing::value_error<TaskImage>(R"(["a","x"])"),
            "invalid length 2, expected struct TaskImage with 3 elements");
  EXPECT_EQ(testing::value_error<std::vector<TaskImage>>("null"),
            "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace vok_orchestrate::record
