// The private-file rules: checked opens, bounded reads, atomic replacement and the parent
// walk. Every open uses O_NOFOLLOW and O_NONBLOCK (File adds O_CLOEXEC).
#include "drovik_core/storage/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>

#include "vok_core/text/utf8.hpp"

namespace drovik_core::storage {

using vok_os::IoError;
using vok_os::IoErrorKind;

namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK;

std::unexpected<IoError> fail(IoErrorKind kind, const char* message) {
  return std::unexpected(IoError(kind, message));
}

std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<int> g_forced_collisions{0};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

IoResult<struct stat> lstat_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

// The parent of a file path; "." for a bare name; none for the root or an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  if (path.empty() || !path.has_filename()) return std::nullopt;
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

IoResult<struct stat> validate_private_regular(const File& file) {
  const struct stat st = VOK_TRY(file.status());
  if (!S_ISREG(st.st_mode))
    return fail(IoErrorKind::permission_denied, "path is not a regular file");
  if (st.st_uid != ::geteuid())
    return fail(IoErrorKind::permission_denied, "private file is not owned by the effective user");
  if (st.st_mode & 077)
    return fail(IoErrorKind::permission_denied,
                "private file is accessible by group or other users");
  if (st.st_nlink != 1)
    return fail(IoErrorKind::permission_denied, "private file must not be hard-linked");
  return st;
}

IoResult<File> open_private_lock(const std::filesystem::path& path, bool create) {
  const auto parent = parent_of(path);
  if (!parent) return fail(IoErrorKind::invalid_data, "private file path has no parent");
  VOK_TRY(ensure_private_parent(*parent));
  File file = VOK_TRY(File::open(path, O_RDWR | kOpenFlags | (create ? O_CREAT : 0), 0600));
  VOK_TRY(validate_private_regular(file));
  return file;
}

IoResult<File> open_private_append(const std::filesystem::path& path) {
  File file = VOK_TRY(File::open(path, O_RDWR | O_APPEND | O_CREAT | kOpenFlags, 0600));
  VOK_TRY(validate_private_regular(file));
  return file;
}

IoResult<std::string> read_private_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  File file = VOK_TRY(File::open(path, O_RDONLY | kOpenFlags));
  VOK_TRY(validate_private_regular(file));
  return bounded_read(std::move(file), limit);
}

IoResult<std::string> bounded_read(File file, std::uint64_t limit) {
  const struct stat st = VOK_TRY(file.status());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return fail(IoErrorKind::invalid_data, "file exceeds its read limit");
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  out.reserve(size);
  std::array<char, 8192> buf;
  for (;;) {
    const std::uint64_t want = std::min<std::uint64_t>(buf.size(), cap - out.size());
    if (want == 0) break;
    const ssize_t n = ::read(file.fd(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return fail(IoErrorKind::invalid_data, "file grew beyond its read limit");
  return out;
}

std::string temporary_file_name(std::string_view file_name) {
  const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  const auto now =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const std::uint64_t h =
      mix(process_key() ^ mix(static_cast<std::uint64_t>(::getpid()) ^ mix(n ^ mix(now))));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "." + std::string(file_name) + "." + hex + ".tmp";
}

void fail_temporary_creations_for_testing(int n) {
  g_forced_collisions.store(n);
}

IoResult<void> validate_private_destination(const std::filesystem::path& path) {
  auto opened = File::open(path, O_RDONLY | kOpenFlags);
  if (!opened) {
    if (opened.error().kind() == IoErrorKind::not_found) return {};
    return std::unexpected(opened.error());
  }
  VOK_TRY(validate_private_regular(*opened));
  return {};
}

IoResult<void> sync_directory(const std::filesystem::path& folder) {
  File dir = VOK_TRY(File::open(folder, O_RDONLY | O_NOFOLLOW | O_DIRECTORY));
  while (::fsync(dir.fd()) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

AtomicSteps standard_steps() {
  return {&ensure_private_parent, &sync_directory, &validate_private_destination};
}

IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_atomic_with(path, bytes, standard_steps());
}

IoResult<void> write_atomic_with(const std::filesystem::path& path, std::string_view bytes,
                                 const AtomicSteps& steps) {
  const auto parent = parent_of(path);
  if (!parent) return fail(IoErrorKind::invalid_data, "private file path has no parent");
  VOK_TRY(steps.parent(*parent));
  VOK_TRY(steps.check_destination(path));
  const std::string name = path.filename().string();
  if (name.empty() || !vok_core::text::valid_utf8(name))
    return fail(IoErrorKind::invalid_data, "private file path has an invalid filename");

  std::filesystem::path temp;
  File file;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 32)
      return fail(IoErrorKind::already_exists, "could not allocate a private temporary file");
    temp = *parent / temporary_file_name(name);
    if (g_forced_collisions.load() > 0) {
      g_forced_collisions.fetch_sub(1);
      continue;
    }
    auto created = File::open(temp, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (created.error().kind() != IoErrorKind::already_exists)
      return std::unexpected(created.error());
  }
  const auto written = [&]() -> IoResult<void> {
    VOK_TRY(validate_private_regular(file));
    VOK_TRY(file.write_all(bytes));
    while (::fsync(file.fd()) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    VOK_TRY(file.close());
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
  }();
  if (!written) {
    (void)::unlink(temp.c_str());  // the failure being reported matters more than the leftover
    return written;
  }
  File check = VOK_TRY(File::open(path, O_RDONLY | kOpenFlags));
  VOK_TRY(validate_private_regular(check));
  VOK_TRY(check.close());
  return steps.sync_folder(*parent);
}

IoResult<void> ensure_directory_path(const std::filesystem::path& folder) {
  std::filesystem::path so_far;
  for (const auto& part : folder) {
    if (part == ".") continue;
    if (part == "..")
      return fail(IoErrorKind::invalid_data,
                  "private file parent must not contain parent traversal");
    so_far /= part;
    if (so_far.empty()) continue;
    auto st = lstat_of(so_far);
    if (st) {
      if (S_ISLNK(st->st_mode)) {
        if (st->st_uid != 0)
          return fail(IoErrorKind::permission_denied,
                      "private file parent path must not contain user-controlled symlinks");
        continue;
      }
      if (S_ISDIR(st->st_mode)) continue;
      return fail(IoErrorKind::permission_denied,
                  "private file parent path must contain only directories");
    }
    if (st.error().kind() != IoErrorKind::not_found) return std::unexpected(st.error());
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(IoError::last_os_error());
    const struct stat made = VOK_TRY(lstat_of(so_far));
    if (!S_ISDIR(made.st_mode))
      return fail(IoErrorKind::permission_denied,
                  "private file parent creation raced with a non-directory path");
  }
  return {};
}

IoResult<void> ensure_private_parent(const std::filesystem::path& folder) {
  VOK_TRY(ensure_directory_path(folder));
  const struct stat st = VOK_TRY(lstat_of(folder));
  if (!S_ISDIR(st.st_mode))
    return fail(IoErrorKind::permission_denied, "private file parent must be a real directory");
  if (st.st_uid != ::geteuid())
    return fail(IoErrorKind::permission_denied,
                "private file parent is not owned by the effective user");
  if (st.st_mode & 077)
    return fail(IoErrorKind::permission_denied,
                "private file parent is accessible by group or other users");
  return {};
}

}  // namespace drovik_core::storage
