// The model set of an agent whose turns an external agent program runs ("agent:{worker}" or
// "agent:{worker}:{model}"): capacity, views and every path that expects a model set keep
// working, while its providers are never asked for a completion.
//
//   Elsewhere   a provider that names the worker spec (`describe`, `model_id`), controls no
//               tools (so such a model set never passes `require_host_tools`) and refuses
//               every completion with "{label} error: it runs on its own program, not on a
//               model"
//   models      the set: account the worker's name, model the label, both tiers one shared
//               Elsewhere, the capacity the resolver gives for the worker's name, no session
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_model/provider.hpp"
#include "vok_orchestrate/core/values.hpp"

namespace vok_orchestrate::core::elsewhere {

class Elsewhere final : public vok_model::Provider {
 public:
  explicit Elsewhere(std::string label) : label_(std::move(label)) {}

  bool host_controls_tools() const override { return false; }
  vok_model::Result<vok_model::SharedProvider> for_conversation(
      std::string_view conversation_id) const override;
  vok_model::Result<vok_model::Completion> complete(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools,
      const vok_model::CancelToken& cancel) const override;
  vok_model::Result<vok_model::Completion> complete_streaming(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools, const vok_model::OnText& on_text,
      const vok_model::CancelToken& cancel) const override;
  vok_model::Result<std::optional<std::vector<vok_model::WebHit>>> web_search(
      std::string_view query, std::size_t limit,
      const vok_model::CancelToken& cancel) const override;
  std::string describe() const override { return label_; }
  std::string model_id() const override { return label_; }

 private:
  std::string label_;
};

// The model set of an agent on the worker `worker` whose spec names `model` (none: empty).
AgentModels models(std::string_view worker, const std::optional<std::string>& model,
                   const ModelResolver& resolver);

}  // namespace vok_orchestrate::core::elsewhere
