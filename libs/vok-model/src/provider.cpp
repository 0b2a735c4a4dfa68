// The defaults of the Provider operations that an implementation need not answer itself.
#include "vok_model/provider.hpp"

namespace vok_model {

// Supplies fallback behaviour for optional provider features: the lookups succeed with an empty
// value, so a caller must test both the result and what it holds to notice an absent feature.
// Streaming is built on complete, which each provider must answer itself, and its text arrives in
// one piece.
Result<SharedProvider> Provider::for_conversation(std::string_view) const {
  return SharedProvider{};
}

Result<Completion> Provider::complete_streaming(std::string_view system,
                                                std::span<const Message> messages,
                                                std::span<const ToolDef> tools,
                                                const OnText& on_text,
                                                const CancelToken& cancel) const {
  auto done = complete(system, messages, tools, cancel);
  // A failed call, an empty text or an unset callback skips the notification; the result is
  // returned either way.
  if (done && !done->text.empty() && on_text) on_text(done->text);
  return done;
}

Result<std::optional<std::vector<WebHit>>> Provider::web_search(std::string_view, std::size_t,
                                                                const CancelToken&) const {
  return std::optional<std::vector<WebHit>>{};
}

Result<std::optional<GeneratedImage>> Provider::generate_image(std::string_view,
                                                               const CancelToken&) const {
  return std::optional<GeneratedImage>{};
}

}  // namespace vok_model
