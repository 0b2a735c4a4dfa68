// The notifier: tells the person about what waits for them while they are away from the
// window, by the native notification relay to the companion phone app and by Web Push to the
// browsers and phones that subscribed.
//
// It keeps the push devices (store records "push_device", id = the device id, empty scope;
// "push_removed" marks remember a device the person turned off, for 90 days, so a page that
// only renews its subscription does not bring it back), the in-view table (a device reports
// while its page is visible; it counts as in view for 45 seconds after each report) and the
// VAPID key pair, kept in the file "push-key" of the store folder and made there on first use
// (a key an earlier version kept in the secret store under "push-key" moves into the file once,
// so the subscriptions made with it keep working).
//
// Passes: `soon` asks for passes; one look task at most runs them, a wait apart
// (`wait`: `PushSettings::wait`, else `VOK_PUSH_WAIT_MS` read at every use), until nothing is
// left waiting. A pass first runs the native relay's
// delivery pass (native_push_service.hpp; its failure is logged and the pass goes on), then
// lists the devices (dropping
// those whose access token is gone when the runtime keeps tokens), plans which due notice goes
// to which device (`plan`: a notice is due once it is as old as the wait and until it is a
// day old; never to a device added after it, nor twice to one device, nor while the device is
// in view) and sends each; a delivered or failed notice is marked "{notice}@{device}" in the
// attention records, a device the push service no longer knows (404, 410) is forgotten, and a
// busy or unreachable service (429, 5xx, transport) is tried again on the next pass.
//
// Thread safety: every operation may be called from any thread. The in-view table is behind a
// short lock held for one insert, removal or copy; the key pair and the HTTP client are made
// once under their own lock; the pass runs on the look task alone, one request after another.
// Destroying the notifier stops the look task within its current request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "notice.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/error.hpp"
#include "vok_host/native_push_service.hpp"
#include "vok_host/setup.hpp"
#include "vok_host/web_push.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_server/access/tokens.hpp"

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets

namespace vok_host::notify {

inline constexpr std::string_view kDeviceKind = "push_device";
inline constexpr std::string_view kRemovedKind = "push_removed";
inline constexpr std::string_view kKeyFile = "push-key";
// Where an earlier version kept the key: the secret store, under this name.
inline constexpr std::string_view kKeySecret = "push-key";
inline constexpr std::size_t kMostDevices = 10;
// Subscriptions one credential (a paired device, a browser paired with a code) holds; its next
// new one replaces its oldest. The program's own page on this computer ("local") has only the
// bound of all of them.
inline constexpr std::size_t kMostPerCredential = 2;
inline constexpr std::size_t kNameChars = 60;
inline constexpr std::uint64_t kRemovedForMs = 7'776'000'000;  // 90 days
inline constexpr std::uint64_t kInViewMs = 45'000;
inline constexpr std::uint64_t kNoticeLifeMs = 86'400'000;  // a day

// One push device: a browser's push subscription and who made it.
struct Device {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  std::string name;  // trimmed, at most 60 characters
  std::uint64_t added_ms = 0;
  std::string by;      // the access token's name, or "local"
  std::string origin;  // the subscribing page's origin, as the server saw it
  std::string id() const { return push::device_id(endpoint); }
  friend bool operator==(const Device&, const Device&) = default;
};

// What one notification carries, written as {"id","title","body","tag"}; `urgent` sets the
// Urgency header only.
struct Message {
  std::string id;
  std::string title;
  std::string body;
  std::string tag;
  bool urgent = false;
};

// How one send ended.
struct Sent {
  enum class Kind : std::uint8_t {
    delivered,  // 2xx
    gone,       // 404, 410: the device is forgotten
    later,      // 429, 5xx or no answer: tried again on the next pass
    failed,     // anything else, or the message could not be made: never tried again
  };
  Kind kind = Kind::failed;
  std::string text;
};

// The pairs of one pass, notice by notice and within a notice device by device (indexes into
// the lists given), and whether something waits for a later pass.
struct Plan {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (device, notice)
  bool waiting = false;
};
Plan plan(const std::vector<Device>& devices, const std::vector<Notice>& notices,
          const std::set<std::string, std::less<>>& marks,
          const std::map<std::string, std::uint64_t, std::less<>>& in_view, std::uint64_t now,
          std::uint64_t wait_ms);

// The notified mark of a notice and a device: "{notice}@{device}".
std::string mark(std::string_view notice, std::string_view device);

using Source = std::function<std::vector<Notice>()>;

// The key pair kept in `file` (unpadded base64url of its PKCS#8 document, blanks around it
// ignored; "the push key in {file} is not usable" when it reads as no P-256 key). A missing file
// is made, owner-only (0600), holding `earlier`'s key when it gives one, else a new key; when
// another process made the file meanwhile, its key is read and used instead.
Result<push::Keys> keys_in_file(const std::filesystem::path& file,
                                const std::function<std::optional<std::string>()>& earlier = {});

// A push device as the person's list shows it.
struct ListedDevice {
  std::string name;
  std::uint64_t added_ms = 0;
  std::string id;
};

// A device signed in with a code: its access token's name, the device's part of it, and
// whether one of its push devices is stored.
struct SignedInDevice {
  std::string name;
  std::string device;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> expires_ms;  // none: never expires
  bool notified = false;
};

class Notifier {
 public:
  Notifier(vok_sdk::EngineHandle engine, std::shared_ptr<vok_connect::secrets::Secrets> secrets,
           PushSettings settings);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The device access tokens, when the runtime keeps them; set once, later calls change
  // nothing.
  void use_tokens(vok_server::access::Tokens tokens);

