// The back ends' last failures.
#include "vok_model/catalog/failures.hpp"
#include "vok_core/time/now.hpp"

#include <map>
#include <mutex>

namespace vok_model::catalog {

namespace {

// Remembers the latest failure of each provider for the life of the process. A new failure
// replaces the old one, a success removes it, and a look-up hands out a copy, all under one mutex.
struct Failures {
  std::mutex mutex;
  std::map<std::string, LastFailure, std::less<>> by_provider;
};

Failures& failures() {
  // Built on first use, with thread-safe initialisation.
  static Failures f;
  return f;
}

using vok_core::time::now_ms;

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
  // The copy is made under the lock, so it stays valid when another thread replaces or erases the
  // entry.
  if (auto it = f.by_provider.find(provider); it != f.by_provider.end()) return it->second;
  return std::nullopt;
}

}  // namespace vok_model::catalog
