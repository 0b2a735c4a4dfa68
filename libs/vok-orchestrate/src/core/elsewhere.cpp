// The model set of agents on an external program; see elsewhere.hpp.
#include "vok_orchestrate/core/elsewhere.hpp"

#include <memory>

namespace vok_orchestrate::core::elsewhere {

// Succeeds with an empty provider instead of failing, so a caller has to test the pointer as well
// as the result.
vok_model::Result<vok_model::SharedProvider> Elsewhere::for_conversation(
    std::string_view conversation_id) const {
  (void)conversation_id;
  return vok_model::SharedProvider();
}

// Fails at once without looking at the conversation, the tools or the cancel token. The error is
// built with `label_`, which tells the reader whose model was asked for.
vok_model::Result<vok_model::Completion> Elsewhere::complete(
    std::string_view system, std::span<const vok_model::Message> messages,
    std::span<const vok_model::ToolDef> tools, const vok_model::CancelToken& cancel) const {
  (void)system;
  (void)messages;
  (void)tools;
  (void)cancel;
  return std::unexpected(
      vok_model::ProviderError::api(label_, "it runs on its own program, not on a model"));
}

// Shares the failure of `complete`, so both ways of asking give the same error.
vok_model::Result<vok_model::Completion> Elsewhere::complete_streaming(
    std::string_view system, std::span<const vok_model::Message> messages,
    std::span<const vok_model::ToolDef> tools, const vok_model::OnText& on_text,
    const vok_model::CancelToken& cancel) const {
  (void)on_text;  // never called: there is no reply to stream
  return complete(system, messages, tools, cancel);
}

// The empty optional is a success that carries no list at all, which a caller can tell apart from
// a search that ran and found no hits.
vok_model::Result<std::optional<std::vector<vok_model::WebHit>>> Elsewhere::web_search(
    std::string_view query, std::size_t limit, const vok_model::CancelToken& cancel) const {
  (void)query;
  (void)limit;
  (void)cancel;
  return std::optional<std::vector<vok_model::WebHit>>();
}

// Fills the same `AgentModels` that an agent on a model has, so callers need no separate path. The
// router is built on an `Elsewhere` provider, whose completions fail with a clear message.
// Capacity is looked up under the worker's name, which also serves as the account, and there is no
// session.
AgentModels models(std::string_view worker, const std::optional<std::string>& model,
                   const ModelResolver& resolver) {
  // A missing model becomes empty text, here and in the `model` field below.
  auto provider = std::make_shared<const Elsewhere>(model.value_or(""));
  return AgentModels{.account = std::string(worker),
                     .model = model.value_or(""),
                     .router = vok_runtime::router::ModelRouter(provider),
                     .capacity = resolver.capacity_of(worker),
                     .session = nullptr};
}

}  // namespace vok_orchestrate::core::elsewhere
