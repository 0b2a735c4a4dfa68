// Preloaded into the `drovik` program by the overlay's tests: changing the mode of a cursor
// overlay socket fails (EPERM), so an overlay stops right after binding its socket and leaves
// that socket behind, as a stop between the two steps does. Every other path is changed as
// usual.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

extern "C" int chmod(const char* path, mode_t mode) {
  if (std::strstr(path, ".cursor-overlay-") != nullptr && std::strstr(path, ".sock") != nullptr) {
    errno = EPERM;
    return -1;
  }
  using Chmod = int (*)(const char*, mode_t);
  static const auto next = reinterpret_cast<Chmod>(::dlsym(RTLD_NEXT, "chmod"));
  return next != nullptr ? next(path, mode) : (errno = ENOSYS, -1);
}
