// OneShot: a Provider over a SessionBackend that keeps nothing between calls. Every request
// opens a fresh vendor session, takes its reply and gives the vendor session up before the
// caller gets the reply, whatever the session policy says. It takes no permit, holds no
// lane and writes no record or event: concurrency limits come from the Limited wrapper the
// subscription runtime puts around it.
//
// Stateless and thread-safe; any number of calls may run at once, each with its own vendor
// session. A call abandoned while the vendor session is opened leaves whatever the back end
// made; nothing discards it.
#pragma once

#include <memory>

#include "vok_model/provider.hpp"
#include "vok_model/session/session_backend.hpp"

namespace vok_model::session {

class OneShot final : public Provider {
 public:
  explicit OneShot(std::shared_ptr<const SessionBackend> backend);

  bool host_controls_tools() const override;
  // None: every call stands alone.
  Result<SharedProvider> for_conversation(std::string_view conversation_id) const override;
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override;
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override;
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view query, std::size_t limit,
                                                        const CancelToken& cancel) const override;
  bool reads_pictures() const override;
  // The back end's answer unchanged.
  std::optional<std::uint32_t> context_window() const override;
  bool caches_system_prompt_whole() const override;
  std::string describe() const override;
  std::string model_id() const override;
  std::uint64_t connection_revision() const override;

 private:
  // The reply of an opened vendor session, after giving the session up.
  Result<Completion> finish(Result<OpenedSession> opened, const CancelToken& cancel) const;

  std::shared_ptr<const SessionBackend> backend_;
};

}  // namespace vok_model::session
