// What the host is assembled with: the feature handlers (registered once, reached by the
// "ext" method), the turn options, the page description every "hello" carries and the device
// token file the runtime serves with.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vok_core/project.hpp"
#include "vok_host/error.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/handlers.hpp"
#include "vok_host/native_push.hpp"
#include "vok_host/ui_info.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_orchestrate::core::worker {
class Workers;
}  // namespace vok_orchestrate::core::worker
namespace vok_transcribe {
class TranscriptionProvider;
}  // namespace vok_transcribe
namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets
namespace vok_interact::links {
class Links;
}  // namespace vok_interact::links

namespace vok_host {

using CancelToken = vok_os::sync::CancelToken;

class ComputersPort;
class WindowPort;

// The other runtimes this one follows (vok_interact's set of links).
using Links = vok_interact::links::Links;

// Feature handlers, registered once at assembly.
struct WindowHandlerCtx {
  vok_sdk::EngineHandle engine;
  Emitter feed;
  std::shared_ptr<const Links> links;
};
struct ProjectHandlerCtx {
  vok_sdk::EngineHandle engine;
  Emitter feed;
  std::shared_ptr<const Links> links;
  vok_core::Project project;
};
static_assert(std::is_same_v<HandlerResult, Result<Value>>);

struct HostOptions {
  // The pause between two attempts to finish a turn's pending changes (which are retried
  // until they finish) starts at `commit_pause` and doubles up to `commit_pause_most`.
  std::chrono::milliseconds commit_pause{250};
  std::chrono::milliseconds commit_pause_most{5000};
  // How long a closed Terminal's program has between its hang-up and its kill.
  std::chrono::milliseconds terminal_grace{2000};
  // The vendor's install script of the claude program, which a set-up Terminal fetches and
  // runs for a chat placed here (the program sets it from VOK_CLAUDE_INSTALL_URL).
  std::string claude_install = "https://claude.ai/install.sh";
};

// How notifications reach push services.
struct PushSettings {
  // The pause before each notification pass and the least age of a notice before it is sent;
  // none: `VOK_PUSH_WAIT_MS` (`push_wait_from`), read again at every use.
  std::optional<std::chrono::milliseconds> wait{};
  // Whom a push service may contact about this runtime's messages (the VAPID subject of a
  // device without an https origin).
  std::string contact = "mailto:notifications@reduzuv.example";
  // Tests only: push service names pinned to loopback addresses ("host:port:address") and the
  // certificate authority of their stand-in; the allow-list of services is unchanged.
  std::vector<std::string> pinned;
  std::string ca_file;
  // The native notification relay (VOK_NATIVE_PUSH_*, read where the program is built); none:
  // off.
  std::optional<native_push::Config> native{};
};

// The wait of `VOK_PUSH_WAIT_MS`: decimal digits after an optional "+"; anything else (unset,
// empty, a sign alone, "-", another character, more than 64 bits) is 60 seconds.
std::chrono::milliseconds push_wait_from(std::optional<std::string_view> text);

struct HostSetup {
  Handlers handlers;
  HostOptions options;
  UiInfo ui;  // the page description every "hello" carries
  // The device access token file, when the runtime serves with saved tokens.
  std::optional<std::filesystem::path> token_file;
  // The secret store (the push key is kept there); none: the store folder's encrypted file.
  std::shared_ptr<vok_connect::secrets::Secrets> secrets;
  PushSettings push;
  // The runtimes of the person's other computers this one follows; none: an empty set of the
  // host's own. The computers service adds and removes them.
  std::shared_ptr<Links> links;
  // The person's other computers (computers.hpp); none: this program adds none.
  std::shared_ptr<ComputersPort> computers;
  // The desktop window that shows another runtime's page (window.hpp); none: no window.
  std::shared_ptr<WindowPort> window;
  // The catalog of external agent programs ("worker_offers"); none: no program is offered.
  std::shared_ptr<const vok_orchestrate::core::worker::Workers> workers;
  // The speech transcription provider of dictation; none: dictation is not offered.
  std::shared_ptr<vok_transcribe::TranscriptionProvider> transcription;
};

}  // namespace vok_host
