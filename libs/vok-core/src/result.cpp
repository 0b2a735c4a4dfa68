// The failure path of VOK_MUST: a call stated to be infallible failed, which is a bug.
#include "vok_core/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace vok_core::detail {

void must_failed(const char* expr, const char* file, int line, const char* message) {
  std::fprintf(stderr, "%s:%d: VOK_MUST(%s) failed%s%s\n", file, line, expr, *message ? ": " : "",
               message);
  std::abort();
}

}  // namespace vok_core::detail
