// A batched test case's CTest entry (see VokTestCases.cmake): the same as `test-cases case`,
// without a shell and its two helper processes, since the suite runs one per case (some 5,000).
//
//   vok_test_case <folder> <k> <program> <case>
//
// Prints the k-th case's output and passes when the batch left its mark (taking the mark, so
// a second run of the entry runs the case again); otherwise runs the case alone, as its result.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Copies the file at `path` to standard output; false when it cannot be read whole.
bool print_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t written = 0; written < n;) {
      const ssize_t w =
          ::write(STDOUT_FILENO, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(fd);
        return false;
      }
      written += w;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: vok_test_case <folder> <k> <program> <case>\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string k = argv[2];
  if (::unlink((folder + "/" + k + ".passed").c_str()) == 0) {
    if (print_file(folder + "/" + k + ".out")) return 0;
    std::fprintf(stderr, "vok_test_case: the output of case %s in %s cannot be read: %s\n",
                 k.c_str(), folder.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string filter = std::string("--gtest_filter=") + argv[4];
  char* const args[] = {argv[3], const_cast<char*>(filter.c_str()),
                        const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  ::execv(argv[3], args);
  std::fprintf(stderr, "vok_test_case: cannot run %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
