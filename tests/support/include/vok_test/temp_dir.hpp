// A fresh folder under the system's temporary folder for one test, removed with everything
// in it when the test ends. Folders a test locked down (no permission bits) are opened up
// again first, so tests may take permissions away inside it.
//
//   vok_test::TempDir dir;
//   auto file = dir.write("a/b.txt", "text");        // makes "a" on the way
//   EXPECT_EQ(vok_test::read_file(file), "text");
//
// A folder that cannot be made (mkdtemp fails) ends the test program with the system's
// reason: nothing a test then does could mean anything.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vok_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& sub) const { return path_ / sub; }

  // Writes `content` to `sub` (creating parent folders) with `mode`, and gives its path.
  std::filesystem::path write(const std::filesystem::path& sub, const std::string& content,
                              mode_t mode = 0644) const;

 private:
  std::filesystem::path path_;
};

// A folder named as `dir` under /dev/shm when that lies on another file system than `dir`
// (not made; the caller makes and removes it); none when this computer has no such one.
std::optional<std::filesystem::path> other_file_system(const TempDir& dir);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the content of a file (made when missing) with `text`.
void write_file(const std::filesystem::path& path, std::string_view text);

// The permission bits (07777) of `path` itself, a link not followed; 07777 + 1 when it cannot
// be looked at, which no permission check accepts.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace vok_test
