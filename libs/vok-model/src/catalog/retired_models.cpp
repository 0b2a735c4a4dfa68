// The process-wide list of retired models, behind a mutex; names match after a trailing
// ":latest" is removed from either.
#include "vok_model/catalog/retired_models.hpp"

#include <algorithm>
#include <mutex>

namespace vok_model::catalog {

namespace {

// Collects provider and model pairs marked as retired and removes them from catalog entries. Both
// public functions take this mutex, and the list may be touched only while it is held.
std::mutex g_mutex;
std::vector<std::pair<std::string, std::string>> g_retired;

// "llama:latest" and "llama" give the same name, while "llama:7b" stays as it is.
std::string_view base_name(std::string_view model) {
  constexpr std::string_view kLatest = ":latest";
  if (model.ends_with(kLatest)) model.remove_suffix(kLatest.size());
  return model;
}

// The caller must already hold g_mutex; it is not recursive, so it cannot be locked again here.
bool holds(std::string_view provider, std::string_view model) {
  return std::any_of(g_retired.begin(), g_retired.end(), [&](const auto& p) {
    return p.first == provider && base_name(p.second) == base_name(model);
  });
}

}  // namespace

void retire(std::string_view provider, std::string_view model) {
  std::lock_guard lock(g_mutex);
  if (!holds(provider, model)) g_retired.emplace_back(provider, model);
}

void without_retired(std::vector<Backend>& entries) {
  std::lock_guard lock(g_mutex);
  if (g_retired.empty()) return;
  for (auto& e : entries) {
    std::erase_if(e.models, [&](const std::string& m) { return holds(e.provider, m); });
    // Both lists are filtered by the same rule, so that a model does not linger in one of them.
    std::erase_if(e.model_options, [&](const ModelOption& o) { return holds(e.provider, o.id); });
  }
}

}  // namespace vok_model::catalog
