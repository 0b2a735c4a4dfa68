// Program lookup: the search order, the executable test and names with a folder part.
#include "vok_os/find.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_os::find {
namespace {

using std::filesystem::path;

class Find : public ::testing::Test {
 protected:
  vok_test::EnvGuard env{"PATH", "HOME"};
  vok_test::TempDir dir;
};

TEST_F(Find, WithoutPathAndHomeOnlySystemFoldersAreSearched) {
  EXPECT_EQ(detail::search_folders(nullptr, {}, detail::usual_places_for(std::nullopt)),
            (std::vector<path>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}));
}

TEST_F(Find, SearchOrderIsPathThenExtraThenUsualPlaces) {
  path home = dir / "home";
  for (const char* v : {"v18.0.0", "v20.5.0", "v22.1.0", "v9.0.0"})
    std::filesystem::create_directories(home / ".nvm/versions/node" / v / "bin");
  auto folders = detail::search_folders("/p1::/p2", {"/extra"}, detail::usual_places_for(home));
  auto node = home / ".nvm/versions/node";
  std::vector<path> expected = {"/p1",
                                "",
                                "/p2",
                                "/extra",
                                home / ".local/bin",
                                home / ".npm-global/bin",
                                home / ".bun/bin",
                                home / ".volta/bin",
                                home / ".cargo/bin",
                                node / "v9.0.0/bin",
                                node / "v22.1.0/bin",
                                node / "v20.5.0/bin",
                                node / "v18.0.0/bin",
                                "/opt/homebrew/bin",
                                "/usr/local/bin",
                                "/usr/bin",
                                "/bin"};
  EXPECT_EQ(folders, expected);
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(usual_places(), std::vector<path>(expected.begin() + 4, expected.end()));
}

TEST_F(Find, FirstExecutableRegularFileWins) {
  auto no_exec = dir.write("a/tool", "", 0644);
  auto folder_named_like_it = dir / "b/tool";
  std::filesystem::create_directories(folder_named_like_it);
  auto real = dir.write("c/tool", "", 0755);
  std::filesystem::create_directories(dir / "d");
  std::filesystem::create_symlink(real, dir / "d/linked");
  auto extra_only = dir.write("e/only-extra", "", 0700);
  ::setenv("PATH",
           ((dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
            (dir / "d").string())
               .c_str(),
           1);
  ::setenv("HOME", (dir / "nohome").c_str(), 1);
  EXPECT_EQ(program("tool"), dir / "c/tool");
  EXPECT_EQ(program("linked"), dir / "d/linked");
  EXPECT_EQ(program("only-extra"), std::nullopt);
  EXPECT_EQ(program_in("only-extra", {dir / "a", dir / "e"}), extra_only);
  EXPECT_EQ(program("vok-no-such-program"), std::nullopt);
  EXPECT_EQ(names("git"), std::vector<std::string>{"git"});
}

TEST_F(Find, NamesWithAFolderPartAreTestedAsTheyAre) {
  auto exe = dir.write("tools/run", "", 0755);
  auto plain = dir.write("tools/plain", "", 0644);
  ::setenv("PATH", (dir / "tools").c_str(), 1);
  EXPECT_EQ(program(exe), exe);
  EXPECT_EQ(program(plain), std::nullopt);
  // Relative names with a folder part are relative to the current folder only.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(program("tools/run"), path("tools/run"));
  EXPECT_EQ(program("./run"), std::nullopt);
  std::filesystem::current_path(dir / "tools");
  EXPECT_EQ(program("./run"), path("./run"));
  // An empty PATH entry stands for the current folder.
  ::setenv("PATH", ":", 1);
  EXPECT_EQ(program("run"), path("run"));
  std::filesystem::current_path(cwd);
}

TEST_F(Find, AppLooksInApplicationsFolders) {
  std::filesystem::create_directories(dir / "Applications/A.app");
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(app({"Missing.app", "A.app"}), dir / "Applications/A.app");
  EXPECT_EQ(app({"Missing.app"}), std::nullopt);
}

}  // namespace
}  // namespace vok_os::find
