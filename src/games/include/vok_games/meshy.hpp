// Meshy: 3D assets ordered from the person's Meshy account, never paid for twice.
//
// The request ledger. Every credit-spending submission carries a request name chosen by the
// agent; its record "<request>.json" ({"operation", "payload", "task"}) is written into the
// project's ledger folder (meshy/<sha256 of the canonical workspace path>) before anything is
// sent, with "task" null until Meshy answers with a valid task id. A used name with the same
// parameters (the same operation and the same JSON values: keys in any order, 1 and 1.0
// apart) returns the recorded task without a call; with a null task it is refused ("This
// request may already have been submitted. …") until `meshy.recover` binds it to a task the
// person chose; with other parameters it is refused. Records change only through the atomic
// replace of files.hpp, and only two changes exist (bound by submit, bound by recover), so a
// crash at any point leaves each record free, uncertain or bound, never half written.
//
// Locks: `gate` (one Meshy action per process, waited for), then the ledger's "cad.lock"
// (across processes, not waited for: "Meshy is in use by another VOK window. Retry when it
// finishes").
//
// The web client (`Transport`, `Http`): JSON calls to the API origin with the key as a bearer
// header marked sensitive, no redirects, 90 s per call, 512 KiB per answer; downloads only
// from the asset host on its port, its name looked up within 10 s (the caller's cancel ends the
// wait), every address of the host public (checked here, and the connection pinned to the
// addresses checked), 16 MiB.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/json/boxed.hpp"

#include "vok_games/common.hpp"
#include "vok_games/files.hpp"
#include "vok_net/public_only.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_tools/action_output.hpp"

namespace vok_games::meshy {

inline constexpr std::string_view kKeyItem = "reduzuv/meshy/api-key";

enum class Operation : std::uint8_t { preview, refine, image, remesh, rig, animate };
// The API path of an operation ("v2/text-to-3d", "v1/image-to-3d", …).
std::string_view endpoint(Operation operation);

// One ledger record.
struct Receipt {
  Operation operation = Operation::preview;
  vok_core::json::BoxedValue payload;
  std::optional<std::string> task;
};
std::string encode(const Receipt& receipt);
Result<Receipt> decode(std::string_view text);

// Checks a task identifier: 1 to 128 ASCII letters, digits, "-" or "_" ("Meshy returned an
// invalid task identifier").
Result<void> slug_task(std::string_view text);
// Whether an address counts as public (IPv4, and IPv6 in 2000::/3 or mapped IPv4).
bool public_ip(std::string_view address);

class Transport {
 public:
  virtual ~Transport() = default;
  // A JSON call: GET without a body, POST with one.
  virtual Result<Value> api(const std::string& key, const std::string& path,
                            const std::optional<Value>& body,
                            const vok_os::sync::CancelToken& cancel) = 0;
  // The bytes of a finished model at an address of the asset host.
  virtual Result<std::string> asset(const std::string& address,
                                    const vok_os::sync::CancelToken& cancel) = 0;
};

// The transport over HTTPS. The asset host's name is looked up by `lookup` (the system's
// resolver unless a test gives its own) within `lookup_limit`.
class Http final : public Transport {
 public:
  explicit Http(MeshyPlaces places, vok_net::Lookup lookup = vok_net::system_lookup(),
                std::chrono::nanoseconds lookup_limit = std::chrono::seconds(10))
      : places_(std::move(places)), lookup_(std::move(lookup)), lookup_limit_(lookup_limit) {}
  Result<Value> api(const std::string& key, const std::string& path,
                    const std::optional<Value>& body,
                    const vok_os::sync::CancelToken& cancel) override;
  Result<std::string> asset(const std::string& address,
                            const vok_os::sync::CancelToken& cancel) override;
  // Accepts only https addresses of the asset host on its port without user or password
  // ("Meshy returned an unsupported asset location").
  Result<void> asset_url(std::string_view address) const;

 private:
  // The host's addresses as text, every one public, or why there are none.
  Result<std::vector<std::string>> asset_addresses(const vok_os::sync::CancelToken& cancel) const;

  MeshyPlaces places_;
  vok_net::Lookup lookup_;
  std::chrono::nanoseconds lookup_limit_;
};

}  // namespace vok_games::meshy

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets

namespace vok_games {

class Meshy {
 public:
  Meshy(std::filesystem::path folder, std::shared_ptr<vok_connect::secrets::Secrets> secrets,
        std::shared_ptr<meshy::Transport> transport)
      : folder_(std::move(folder)),
        secrets_(std::move(secrets)),
        transport_(std::move(transport)) {}

  // The five actions: "meshy.submit", "meshy.tasks", "meshy.recover", "meshy.status",
  // "meshy.download" ("Unknown Meshy action" otherwise).
  Result<vok_tools::ActionOutput> run(std::string_view action, const Value& input,
                                      const std::optional<std::filesystem::path>& workspace,
                                      const vok_os::sync::CancelToken& cancel);
  // The key: "Connect Meshy in Settings > Game development before generating assets" when
  // absent.
  Result<std::string> key() const;
  // Connects (a key of 16 to 256 visible ASCII characters, proved by "v1/balance") or, with an
  // empty key, disconnects; {"connected"} as the store holds it afterwards.
  Result<Value> connect(std::string_view key, const vok_os::sync::CancelToken& cancel);
  // Whether a key is stored.
  Result<bool> connected() const;
  // The project's ledger folder.
  Result<Directory> folder(const std::optional<std::filesystem::path>& workspace) const;

  // Called between the download's steps (tests stop the process there).
  std::function<void(std::string_view step)> step_hook;

 private:
  std::filesystem::path folder_;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets_;
  std::shared_ptr<meshy::Transport> transport_;
  vok_os::sync::Mutex<> gate_;
};

}  // namespace vok_games
