// The person's shell: SHELL when absolute; terminals fall back to zsh, bash or sh, processes
// to sh.
#include "vok_os/shell.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace vok_os::shell {

namespace {
bool regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::optional<std::filesystem::path> named() {
  const char* env = std::getenv("SHELL");  // NOLINT(concurrency-mt-unsafe): read only
  if (env && env[0] == '/') return std::filesystem::path(env);
  return std::nullopt;
}

std::filesystem::path interactive() {
  if (auto shell = named(); shell && regular_file(shell->c_str())) return *shell;
  for (const char* candidate : {"/bin/zsh", "/bin/bash"})
    if (regular_file(candidate)) return candidate;
  return "/bin/sh";
}

std::filesystem::path person() {
  return named().value_or("/bin/sh");
}

}  // namespace vok_os::shell
