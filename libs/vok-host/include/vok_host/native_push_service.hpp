// NativePush: the native notification relay's service object, one per notifier. It keeps the
// relay settings, the phones' registrations in the store, their send capabilities in the
// secret store ("native-push/{id}/send", never in a record, a log line or an answer) and a
// 45-second mark of which phone apps are in the foreground.
//
//   register  makes or renews a registration (at most 10 in all; a renewal never counts), for
//             the caller's own route and a future expiry no later than the pilot's end
//   remove    deletes the caller's registration and its capability (a missing one: done)
//   present   sets or clears the caller's foreground mark
//
// `register` and `remove` hold one lock for their whole run; `present` and the delivery pass
// read without it; the foreground map has its own short lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_host/error.hpp"
#include "vok_host/native_push.hpp"
#include "vok_net/http/client.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_protocol/native_push.hpp"
#include "vok_server/access/tokens.hpp"

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets
namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_host::native_push {

inline constexpr std::size_t kMostRegistrations = 10;
inline constexpr std::uint64_t kForegroundMs = 45'000;

inline constexpr std::uint64_t kCandidateLifeMs = 3'600'000;
inline constexpr std::size_t kLongestReceipt = 4096;

// An open notice as the notifier lists it: its id, tag ("chat:<id>" for a chat's), when it was
// raised and whether it is a question.
struct OpenNotice {
  std::string id;
  std::string tag;
  std::uint64_t at_ms = 0;
  bool question = false;
};

// The secret item of a registration's send capability.
std::string capability_key(std::string_view registration_id);
// Whether the text is a UUID in a standard form: hyphenated, 32 digits, braced or "urn:uuid:".
bool uuid_text(std::string_view text);

class NativePush {
 public:
  // `now_ms` is the wall clock (a test's own).
  // `relay` is the client of relay requests: public addresses only, no redirects (a test gives
  // one that reaches its loopback stand-in).
  NativePush(std::shared_ptr<vok_store::Store> store,
             std::shared_ptr<vok_connect::secrets::Secrets> secrets, std::optional<Config> config,
             std::function<std::uint64_t()> now_ms = native_push::now_ms,
             vok_net::http::Client relay = vok_net::http::public_client_no_redirect());

  Result<vok_protocol::NativePushRegistrationResponse> register_phone(
      std::string_view owner, const std::optional<std::string>& route,
      const vok_protocol::NativePushRegistrationRequest& request);
  Status remove(std::string_view owner, std::string_view registration_id);
  Status present(std::string_view owner, const vok_protocol::NativePushPresenceRequest& request);
  bool enabled(const std::optional<std::string>& route) const;
  bool has_devices() const;
  Result<std::optional<Registration>> registration(std::string_view id) const;
  Status save(std::string_view request_id, const Delivery& delivery) const;
  // Whether the registration's app reported itself in the foreground less than 45 s ago.
  bool in_foreground(std::string_view id) const;

  // What a tapped notification stands for: the notice id and chat of the caller's own
  // delivery with that attention id (64 letters, digits, "_" or "-", else "invalid
  // notification locator") under a live registration of theirs; none otherwise.
  struct Resolved {
    std::string notice_id;
    std::optional<std::string> chat_id;
  };
  Result<std::optional<Resolved>> resolve(std::string_view owner,
                                          std::string_view attention_id) const;

  // ---- delivery ----
  // Retains a finished turn to announce it (nothing without registrations); a turn with an
  // index is kept once however often it is reported.
  Status completed(std::string_view chat, std::optional<std::uint32_t> turn, bool answered);
  // One delivery pass over the open notices and the retained completions: one delivery per
  // notice and registration, saved as handed over before its request leaves, handed to the
  // relay at most three times (again only when the relay asks, 60 s apart). Whether a later
  // pass is needed.
  Result<bool> look(const std::vector<OpenNotice>& notices,
                    const std::optional<vok_server::access::Tokens>& tokens, std::uint64_t wait_ms,
                    const vok_os::sync::CancelToken& cancel);
  // The relay request: POST <origin>/v1/mobile-push/deliveries/<registration>, the capability
  // as the bearer; the receipt, or none when the answer is not a good one.
  std::optional<Receipt> send(const Config& config, std::string_view registration,
                              const std::string& capability, const DeliveryBody& body,
                              const vok_os::sync::CancelToken& cancel) const;

  const std::optional<Config>& config() const { return config_; }

 private:
  std::uint64_t now_seconds() const { return now_ms_() / 1000; }

  std::shared_ptr<vok_store::Store> store_;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets_;
  const std::optional<Config> config_;
  const std::function<std::uint64_t()> now_ms_;
  const vok_net::http::Client relay_;
  std::mutex registering_;
  mutable std::mutex foreground_lock_;
  std::map<std::string, std::uint64_t, std::less<>> foreground_;
};

}  // namespace vok_host::native_push
