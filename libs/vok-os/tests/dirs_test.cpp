// The user's folders, canonical paths and the interactive shell.
#include "vok_os/dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "vok_os/shell.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_os::dirs {
namespace {

TEST(Dirs, HomeComesFromHomeOrThePasswordDatabase) {
  vok_test::EnvGuard env({"HOME"});
  ::setenv("HOME", "/somewhere/home", 1);
  EXPECT_EQ(home(), std::filesystem::path("/somewhere/home"));
  EXPECT_EQ(app_home(".vok-reduzuv"), std::filesystem::path("/somewhere/home/.vok-reduzuv"));
  EXPECT_EQ(documents(), std::filesystem::path("/somewhere/home/Documents"));
  const passwd* pw = ::getpwuid(::getuid());
  for (bool unset : {true, false}) {
    if (unset)
      ::unsetenv("HOME");
    else
      ::setenv("HOME", "", 1);  // empty counts as unset
    if (pw && pw->pw_dir && *pw->pw_dir)
      EXPECT_EQ(home(), std::filesystem::path(pw->pw_dir));
    else
      EXPECT_EQ(home(), std::nullopt);
  }
}

TEST(Dirs, CanonicalizeResolvesLinksAndDots) {
  vok_test::TempDir dir;
  std::filesystem::create_directories(dir / "real/sub");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto real = std::filesystem::canonical(dir / "real");
  EXPECT_EQ(canonicalize(dir / "link/./sub/..").value(), real);
  auto missing = canonicalize(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::not_found);
}

TEST(Shell, InteractiveShellFallsBackFromAMissingShell) {
  vok_test::EnvGuard env({"SHELL"});
  vok_test::TempDir dir;
  auto fake = dir.write("myshell", "", 0755);
  ::setenv("SHELL", fake.c_str(), 1);
  EXPECT_EQ(shell::interactive(), fake);
  ::setenv("SHELL", (dir / "missing").c_str(), 1);
  std::filesystem::path expected = std::filesystem::is_regular_file("/bin/zsh")    ? "/bin/zsh"
                                   : std::filesystem::is_regular_file("/bin/bash") ? "/bin/bash"
                                                                                   : "/bin/sh";
  EXPECT_EQ(shell::interactive(), expected);
  ::setenv("SHELL", dir.path().c_str(), 1);  // a folder is not a shell
  EXPECT_EQ(shell::interactive(), expected);
}

}  // namespace
}  // namespace vok_os::dirs
