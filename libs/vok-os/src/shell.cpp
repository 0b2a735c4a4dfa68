// The user's interactive shell: SHELL when it names a regular file, else zsh, bash or sh.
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

std::filesystem::path interactive() {
  if (const char* env = std::getenv("SHELL"); env && regular_file(env)) return env;
  for (const char* candidate : {"/bin/zsh", "/bin/bash"})
    if (regular_file(candidate)) return candidate;
  return "/bin/sh";
}

}  // namespace vok_os::shell
