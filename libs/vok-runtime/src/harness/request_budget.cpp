// The request budget and picture tokens of a turn, from the harness and its strong model.
#include "vok_runtime/harness/request_budget.hpp"

#include "vok_model/provider.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/harness/harness.hpp"

namespace vok_runtime::harness {

std::uint32_t request_budget(const Harness& harness) {
  if (harness.settings().context_budget) return *harness.settings().context_budget;
  return budget::request_budget(std::nullopt, harness.router().strong()->context_window());
}

std::uint32_t picture_tokens(const Harness& harness) {
  return budget::picture_tokens(harness.settings().pictures.size(),
                                harness.router().strong()->reads_pictures());
}

}  // namespace vok_runtime::harness