  // ---- the push devices ----
  // The public key browsers subscribe with; none without a key pair.
  std::optional<std::string> public_key();
  // Stores a browser's subscription ({"endpoint", "keys": {"p256dh", "auth"}}); false when it
  // is a renewal of a device the person removed in the last 90 days (nothing stored).
  Result<bool> add(const Value& subscription, std::string_view name, std::string_view by,
                   std::string_view origin, bool renew);
  bool remove(std::string_view endpoint);
  bool remove_id(std::string_view id);
  // The stored devices in the store's order.
  std::vector<ListedDevice> listed();
  void in_view(std::string_view endpoint, bool visible);
  // The devices signed in with a code, and signing one out (its push devices go with it).
  std::vector<SignedInDevice> signed_in();
  Result<bool> sign_out(std::string_view name);

  // ---- passes ----
  // Asks for passes over what `source` lists; returns at once. Nothing starts while no device
  // is stored.
  void soon(Source source);
  // One pass over `notices`; whether something waits for a later one.
  bool look(const std::vector<Notice>& notices);
  // Sends one message to one device.
  Sent send(const Device& device, const Message& message);
  // How many times passes were asked for.
  std::uint64_t asked() const { return asked_.load(); }
  // The wait the settings fix, else `VOK_PUSH_WAIT_MS` as it is set now.
  std::chrono::milliseconds wait() const;
  // The native relay's service (registrations, the delivery pass); off without its settings.
  native_push::NativePush& native() { return *native_; }

 private:
  std::vector<Device> devices();
  std::optional<push::Keys> keys();
  // The key the secret store holds from an earlier version, when it reads as one.
  std::optional<std::string> secret_store_key();
  void run(Source source);

  vok_sdk::EngineHandle engine_;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets_;
  PushSettings settings_;
  std::unique_ptr<native_push::NativePush> native_;

  std::mutex once_mutex_;
  bool keys_loaded_ = false;
  std::optional<push::Keys> keys_;
  std::optional<vok_server::access::Tokens> tokens_;

  std::mutex view_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> in_view_;

  std::atomic<bool> pending_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> asked_{0};
  vok_os::sync::CancelToken stop_;
  vok_os::sync::SpareThreads looks_{"vok-notify", std::chrono::seconds(1), 1};
};

}  // namespace vok_host::notify
