// Provider: the one interface through which every model call goes. Implementations are
// shared behind std::shared_ptr and called concurrently by many turns, so every operation
// is const and thread-safe.
//
// Operations that wait on a service are blocking calls: each takes a CancelToken
// and returns at once when it fires (with ProviderError::cancelled()); an HTTP transfer in
// flight is interrupted, not waited for.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_model/completion.hpp"
#include "vok_model/generated_image.hpp"
#include "vok_model/message.hpp"
#include "vok_model/provider_error.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_model/web_hit.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_model {

template <class T>
using Result = vok_core::Expected<T, ProviderError>;

using vok_os::sync::CancelToken;

// Receives pieces of streamed reply text, in order, on the thread that runs the call.
using OnText = std::function<void(std::string_view)>;

class Provider;
using SharedProvider = std::shared_ptr<const Provider>;
using BoxedProvider = std::unique_ptr<const Provider>;

class Provider {
 public:
  virtual ~Provider() = default;

  // Whether the caller runs the tool calls the model asks for.
  virtual bool host_controls_tools() const = 0;

  // A provider bound to the conversation, or nullptr when this one serves every
  // conversation.
  virtual Result<SharedProvider> for_conversation(std::string_view conversation_id) const;

  virtual Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                                      std::span<const ToolDef> tools,
                                      const CancelToken& cancel) const = 0;

  // By default: complete(), then the whole reply text in one on_text call when not empty.
  virtual Result<Completion> complete_streaming(std::string_view system,
                                                std::span<const Message> messages,
                                                std::span<const ToolDef> tools,
                                                const OnText& on_text,
                                                const CancelToken& cancel) const;

  // None when this provider offers no search.
  virtual Result<std::optional<std::vector<WebHit>>> web_search(std::string_view query,
                                                                std::size_t limit,
                                                                const CancelToken& cancel) const;

  virtual bool generates_images() const { return false; }
  // None when this provider makes no images.
  virtual Result<std::optional<GeneratedImage>> generate_image(std::string_view prompt,
                                                               const CancelToken& cancel) const;

  virtual bool reads_pictures() const { return false; }
  virtual std::optional<std::uint32_t> context_window() const { return std::nullopt; }
  virtual bool caches_system_prompt_whole() const { return false; }
  // The provider's name and the model's name separated by one blank.
  virtual std::string describe() const = 0;
  virtual std::string model_id() const = 0;
  // Changes when the credentials or the account behind the provider change.
  virtual std::uint64_t connection_revision() const { return 0; }
};

}  // namespace vok_model
