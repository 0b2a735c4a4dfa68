// SessionBackend: a model back end that keeps a conversation alive on the vendor's side
// between requests (a vendor session, named by the id the back end gives when it opens
// one). A managed session drives one per lane: it opens a vendor session with the whole
// prompt, then resumes it with only what it lacks, and gives it up with discard. The
// locally installed command-line agents are the back ends of this kind.
//
// Implementations are shared by reference and called from any thread; every operation that
// waits on the vendor is a blocking call that returns ProviderError::cancelled() soon after
// its token fires.
//
// Vendor session ids come from outside (a vendor's answer, a stored lane record) and a back
// end may name files after them, so the system keeps and hands back only ids that pass
// valid_vendor_id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/completion.hpp"
#include "vok_model/message.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/session/call_plan.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_model/web_hit.hpp"

namespace vok_model::session {

// The system prompt and tools a lane's first vendor session was opened with.
struct Base {
  std::string_view system;
  std::span<const ToolDef> tools;

  bool empty() const { return system.empty() && tools.empty(); }
};

// A newly opened vendor session and the reply to the request that opened it.
struct OpenedSession {
  std::string vendor;
  Completion completion;
};

// The longest vendor session id kept.
inline constexpr std::size_t kMaxVendorIdBytes = 128;

// Whether `id` may be kept and handed to a back end: 1 to kMaxVendorIdBytes bytes of ASCII
// letters, digits, "-", "_" and ".", beginning with a letter or digit (so it is one plain
// path component, never "." or "..", and never reads as a command-line option).
bool valid_vendor_id(std::string_view id);

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;

  virtual bool host_controls_tools() const = 0;
  virtual std::string label() const = 0;
  // The model id: the account key, ":" and the model name (and "@" and a reasoning effort
  // when one is set).
  virtual std::string model() const = 0;
  virtual bool reads_pictures() const = 0;
  virtual std::optional<std::uint32_t> context_window() const = 0;
  virtual bool caches_system_prompt_whole() const = 0;
  // The account key: a provider name, or a provider name, "~" and an account name.
  virtual std::string account() const = 0;
  // Changes when the account's credentials change; 0 for a provider's default account.
  virtual std::uint64_t account_revision() const = 0;

  // Opens a vendor session with the whole prompt.
  virtual Result<OpenedSession> open(std::string_view system, std::span<const ToolDef> tools,
                                     std::span<const Message> messages,
                                     const CancelToken& cancel) const = 0;
  // Sends `delta` to the open vendor session `vendor`, which was opened from `base`.
  virtual Result<Completion> resume(std::string_view vendor, const Base& base, const Delta& delta,
                                    const CancelToken& cancel) const = 0;
  // As open and resume, handing the reply's text to `on_text` as it streams.
  virtual Result<OpenedSession> open_streaming(std::string_view system,
                                               std::span<const ToolDef> tools,
                                               std::span<const Message> messages,
                                               const OnText& on_text,
                                               const CancelToken& cancel) const = 0;
  virtual Result<Completion> resume_streaming(std::string_view vendor, const Base& base,
                                              const Delta& delta, const OnText& on_text,
                                              const CancelToken& cancel) const = 0;
  // Opens a vendor session with the base prompt and tools, then sends `update` and
  // `messages`; streams when `on_text` is given.
  virtual Result<OpenedSession> open_from(const Base& base, const Delta& update,
                                          std::span<const Message> messages, const OnText* on_text,
                                          const CancelToken& cancel) const = 0;
  // Gives up the vendor session; failures are the back end's own business.
  virtual void discard(std::string_view vendor, const CancelToken& cancel) const = 0;

  virtual Result<std::optional<std::vector<WebHit>>> web_search(
      std::string_view query, std::size_t limit, const CancelToken& cancel) const = 0;
};

}  // namespace vok_model::session
