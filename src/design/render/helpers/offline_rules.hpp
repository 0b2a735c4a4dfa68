// The renderer's offline rule files (renderer.cpp): the digest of the compiled rule file, taken
// only when it is this user's private, single-linked file of 1 byte to 4 MiB that did not change
// while it was read, and the marker beside it written and flushed. Plain system calls only, so
// the render tests check them without a web engine.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace offline_rules {

inline std::string hex_sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

// The lowercase SHA-256 of the compiled rule file `name` in the folder `dir` into `out`; empty
// on success, else the failure's text: "Offline rule file is unavailable", "Invalid offline rule
// file", the system's text of a failed read, "Cannot read offline rule file" or "Offline rule
// file changed".
inline std::string rule_digest(int dir, const std::string& name, std::string& out) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "Offline rule file is unavailable";
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat first {};
  if (fstat(fd, &first) != 0 || !S_ISREG(first.st_mode) || first.st_uid != geteuid() ||
      (first.st_mode & 077) != 0 || first.st_nlink != 1 || first.st_size < 1 ||
      first.st_size > 4194304)
    return "Invalid offline rule file";
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.empty() || bytes.size() != static_cast<std::size_t>(first.st_size))
    return "Cannot read offline rule file";
  struct stat again {
  }, named{};
  if (fstat(fd, &again) != 0 || fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_ino != first.st_ino || named.st_ino != first.st_ino ||
      again.st_dev != first.st_dev || named.st_dev != first.st_dev ||
      again.st_size != first.st_size || again.st_mtim.tv_sec != first.st_mtim.tv_sec ||
      again.st_mtim.tv_nsec != first.st_mtim.tv_nsec)
    return "Offline rule file changed";
  out = hex_sha256(bytes);
  return {};
}

// Writes `text` to the marker `marker` (a new one, or, with `rewrite`, one emptied first) and
// flushes it and then its folder `folder`; empty on success, else the failure's text: "Cannot
// update WebKit rule marker" (emptying), "Cannot write WebKit rule marker" (writing a new
// marker), "Cannot verify WebKit rule file: " and the system's text (writing the digest into a
// rewritten one), "Cannot sync WebKit rule marker".
inline std::string write_marker(int marker, int folder, std::string_view text, bool rewrite) {
  if (rewrite && (ftruncate(marker, 0) != 0 || lseek(marker, 0, SEEK_SET) != 0))
    return "Cannot update WebKit rule marker";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(marker, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return rewrite ? std::string("Cannot verify WebKit rule file: ") + std::strerror(err)
                     : std::string("Cannot write WebKit rule marker");
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(marker) != 0 || fsync(folder) != 0) return "Cannot sync WebKit rule marker";
  return {};
}

}  // namespace offline_rules
