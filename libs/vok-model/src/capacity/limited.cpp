// Limited: the account's limiter in front of another provider. Only requests that reach the
// vendor take a permit; a failed completion cools the account down before the permit goes
// back; errors pass through unchanged.
#include "vok_model/capacity/limited.hpp"

namespace vok_model::capacity {

// Puts a shared limiter in front of another provider. Completions, web searches and image requests
// take a permit first, keep it in a local variable until they return, and go on to the inner
// provider with their arguments unchanged; plain questions about the provider are handed straight
// on without one. The two completion calls also report a failure to the limiter, which may then
// hold back later calls. Wrappers built from the same limiter compete for the same permits.
Limited::Limited(SharedProvider inner, std::shared_ptr<Limiter> limiter)
    : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

namespace {

// A permit of `limiter`, or the error of a cancelled call.
Result<Limiter::Permit> permit_of(Limiter& limiter, const CancelToken& cancel) {
  // The token covers the whole wait: the queue for a permit, the start gate and any cool-down.
  // Whatever ends the wait early is reported as a cancelled call.
  auto p = limiter.acquire(cancel);
  if (!p) return std::unexpected(ProviderError::cancelled());
  return std::move(*p);
}

}  // namespace

bool Limited::host_controls_tools() const {
  return inner_->host_controls_tools();
}

Result<SharedProvider> Limited::for_conversation(std::string_view conversation_id) const {
  SharedProvider bound = VOK_TRY(inner_->for_conversation(conversation_id));
  // A null provider is passed on as null, so the caller still sees it; wrapped, it would be
  // dereferenced on the first call.
  if (!bound) return bound;
  // The bound provider gets the same limiter, so a conversation's calls go on counting against the
  // account's permits.
  return std::make_shared<const Limited>(std::move(bound), limiter_);
}

Result<Completion> Limited::complete(std::string_view system, std::span<const Message> messages,
                                     std::span<const ToolDef> tools,
                                     const CancelToken& cancel) const {
  const auto permit = VOK_TRY(permit_of(*limiter_, cancel));
  auto result = inner_->complete(system, messages, tools, cancel);
  // The permit is still held here, so a caller waiting for it finds the cool-down already set when
  // it reaches the gate.
  if (!result) limiter_->cool_down_after(result.error());
  return result;
}

Result<Completion> Limited::complete_streaming(std::string_view system,
                                               std::span<const Message> messages,
                                               std::span<const ToolDef> tools,
                                               const OnText& on_text,
                                               const CancelToken& cancel) const {
  // The permit is held for the whole stream, the on_text calls included. With a limit of one, an
  // on_text that started another call on this limiter would wait for the permit its own call
  // holds.
  const auto permit = VOK_TRY(permit_of(*limiter_, cancel));
  auto result = inner_->complete_streaming(system, messages, tools, on_text, cancel);
  if (!result) limiter_->cool_down_after(result.error());
  return result;
}

Result<std::optional<std::vector<WebHit>>> Limited::web_search(std::string_view query,
                                                               std::size_t limit,
                                                               const CancelToken& cancel) const {
  const auto permit = VOK_TRY(permit_of(*limiter_, cancel));
  // A failed search starts no cool-down, unlike a failed completion.
  return inner_->web_search(query, limit, cancel);
}

bool Limited::generates_images() const {
  return inner_->generates_images();
}

Result<std::optional<GeneratedImage>> Limited::generate_image(std::string_view prompt,
                                                              const CancelToken& cancel) const {
  // Asked before a permit is taken: a provider without images answers with an empty optional at
  // once, without queueing or using up a start.
  if (!inner_->generates_images()) return std::optional<GeneratedImage>();
  const auto permit = VOK_TRY(permit_of(*limiter_, cancel));
  return inner_->generate_image(prompt, cancel);
}

bool Limited::reads_pictures() const {
  return inner_->reads_pictures();
}
std::optional<std::uint32_t> Limited::context_window() const {
  return inner_->context_window();
}
bool Limited::caches_system_prompt_whole() const {
  return inner_->caches_system_prompt_whole();
}
std::string Limited::describe() const {
  return inner_->describe();
}
std::string Limited::model_id() const {
  return inner_->model_id();
}
std::uint64_t Limited::connection_revision() const {
  return inner_->connection_revision();
}

}  // namespace vok_model::capacity
