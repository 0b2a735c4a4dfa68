// The composition root: the one place where the program's services are made and wired, once
// per process, and put together into the user-interface builder that the process entry opens
// in the window or serves.
//
// First the agent runtime: the chat agent's profile, the facade (`vok_sdk::Vok`) on the
// store folder with its tools (files, web, project processes, code runs), the secret store of
// `--tokens`, the four built-in skill packages, and the interaction application "VOK" with its
// tagline, help, default project "Personal" and the factory of each project's orchestrator
// (orchestrators.hpp). Then the builder around it: the start request
// and the page's look (version, accent, welcome text, suggestions).
//
// Failures (each ends the start; the entry prints "opening {store}: {error}"): the facade's
// build, the registration of the built-in skills.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vok_desktop/error.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets
namespace vok_host {
class WindowPort;
}  // namespace vok_host

namespace vok_desktop::choice {
class Choice;
}  // namespace vok_desktop::choice
namespace vok_desktop::computers {
struct ComputerSetup;
}  // namespace vok_desktop::computers
namespace vok_desktop::hosted {
class ServedDoor;
}  // namespace vok_desktop::hosted

namespace vok_desktop::compose {

inline constexpr std::string_view kAppName = "VOK";
inline constexpr std::string_view kTagline = "A team of AI helpers on your computer";
extern const std::string_view kHelp;
inline constexpr std::string_view kDefaultProject = "Personal";
inline constexpr std::string_view kAssetVersion = "0.21.0";
inline constexpr std::string_view kAccent = "#335eb7";
inline constexpr std::string_view kWelcomeTitle = "What should we work on?";

struct Inputs {
  std::filesystem::path store{};
  vok_interact::interaction::Start start{};
  std::shared_ptr<choice::Choice> choice{};  // the remembered choice
  // The encrypted secrets file of `--tokens`; none: the facade keeps its own default.
  std::shared_ptr<vok_connect::secrets::Secrets> secrets{};
  // The desktop window (false: the headless server). Computer use, with its switch in the
  // store's "computer.json" and its message hazard in "computer-hazard.json", is the window's
  // alone: a served runtime serves other computers and touches none of it.
  bool window = false;
  // Mobile continuity in the window: the presence, its phone listener (a loopback port of its
  // own and, without VOK_PUBLIC_URL, the front door on the computer's addresses) and the
  // store's "mobile-route-id". The program turns it on; tests of the window leave it off.
  bool mobile = false;
  // The window's visit of another runtime's page (the cloud runtime's), once the window runs;
  // none in the headless server.
  std::shared_ptr<vok_host::WindowPort> window_port{};
  // The folder of the running program, where a bundled "uv" is looked for; none when it
  // cannot be determined.
  std::optional<std::filesystem::path> program_folder{};
  // The headless server's door, which `serve` opens: the page then pairs phones with this
  // runtime. None in the window.
  std::shared_ptr<const hosted::ServedDoor> served_door{};
  // The person's other computers, set up and reached from the window: composed in the window
  // only (a served runtime adds none), after opening at login.
  std::shared_ptr<const computers::ComputerSetup> computers{};
};

// The assembled builder.
DesktopResult<ui::VokUi> compose(Inputs inputs);

// The chat agent's profile: the default one with the file tool's actions, process start and
// the design actions offered from the first step, and the desktop's prompts.
vok_runtime::profile::AgentProfile chat_profile();

// The program's own pictures the page draws, below "ext/", in the order the composition
// registers them: the mascot in five moods and three colours, the seven faces of agents
// without a pet, then the 32 pets ("mascot/pets/{form}-{colour}.webp", forms first).
std::span<const std::string_view> page_artwork();

// "uv" in `folder` when it is a regular file (a folder named "uv" does not count).
std::optional<std::filesystem::path> uv_in(const std::optional<std::filesystem::path>& folder);

}  // namespace vok_desktop::compose
