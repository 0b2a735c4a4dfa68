// Limited: a Provider that puts an account's Limiter in front of another provider. Requests
// that reach the vendor (complete, complete_streaming, web_search, generate_image of a
// provider that makes images) wait for a permit first; a failed completion cools the
// account down; every other operation and every answer is the inner provider's, unchanged.
#pragma once

#include <memory>

#include "vok_model/capacity/limiter.hpp"
#include "vok_model/provider.hpp"

namespace vok_model::capacity {

class Limited final : public Provider {
 public:
  Limited(SharedProvider inner, std::shared_ptr<Limiter> limiter);

  bool host_controls_tools() const override;
  // A provider bound to the conversation comes back wrapped, sharing this limiter.
  Result<SharedProvider> for_conversation(std::string_view conversation_id) const override;
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override;
  // The permit is held while the text streams, until the inner call ends.
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override;
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view query, std::size_t limit,
                                                        const CancelToken& cancel) const override;
  bool generates_images() const override;
  // No image at once, without a permit, when the inner provider makes none.
  Result<std::optional<GeneratedImage>> generate_image(std::string_view prompt,
                                                       const CancelToken& cancel) const override;
  bool reads_pictures() const override;
  std::optional<std::uint32_t> context_window() const override;
  bool caches_system_prompt_whole() const override;
  std::string describe() const override;
  std::string model_id() const override;
  std::uint64_t connection_revision() const override;

  const std::shared_ptr<Limiter>& limiter() const { return limiter_; }

 private:
  SharedProvider inner_;
  std::shared_ptr<Limiter> limiter_;
};

}  // namespace vok_model::capacity
