// Temporary folders of tests (see temp_dir.hpp).
#include "vok_test/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vok_test {

namespace fs = std::filesystem;

// Makes a uniquely named folder for a test, writes and reads files and their permissions, and
// removes the folder with its contents at the end. mkdtemp fills in the X's of the template in
// place, so the same string then holds the real path.
TempDir::TempDir() {
  std::string text = (fs::temp_directory_path() / "vok-test-XXXXXX").string();
  if (::mkdtemp(text.data()) == nullptr) {
    std::fprintf(stderr, "vok_test::TempDir: mkdtemp(%s) failed: %s\n", text.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  path_ = text;
}

TempDir::~TempDir() {
  // Errors are collected here and not thrown, since an exception leaving a destructor ends the
  // program.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the increment steps into the folder, so a locked one can be read by then. Links
    // are left out because chmod follows them and would change a folder elsewhere.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& sub, const std::string& content, mode_t mode) const {
  const fs::path p = path_ / sub;
  fs::create_directories(p.parent_path());
  // The stream is closed before the chmod, so a mode without write permission still gets its
  // content, and the umask has no say in the final mode.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
  return p;
}

std::optional<fs::path> other_file_system(const TempDir& dir) {
  struct stat here {};
  struct stat shm {};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev)
    return std::nullopt;
  return fs::path("/dev/shm") / dir.path().filename();
}

std::string read_file(const fs::path& path) {
  // In large reads: through the stream's iterators a character at a time, the read of a large
  // file (a program of 89 MB whose digest a test pins) was most of its test's work.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::string chunk(std::size_t{1} << 16, '\0');
  // The last, short read fails but still counts its bytes: 100000 bytes arrive as 65536 and 34464.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  return text;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

}  // namespace vok_test
