// The labels of schedule times; see label.hpp.
#include "vok_orchestrate/schedule/label.hpp"

#include <ctime>

namespace vok_orchestrate::schedule {

// Formats a millisecond instant as local wall-clock time, dropping the part below a second, and
// falls back to the raw number with an ms suffix when the conversion fails.
std::string local_label(std::uint64_t at_ms) {
  const auto seconds = static_cast<std::time_t>(at_ms / 1000);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::to_string(at_ms) + " ms";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace vok_orchestrate::schedule
