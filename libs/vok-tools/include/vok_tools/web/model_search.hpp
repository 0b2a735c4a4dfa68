// The search back end over an agent's own model: the provider's web search, when it has
// one. Named by the provider's `describe` text ("{provider} {model}").
#pragma once

#include "vok_model/provider.hpp"
#include "vok_tools/web/search_backend.hpp"

namespace vok_tools::web {

class ModelSearch final : public SearchBackend {
 public:
  explicit ModelSearch(vok_model::SharedProvider provider) : provider_(std::move(provider)) {}

  std::string name() const override { return provider_->describe(); }
  // The provider's hits as they came; "this model has no web search" when it offers none,
  // the provider error's text when it fails.
  Result<std::vector<Hit>> search(std::string_view query, std::size_t limit,
                                  const vok_os::sync::CancelToken& cancel) const override;

 private:
  vok_model::SharedProvider provider_;
};

}  // namespace vok_tools::web
