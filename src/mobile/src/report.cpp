// report.hpp: written with one write call, so lines of different threads never mix.
#include "report.hpp"

#include <unistd.h>

#include <string>

#include <fmt/format.h>

namespace vok_mobile::detail {

void report(std::string_view area, std::string_view text) {
  const std::string line = fmt::format("vok-desktop: {}: {}\n", area, text);
  (void)::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vok_mobile::detail
