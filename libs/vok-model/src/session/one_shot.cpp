// OneShot: open, take the reply, discard; the provider's other answers are the back end's.
#include "vok_model/session/one_shot.hpp"

namespace vok_model::session {

// Both completion calls open a session on the back end and hand the outcome to finish(), which
// discards the session and returns its reply. Other questions are passed on to the same back end,
// except for_conversation(), which answers by itself. The pointer must not be null, since the
// methods use it unchecked.
OneShot::OneShot(std::shared_ptr<const SessionBackend> backend) : backend_(std::move(backend)) {}

// A failed open carries no session, so its error is passed on and discard() is not called.
Result<Completion> OneShot::finish(Result<OpenedSession> opened, const CancelToken& cancel) const {
  if (!opened) return std::unexpected(std::move(opened.error()));
  // An id that cannot be handed back safely is never given to discard.
  if (valid_vendor_id(opened->vendor)) backend_->discard(opened->vendor, cancel);
  // Moved out last, after discard() has read the vendor id from the same object. No result of
  // discard() is looked at, so it cannot replace the reply.
  return std::move(opened->completion);
}

Result<Completion> OneShot::complete(std::string_view system, std::span<const Message> messages,
                                     std::span<const ToolDef> tools,
                                     const CancelToken& cancel) const {
  // The back end takes tools before messages, the reverse of this method's own order.
  return finish(backend_->open(system, tools, messages, cancel), cancel);
}

Result<Completion> OneShot::complete_streaming(std::string_view system,
                                               std::span<const Message> messages,
                                               std::span<const ToolDef> tools,
                                               const OnText& on_text,
                                               const CancelToken& cancel) const {
  return finish(backend_->open_streaming(system, tools, messages, on_text, cancel), cancel);
}

bool OneShot::host_controls_tools() const {
  return backend_->host_controls_tools();
}

// Succeeds with an empty SharedProvider whichever conversation is named, so a caller must check
// the value as well as the error.
Result<SharedProvider> OneShot::for_conversation(std::string_view) const {
  return SharedProvider{};
}

Result<std::optional<std::vector<WebHit>>> OneShot::web_search(std::string_view query,
                                                               std::size_t limit,
                                                               const CancelToken& cancel) const {
  return backend_->web_search(query, limit, cancel);
}

bool OneShot::reads_pictures() const {
  return backend_->reads_pictures();
}

std::optional<std::uint32_t> OneShot::context_window() const {
  return backend_->context_window();
}

bool OneShot::caches_system_prompt_whole() const {
  return backend_->caches_system_prompt_whole();
}

std::string OneShot::describe() const {
  return backend_->label();
}

std::string OneShot::model_id() const {
  return backend_->model();
}

std::uint64_t OneShot::connection_revision() const {
  return backend_->account_revision();
}

}  // namespace vok_model::session
