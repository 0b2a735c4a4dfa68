// The handle on the product's own cloud service: the cloud API client, the two records this
// computer keeps in the secret store (the hosted-model key and its access to the cloud
// runtime), the cloud runtime's start with this computer's device token, and the copy of a
// project folder to that runtime.
//
// One `Cloud` is made per process and shared (std::shared_ptr); every operation may be called
// from any thread. Every request is authorised as the signed-in account ("Bearer " and its
// access token, marked sensitive so that it reaches no log and no error text); nothing here
// logs or shows a token or a key.
//
// What the cloud answers is hostile input: every reply body read is bounded
// (`kReplyLimit`), every request has a time limit (20 s, the slow runtime requests 180 s),
// and a refusal becomes a message fit to show (`Refused`), whatever its body holds.
//
// Locks: `runtime_lock` is held by every caller of `runtime` for the whole call (the project
// copy and the runtime opening take turns there); `keys_lock` by the key's connection and
// disconnection, which takes it before `runtime_lock`, always in that order; the copy state's
// mutex is held only for short reads and writes, never across a request or a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vok_cloud/error.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/result.hpp"
#include "vok_os/env.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets

namespace vok_net::http {
class Client;
class Response;
}  // namespace vok_net::http

namespace vok_cloud {

using Value = vok_core::json::Value;
using vok_os::sync::CancelToken;
template <class T>
using CloudResult = vok_core::Expected<T, CloudError>;

inline constexpr std::string_view kUnreachable =
    "VOK Cloud could not be reached. Check the connection and try again.";
// A new hosted-model key was asked for and the reply held none.
inline constexpr std::string_view kNoKey = "VOK Cloud did not return a key. Try again in a moment.";
// The most bytes of one reply body this client reads.
inline constexpr std::size_t kReplyLimit = 4 * 1024 * 1024;

inline constexpr std::string_view kKeyItem = "vok-reduzuv.cloud-key";
inline constexpr std::string_view kRuntimeItem = "vok-reduzuv.cloud-runtime";
inline constexpr std::string_view kSaltItem = "vok-reduzuv.plugin-turn-salt";
// The default origins; ".invalid" until the maker's service has its own, so a request never
// leaves the computer.
inline constexpr std::string_view kDefaultApi = "https://cloud.vok.invalid";
inline constexpr std::string_view kDefaultModels = "https://models.vok.invalid/v1";

// The account as the cloud needs it: the bearer token of a request, and whether somebody is
// signed in. `account_port` (account_port.hpp) makes it of the product account.
struct AccountPort {
  std::function<CloudResult<std::string>(const CancelToken&)> access_token;
  std::function<bool()> signed_in;
};

// The hosted-model key ({"id", "key"}) and this computer's access to the cloud runtime
// ({"name", "token"}), each compact JSON in its secret item.
struct Saved {
  std::string id;
  std::string key;
  friend bool operator==(const Saved&, const Saved&) = default;
};
VOK_JSON_CODEC(Saved);
struct Device {
  std::string name;
  std::string token;
  friend bool operator==(const Device&, const Device&) = default;
};
VOK_JSON_CODEC(Device);
// The record of a secret item's text; none when it does not read as one.
std::optional<Saved> read_saved(std::string_view text);
std::optional<Device> read_device(std::string_view text);
std::string device_text(const Device& device);

// The cloud answered with a status outside 200 to 299: its error code (empty when it gave
// none) and a message fit to show.
struct Refused {
  std::string code;
  std::string message;
  CloudError into_error() const { return CloudError(message); }
};

// An accepted answer: the status and the body, read whole (at most `kReplyLimit` bytes).
struct Accepted {
  std::uint16_t status = 200;
  std::string body;
  // The body as JSON; the decoder's message when it is not.
  CloudResult<Value> json() const;
};
using Answer = std::variant<Accepted, Refused>;

// Reads the refusal of a status outside 200 to 299 from its body.
Refused refusal(std::uint16_t status, std::string_view body);

// The base address in `variable`: its value when set and not blank (untrimmed), else
// `fallback`; every trailing "/" removed.
std::string env_url(const vok_os::env::Vars& env, std::string_view variable,
                    std::string_view fallback);
// Each byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper-case hex).
std::string encode(std::string_view text);
// The computer's name ("scutil --get ComputerName", else the host name on this platform).
std::optional<std::string> system_computer_name();
// The device name: the computer's name (or "This computer") cut to 30 characters, a blank
// and the six-digit suffix.
std::string device_name(const std::optional<std::string>& computer, std::string_view suffix);
// The device suffix of the store's "cloud-device" file, made when it holds none.
std::string device_suffix(const std::filesystem::path& store);

// The runtime's base address and this computer's token for it.
struct RuntimeAccess {
  std::string url;
  std::string token;
};

// Readiness of a saved token at the runtime.
enum class Readiness : std::uint8_t { ready, rejected };

// One progress emitter of the copy: the event's name and payload (the feed's `Emitter`).
using Emit = std::function<void(std::string_view name, Value payload)>;

// The state of the project copy, shared by every user of the handle (src/cloud/copy_state.hpp).
struct CopyState;

// A remote call on the cloud runtime: (address, token, method, params) to the reply.
using RuntimeCall =
    std::function<CloudResult<Value>(const RuntimeAccess& access, std::string_view method,
                                     const Value& params, const CancelToken& cancel)>;

// One named call on the runtime a copy goes to (the handle's `RuntimeCall` on its access).
using CopyCall = std::function<CloudResult<Value>(std::string_view method, const Value& params)>;
// Between batches, with (files sent, bytes sent): whether to go on.
using CopyProgress = std::function<bool(std::uint64_t files, std::uint64_t bytes)>;

// A project folder listed for its copy: its regular files' count and bytes, and the upload of
// them through `call` under a project name (the answer of "upload_project_finish", or the
// failure after the upload was cancelled there; "the copy was stopped" when progress said
// stop).
struct FolderCopy {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::function<CloudResult<Value>(const CopyCall& call, const std::string& name,
                                   const CopyProgress& progress)>
      send;
};
// Lists a folder for its copy: none when it holds more than `most_files` regular files or
// more than `most_bytes` bytes. Blocking.
using ListForCopy = std::function<CloudResult<std::optional<FolderCopy>>(
    const std::filesystem::path& folder, std::size_t most_files, std::uint64_t most_bytes)>;

struct Timings {
  std::chrono::milliseconds request{20'000};
  std::chrono::milliseconds slow{180'000};
  std::chrono::milliseconds ready_total{30'000};
  std::chrono::milliseconds ready_attempt{5'000};
  std::chrono::milliseconds ready_pause{1'000};
  std::chrono::milliseconds progress{250};
};

struct CloudInputs {
  AccountPort account;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets;
  bool windowed = false;
  std::filesystem::path store;
  // VOK_CLOUD_API_URL and VOK_MODELS_URL are read from here once.
  vok_os::env::Vars env = vok_os::env::Vars::process();
  // Remote calls on the runtime (the composition gives the calls with their retries); none:
  // one plain call each, 60 s.
  RuntimeCall runtime_call{};
  // The folder walk and upload in parts of a copy (the composition gives the remote uploads',
  // vok_desktop/remote/upload.hpp); none: a copy is refused.
  ListForCopy list_for_copy{};
  // The computer's name; none: `system_computer_name`.
  std::function<std::optional<std::string>()> computer_name{};
  Timings timings{};
  std::string ca_file{};  // extra trust anchors for the cloud's HTTPS (tests)
};

class Cloud {
 public:
  static std::shared_ptr<Cloud> make(CloudInputs inputs);

  const std::string& api_base() const { return api_base_; }
  const std::string& models_base() const { return models_base_; }
  const std::filesystem::path& store() const { return store_; }
  bool windowed() const { return windowed_; }
  const AccountPort& account() const { return account_; }
  const std::shared_ptr<vok_connect::secrets::Secrets>& secrets() const { return secrets_; }

  // One request: a plain error when no answer was had (no token, unreachable, over the
  // limit), else the accepted answer or the refusal. `limit` replaces the 20 s.
  CloudResult<Answer> request_within(std::string_view method, std::string_view path,
                                     const std::optional<Value>& body,
                                     std::optional<std::chrono::milliseconds> limit,
                                     const CancelToken& cancel) const;
  CloudResult<Answer> request(std::string_view method, std::string_view path,
                              const std::optional<Value>& body, const CancelToken& cancel) const;
  // As `request`, a refusal turned into a plain error with its message.
  CloudResult<Accepted> call(std::string_view method, std::string_view path,
                             const std::optional<Value>& body, const CancelToken& cancel) const;
  // `call`, then the body as JSON.
  CloudResult<Value> call_json(std::string_view method, std::string_view path,
                               const std::optional<Value>& body, const CancelToken& cancel) const;

  // This computer's hosted-model key and its runtime device token, as saved.
  class Keys {
   public:
    std::optional<Saved> saved() const;
    std::optional<Device> device() const;
    // Offers the hosted models under the endpoint "vok" with `key`; a failure goes to
    // standard error.
    void offer(const std::string& key) const;
    // `offer` with the saved key, when there is one.
    void restore() const;

    // This computer's hosted-model key, under the key lock: the saved one when GET "/v1/keys"
    // still lists its id, else a new one from POST "/v1/keys" {"name": the computer's name, or
    // "This computer"} saved in kKeyItem; either is offered. A failed call, an unreadable
    // reply, a reply without the text "id" and "key" (kNoKey) or a refused save is the error,
    // and nothing is offered then.
    CloudResult<void> connect(const CancelToken& cancel) const;
    // Sign-out's share: stops a copy under way (waiting up to about 15 s for it to end), then
    // under the key lock and the runtime lock revokes the saved device token and deletes the
    // saved key at the cloud (failures go to standard error), and ends with `forget`. Never
    // fails.
    void disconnect(const CancelToken& cancel) const;
    // Both saved items deleted and the hosted models ("vok") removed; nothing asked of the
    // cloud, failures ignored.
    void forget() const;

   private:
    friend class Cloud;
    explicit Keys(const Cloud& cloud) : cloud_(&cloud) {}
    const Cloud* cloud_;
  };
  Keys keys() const { return Keys(*this); }

  // The cloud runtime: its access, this computer's tokens for it, and calls on it.
  class Runtime {
   public:
    // The runtime's address and this computer's token for it, made and registered when
    // needed. The caller holds `runtime_lock`.
    CloudResult<RuntimeAccess> access(const CancelToken& cancel) const;
    CloudResult<void> revoke(std::string_view name, const CancelToken& cancel) const;
    CloudResult<Readiness> ready(const std::string& url, const std::string& token,
                                 const CancelToken& cancel) const;
    CloudResult<std::string> device_token(std::string_view name, const CancelToken& cancel) const;
    // A remote call on the runtime.
    CloudResult<Value> call(const RuntimeAccess& access, std::string_view method,
                            const Value& params, const CancelToken& cancel) const;

   private:
    friend class Cloud;
    explicit Runtime(const Cloud& cloud) : cloud_(&cloud) {}
    const Cloud* cloud_;
  };
  Runtime runtime() const { return Runtime(*this); }

  // Copies of project folders to the cloud runtime, one at a time.
  class Copies {
   public:
    // Copies a project folder to the cloud runtime as a new project there: the finish's
    // reply, or a failure fit to show.
    CloudResult<Value> run(const std::string& name, const std::filesystem::path& folder,
                           const Emit& emit, const CancelToken& cancel) const;
    void stop() const;
    // The copy state under its mutex.
    Value last() const;
    // Sets `last` to null when no copy runs.
    void clear() const;

   private:
    friend class Cloud;
    explicit Copies(const Cloud& cloud) : cloud_(&cloud) {}
    const Cloud* cloud_;
  };
  Copies copies() const { return Copies(*this); }

  // The locks the handle's users share.
  vok_os::sync::Mutex<std::monostate>& runtime_lock() const { return *runtime_lock_; }
  vok_os::sync::Mutex<std::monostate>& keys_lock() const { return *keys_lock_; }
  const Timings& timings() const { return timings_; }

 private:
  Cloud() = default;
  CloudResult<Value> copy_folder(const std::string& name, const std::filesystem::path& folder,
                                 const Emit& emit, const std::atomic<bool>& stop,
                                 const CancelToken& cancel) const;
  void send_event(const Emit& emit, Value event) const;

  std::string api_base_;
  std::string models_base_;
  std::filesystem::path store_;
  AccountPort account_;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets_;
  std::shared_ptr<const vok_net::http::Client> client_;
  std::shared_ptr<vok_os::sync::Mutex<std::monostate>> keys_lock_;
  std::shared_ptr<vok_os::sync::Mutex<std::monostate>> runtime_lock_;
  mutable std::mutex copy_mutex_;
  std::shared_ptr<CopyState> copy_;
  bool windowed_ = false;
  RuntimeCall runtime_call_;
  ListForCopy list_for_copy_;
  std::function<std::optional<std::string>()> computer_name_;
  Timings timings_;
};

}  // namespace vok_cloud
