// The user's folders: home (HOME, else the password database), named folders in it, the
// runtime folder, and canonical paths.
#include "vok_os/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "c_path.hpp"

namespace vok_os::dirs {

namespace {

// Answers where the user's folders are, from the environment first and the system's records
// second. home() takes a non-empty HOME and otherwise asks the password database for the real user
// id; app_home() and documents() build on that answer. runtime() passes its variable through
// private_runtime_dir(), which accepts only a folder private to the effective user. A folder that
// cannot be determined is nullopt, while canonicalize() reports an IoError.
std::optional<std::filesystem::path> password_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; 1024 bytes is then the first try.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // The entry did not fit. From 1024 bytes the buffer doubles ten times at most, to 1 MiB, after
    // which ERANGE counts as failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A return of 0 with `found` still null means the user has no entry.
    if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
    // pw_dir points into `buf`, so the text is copied into the path before the buffer goes.
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace

std::optional<std::filesystem::path> home_variable() {
  const char* env = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read only
  if (env && env[0] != '\0') return std::filesystem::path(env);
  return std::nullopt;
}

std::optional<std::filesystem::path> home() {
  if (auto env = home_variable()) return env;
  return password_home();
}

std::optional<std::filesystem::path> private_runtime_dir(
    std::optional<std::string_view> runtime_dir) {
  if (!runtime_dir || runtime_dir->empty() || runtime_dir->front() != '/') return std::nullopt;
  const std::string dir(*runtime_dir);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder is refused. Mode 0700 passes;
  // 0750 leaves 050 under the mask and is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return std::nullopt;
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> runtime() {
  const char* env = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe): read only
  return private_runtime_dir(env ? std::optional<std::string_view>(env) : std::nullopt);
}

std::optional<std::filesystem::path> app_home(std::string_view name) {
  auto h = home();
  if (!h) return std::nullopt;
  return *h / name;
}

std::optional<std::filesystem::path> documents() {
  return app_home("Documents");
}

IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  const char* name = VOK_TRY(fs::detail::c_path(path));
  // With a null second argument realpath allocates the result with malloc, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(name, nullptr), &std::free);
  if (!resolved) return std::unexpected(IoError::last_os_error());
  return std::filesystem::path(resolved.get());
}

}  // namespace vok_os::dirs
