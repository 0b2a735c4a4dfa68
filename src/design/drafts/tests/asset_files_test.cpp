// Publishing a staged file under its asset name, by clone where the file system offers it and
// by the flushed copy otherwise: the content arrives whole, an existing asset is never
// replaced, a bad name is refused, and no temporary entry is left in the staging folder.
#include "vok_design_drafts/files/asset_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vok_os/fs/file.hpp"
#include "vok_test/temp_dir.hpp"

namespace drafts_test {
namespace {

namespace d = vok_design_drafts;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AssetFiles, PublishesWholeAndNeverReplaces) {
  for (const bool clone : {true, false}) {
    vok_test::TempDir tmp;
    const auto workspace = tmp.path() / "workspace";
    const auto staging = workspace / ".vokdesign-images-x";
    std::filesystem::create_directories(staging);
    const std::string content(3 * 1048576 + 17, 'c');
    { std::ofstream(staging / "staged", std::ios::binary) << content; }
    auto staged = vok_os::fs::File::open(staging / "staged", O_RDONLY);
    auto staging_dir = vok_os::fs::File::open(staging, O_RDONLY | O_DIRECTORY);
    auto folder = vok_os::fs::File::open(workspace, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(staged && staging_dir && folder);
    const d::PublishOptions options{.clone = clone};
    auto published = d::publish_file(*staged, *staging_dir, *folder, ".vokdesign-asset-a", options);
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_EQ(read_all(workspace / ".vokdesign-asset-a"), content);
    EXPECT_EQ(std::filesystem::status(workspace / ".vokdesign-asset-a").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // An existing asset stays as it is.
    { std::ofstream(workspace / ".vokdesign-asset-b", std::ios::binary) << "other"; }
    auto again = d::publish_file(*staged, *staging_dir, *folder, ".vokdesign-asset-b", options);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, d::PublishError::Kind::already_exists);
    EXPECT_EQ(read_all(workspace / ".vokdesign-asset-b"), "other");

    for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                   std::string("a/b"), std::string(129, 'a')}) {
      auto refused = d::publish_file(*staged, *staging_dir, *folder, bad, options);
      ASSERT_FALSE(refused) << bad;
      EXPECT_EQ(refused.error().message, "Invalid image storage identity");
    }
    // Only the staged file is left in the staging folder.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(staging)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << (clone ? "clone" : "copy");
  }
}

// A publication killed between writing its temporary entry and the rename leaves the entry in
// the staging folder; the next publication removes it, and only it.
TEST(AssetFiles, RemovesWhatAStoppedPublicationLeft) {
  vok_test::TempDir tmp;
  const auto workspace = tmp.path() / "workspace";
  const auto staging = workspace / ".vokdesign-images-x";
  std::filesystem::create_directories(staging);
  { std::ofstream(staging / "staged", std::ios::binary) << "image"; }
  const std::string left = ".publish-0123456789abcdef01234567";
  { std::ofstream(staging / left, std::ios::binary) << std::string(65536, 'p'); }
  { std::ofstream(staging / ".publish-other", std::ios::binary) << "kept"; }
  auto staged = vok_os::fs::File::open(staging / "staged", O_RDONLY);
  auto staging_dir = vok_os::fs::File::open(staging, O_RDONLY | O_DIRECTORY);
  auto folder = vok_os::fs::File::open(workspace, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(staged && staging_dir && folder);
  auto published = d::publish_file(*staged, *staging_dir, *folder, ".vokdesign-asset-a");
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(read_all(workspace / ".vokdesign-asset-a"), "image");
  EXPECT_FALSE(std::filesystem::exists(staging / left));
  EXPECT_TRUE(std::filesystem::exists(staging / ".publish-other"));
  EXPECT_TRUE(std::filesystem::exists(staging / "staged"));
}

}  // namespace
}  // namespace drafts_test
