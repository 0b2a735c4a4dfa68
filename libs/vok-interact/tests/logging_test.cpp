// The log file: made 0600 in a 0700 folder, rotated past 5 MiB at start (exactly 5 MiB stays)
// and while the program runs, filtered by VOK_LOG, installed once. `init` is process-wide, so
// each case runs in a forked child (which sees the test's folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "vok_interact/logging/logging.hpp"
#include "vok_os/log.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_interact::logging {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777U;
}

void fill(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, 'x');
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LogFile : public ::testing::Test {
 protected:
  // Forked without exec: the child sees this test's folder.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"VOK_LOG"};
};

TEST_F(LogFile, IsMadeForThePersonAloneInAMissingFolder) {
  const fs::path file = file_in(dir.path() / "store" / "deeper");
  EXPECT_EXIT(
      {
        const bool first = init(file);
        vok_os::log::warn("vok_interact::test", "hello", {{"n", "1"}});
        vok_os::log::info("vok_interact::test", "not written");
        std::exit(first && !init(file) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(mode_of(file.parent_path()), 0700U);
  EXPECT_EQ(mode_of(file), 0600U);
  const std::string text = read(file);
  EXPECT_NE(text.find(" WARN vok_interact::test: hello n=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
}

TEST_F(LogFile, RotatesOnlyPastFiveMebibytesAndReplacesAnOlderRotation) {
  const fs::path file = file_in(dir.path());
  fill(file, kRotateBytes);
  EXPECT_EXIT(std::exit(init(file) ? 0 : 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(fs::file_size(file), kRotateBytes);
  EXPECT_FALSE(fs::exists(rotated(file)));

  fill(rotated(file), 3);
  fill(file, kRotateBytes + 1);
  ::chmod(file.c_str(), 0644);
  EXPECT_EXIT(std::exit(init(file) ? 0 : 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(fs::file_size(rotated(file)), kRotateBytes + 1);
  EXPECT_EQ(fs::file_size(file), 0U);
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(rotated(file).filename(), "vok.log.1");
}

TEST_F(LogFile, StaysBoundedWhileTheProgramRuns) {
  const fs::path file = file_in(dir.path());
  fill(file, kRotateBytes - 10);
  env.set("VOK_LOG", "debug");
  EXPECT_EXIT(
      {
        if (!init(file)) std::exit(1);
        for (int i = 0; i < 3; ++i) vok_os::log::debug("vok_interact::test", "a line of the log");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_GT(fs::file_size(rotated(file)), kRotateBytes);
  EXPECT_LT(fs::file_size(file), 200U);
  EXPECT_NE(read(file).find("DEBUG vok_interact::test: a line of the log"), std::string::npos);
}

TEST_F(LogFile, AnUnreadableFilterFallsBackToWarn) {
  const fs::path file = file_in(dir.path());
  env.set("VOK_LOG", "loud");
  EXPECT_EXIT(
      {
        if (!init(file)) std::exit(1);
        vok_os::log::info("vok_interact::test", "info line");
        vok_os::log::error("vok_interact::test", "error line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read(file);
  EXPECT_EQ(text.find("info line"), std::string::npos);
  EXPECT_NE(text.find("ERROR vok_interact::test: error line"), std::string::npos);
}

// A folder that cannot be made, or a file that cannot be opened (a folder holds its name):
// nothing is installed and the program runs without a sink. Its events are dropped, none
// written to standard error in the file's place.
TEST_F(LogFile, ALogThatCannotBeHadDropsTheEvents) {
  fill(dir.path() / "plain", 1);
  fs::create_directories(dir.path() / "taken" / "vok.log");
  for (const fs::path& file :
       {file_in(dir.path() / "plain" / "sub"), file_in(dir.path() / "taken")}) {
    const fs::path err = dir.path() / "stderr";
    EXPECT_EXIT(
        {
          const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (fd < 0 || ::dup2(fd, 2) < 0) std::exit(2);
          const bool installed = init(file);
          vok_os::log::warn("vok_interact::test", "dropped");
          vok_os::log::error("vok_interact::test", "dropped too");
          std::exit(installed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << file;
    EXPECT_EQ(read(err), "") << file;
    EXPECT_FALSE(fs::is_regular_file(file)) << file;
  }
}

}  // namespace
}  // namespace vok_interact::logging
