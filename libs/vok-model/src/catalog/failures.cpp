// The back ends' last failures.
#include "vok_model/catalog/failures.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace vok_model::catalog {

namespace {

struct Failures {
  std::mutex mutex;
  std::map<std::string, LastFailure, std::less<>> by_provider;
};

Failures& failures() {
  static Failures f;
  return f;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void note_failure(std::string_view provider, std::string detail) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  f.by_provider.insert_or_assign(std::string(provider), LastFailure{std::move(detail), now_ms()});
}

void note_success(std::string_view provider) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  if (auto it = f.by_provider.find(provider); it != f.by_provider.end()) f.by_provider.erase(it);
}

std::optional<LastFailure> last_failure(std::string_view provider) {
  auto& f = failures();
  std::lock_guard lock(f.mutex);
  if (auto it = f.by_provider.find(provider); it != f.by_provider.end()) return it->second;
  return std::nullopt;
}

}  // namespace vok_model::catalog
