// ModelSearch: web search through the agent's model provider.
#include "vok_tools/web/model_search.hpp"

namespace vok_tools::web {

Result<std::vector<Hit>> ModelSearch::search(std::string_view query, std::size_t limit,
                                             const vok_os::sync::CancelToken& cancel) const {
  auto answer = provider_->web_search(query, limit, cancel);
  if (!answer) return std::unexpected(AdapterError(AdapterError::Tool{answer.error().message()}));
  // The outer result carries a failed call and the inner optional a model without web search. Both
  // become tool errors, so WebAdapter::search notes them and tries the next back end.
  if (!*answer)
    return std::unexpected(AdapterError(AdapterError::Tool{"this model has no web search"}));
  std::vector<Hit> hits;
  hits.reserve((*answer)->size());
  // The strings are moved out of the answer, which is not read again.
  for (auto& hit : **answer)
    hits.push_back(Hit{std::move(hit.title), std::move(hit.url), std::move(hit.snippet)});
  return hits;
}

}  // namespace vok_tools::web
