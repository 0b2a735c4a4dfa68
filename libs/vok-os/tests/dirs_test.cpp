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
    // The expected value depends on the machine: an account without an entry, or with an empty
    // folder in it, has no home at all.
    if (pw && pw->pw_dir && *pw->pw_dir)
      EXPECT_EQ(home(), std::filesystem::path(pw->pw_dir));
    else
      EXPECT_EQ(home(), std::nullopt);
    EXPECT_EQ(home_variable(), std::nullopt);  // the variable alone: no password database
  }
  ::setenv("HOME", "/somewhere/home", 1);
  EXPECT_EQ(home_variable(), std::filesystem::path("/somewhere/home"));
}

TEST(Dirs, CanonicalizeResolvesLinksAndDots) {
  vok_test::TempDir dir;
  // The folder "sub" has to exist, because the path below enters it before ".." leads back out.
  std::filesystem::create_directories(dir / "real/sub");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto real = std::filesystem::canonical(dir / "real");
  // The link leads to real, "." changes nothing, and "sub/.." goes in and out again, which leaves
  // real.
  EXPECT_EQ(canonicalize(dir / "link/./sub/..").value(), real);
  auto missing = canonicalize(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::not_found);
}

TEST(Shell, InteractiveShellFallsBackFromAMissingShell) {
  vok_test::EnvGuard env({"SHELL"});
  vok_test::TempDir dir;
  // The file is empty but executable. It is never started here, only compared by path.
  auto fake = dir.write("myshell", "", 0755);
  ::setenv("SHELL", fake.c_str(), 1);
  EXPECT_EQ(shell::interactive(), fake);
  ::setenv("SHELL", (dir / "missing").c_str(), 1);
  // The fallback order is zsh, bash, then sh, and the expected value follows what this machine has
  // installed.
  std::filesystem::path expected = std::filesystem::is_regular_file("/bin/zsh")    ? "/bin/zsh"
                                   : std::filesystem::is_regular_file("/bin/bash") ? "/bin/bash"
                                                                                   : "/bin/sh";
  EXPECT_EQ(shell::interactive(), expected);
  ::setenv("SHELL", dir.path().c_str(), 1);  // a folder is not a shell
  EXPECT_EQ(shell::interactive(), expected);
}

// named() checks only that the value is an absolute path, not that the file exists:
// "/not/there/sh" comes back as it is, and person() returns it too. interactive() differs, as it
// falls back when the file is missing.
TEST(Shell, OnlyAnAbsoluteShellCounts) {
  vok_test::EnvGuard env({"SHELL"});
  vok_test::TempDir dir;
  auto fake = dir.write("myshell", "", 0755);
  struct Case {
    std::optional<std::string> shell;  // none: unset
    std::optional<std::filesystem::path> named;
  } cases[] = {
      {fake.native(), fake},
      {"/not/there/sh", std::filesystem::path("/not/there/sh")},
      // A relative value would start a file from whatever folder the program runs in.
      {"myshell", std::nullopt},
      {"./myshell", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  const auto before = std::filesystem::current_path();
  // From this folder "myshell" and "./myshell" do name an existing executable, so they are refused
  // for being relative and not for being missing.
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    if (c.shell)
      ::setenv("SHELL", c.shell->c_str(), 1);
    else
      ::unsetenv("SHELL");
    const std::string what = c.shell.value_or("(unset)");
    EXPECT_EQ(shell::named(), c.named) << what;
    // Without a usable SHELL, person() goes straight to /bin/sh and does not look for zsh or bash
    // as interactive() does.
    EXPECT_EQ(shell::person(), c.named.value_or("/bin/sh")) << what;
    if (!c.named) {
      EXPECT_NE(shell::interactive(), fake) << what;
      EXPECT_TRUE(shell::interactive().is_absolute()) << what;
    }
  }
  // The working folder belongs to the whole process, so it is put back for the tests that run
  // after this one.
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace vok_os::dirs
