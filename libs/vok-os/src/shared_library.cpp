// Shared libraries opened on first use (shared_library.hpp).
#include "vok_os/shared_library.hpp"

#include <dlfcn.h>

namespace vok_os::shared_library {

void* open(const char* soname) {
  return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

void* symbol(void* library, const char* name) {
  return ::dlsym(library, name);
}

}  // namespace vok_os::shared_library
