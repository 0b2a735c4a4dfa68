// AccountProvider: a provider made for a model account. It routes every call to the
// provider built for the account and identifies itself by the account: its model id is
// the account id, ":" and the model.
#pragma once

#include "vok_model/accounts/model_account.hpp"

namespace vok_model::accounts {

class AccountProvider final : public Provider {
 public:
  AccountProvider(ModelAccount account, std::string model, SharedProvider inner)
      : account_(std::move(account)), model_(std::move(model)), inner_(std::move(inner)) {}

  const ModelAccount& account() const { return account_; }
  const Provider& inner() const { return *inner_; }

  bool host_controls_tools() const override { return inner_->host_controls_tools(); }
  Result<SharedProvider> for_conversation(std::string_view id) const override;
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override {
    return inner_->complete(system, messages, tools, cancel);
  }
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override {
    return inner_->complete_streaming(system, messages, tools, on_text, cancel);
  }
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view query, std::size_t limit,
                                                        const CancelToken& cancel) const override {
    return inner_->web_search(query, limit, cancel);
  }
  bool generates_images() const override { return inner_->generates_images(); }
  Result<std::optional<GeneratedImage>> generate_image(std::string_view prompt,
                                                       const CancelToken& cancel) const override {
    return inner_->generate_image(prompt, cancel);
  }
  bool reads_pictures() const override { return inner_->reads_pictures(); }
  std::optional<std::uint32_t> context_window() const override { return inner_->context_window(); }
  bool caches_system_prompt_whole() const override { return inner_->caches_system_prompt_whole(); }
  std::string describe() const override { return inner_->describe(); }
  std::string model_id() const override { return account_.id + ":" + model_; }
  std::uint64_t connection_revision() const override { return inner_->connection_revision(); }

 private:
  ModelAccount account_;
  std::string model_;
  SharedProvider inner_;
};

}  // namespace vok_model::accounts
