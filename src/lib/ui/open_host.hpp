// `open_host`, the one place where the concrete host is made: it takes what opening prepared
// (the opened interaction, the receiving end of its approval channel, the page description)
// and gives the running host (vok_host::Host); its stop asks running turns to stop soon,
// waits for them up to the grace period, then stops the project processes.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/json/value.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/ui/host.hpp"
#include "vok_host/setup.hpp"
#include "vok_host/ui_info.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_desktop::ui {

// What the host is made from.
struct HostParts {
  vok_interact::interaction::Interaction interaction;
  vok_turn::approval::ApprovalReceiver approvals;
  vok_host::UiInfo info;
  // The device access token file, when serving with saved tokens (the devices methods).
  std::optional<std::filesystem::path> token_file;
  // The feature handlers the page reaches by name.
  std::map<std::string, vok_host::Handler, std::less<>> handlers;
  // The followed runtimes and the person's other computers (none: this program adds none).
  std::shared_ptr<vok_host::Links> links;
  std::shared_ptr<vok_host::ComputersPort> computers;
  std::shared_ptr<vok_host::WindowPort> window{};  // the desktop window, when there is one
  std::shared_ptr<vok_transcribe::TranscriptionProvider> transcription{};   // dictation's
  std::shared_ptr<const vok_orchestrate::core::worker::Workers> workers{};  // agent programs
};

// Makes the running host. Its background tasks run from here on.
DesktopResult<OpenedHost> open_host(HostParts parts);

}  // namespace vok_desktop::ui
