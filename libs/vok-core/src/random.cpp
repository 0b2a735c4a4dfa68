// Random bytes from getrandom (random.hpp).
#include "vok_core/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vok_core::random {

// `getrandom` may stop early or be interrupted, so the loop resumes at the first unfilled byte. On
// false, `out` may be partly written.
bool fill(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace vok_core::random
