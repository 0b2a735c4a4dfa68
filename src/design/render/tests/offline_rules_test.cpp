// The renderer's offline rule files without a web engine: the compiled file's digest refused
// with the text of each way it can be wrong, and the marker's failures named by their step.
#include "offline_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "vok_test/temp_dir.hpp"

namespace {

struct Folder {
  vok_test::TempDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ~Folder() { ::close(fd); }
  std::string digest(const std::string& name) {
    std::string out;
    const std::string refused = offline_rules::rule_digest(fd, name, out);
    return refused.empty() ? out : refused;
  }
};

TEST(OfflineRules, TheCompiledFileIsDigestedOnlyAsItMustBe) {
  Folder f;
  const auto path = [&](const char* name) { return (f.dir.path() / name).string(); };
  vok_test::write_file(path("rules"), "[compiled]");
  ::chmod(path("rules").c_str(), 0600);
  EXPECT_EQ(f.digest("rules"), offline_rules::hex_sha256("[compiled]"));
  EXPECT_EQ(f.digest("missing"), "Offline rule file is unavailable");
  // Readable by others, empty, with a second link, a folder, a link: each refused.
  vok_test::write_file(path("open"), "x");
  ::chmod(path("open").c_str(), 0644);
  EXPECT_EQ(f.digest("open"), "Invalid offline rule file");
  vok_test::write_file(path("empty"), "");
  ::chmod(path("empty").c_str(), 0600);
  EXPECT_EQ(f.digest("empty"), "Invalid offline rule file");
  ASSERT_EQ(::link(path("rules").c_str(), path("twice").c_str()), 0);
  EXPECT_EQ(f.digest("rules"), "Invalid offline rule file");
  ::unlink(path("twice").c_str());
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
  EXPECT_EQ(f.digest("folder"), "Invalid offline rule file");
  ASSERT_EQ(::symlink(path("rules").c_str(), path("linked").c_str()), 0);
  EXPECT_EQ(f.digest("linked"), "Offline rule file is unavailable");
  EXPECT_EQ(f.digest("rules"), offline_rules::hex_sha256("[compiled]"));
}

TEST(OfflineRules, TheMarkerIsWrittenAndFlushedAndEachFailureNamesItsStep) {
  Folder f;
  const std::string marker = (f.dir.path() / ".marker").string();
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(offline_rules::write_marker(fd, f.fd, "compiling", false), "");
  EXPECT_EQ(offline_rules::write_marker(fd, f.fd, "ready:" + std::string(64, 'a'), true), "");
  EXPECT_EQ(vok_test::read_file(marker), "ready:" + std::string(64, 'a'));
  ::close(fd);
  // A marker that cannot be emptied, nor written: read only.
  const int read_only = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(offline_rules::write_marker(read_only, f.fd, "compiling", false),
            "Cannot write WebKit rule marker");
  EXPECT_EQ(offline_rules::write_marker(read_only, f.fd, "ready:", true),
            "Cannot update WebKit rule marker");
  ::close(read_only);
  // One that cannot take the bytes: the full device.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(offline_rules::write_marker(full, f.fd, "compiling", false),
            "Cannot write WebKit rule marker");
  ::close(full);
}

}  // namespace
