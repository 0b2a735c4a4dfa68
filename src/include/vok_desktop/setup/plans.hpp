// Install plans: what a job name of the setup page means. "login_claude" and "login_codex"
// sign the person's claude or codex program in ("{program} auth login --claudeai", "{program}
// login"); "install_claude" and "install_codex" install them (a vendor script, or the latest
// codex release unpacked into ~/.local/bin, through /bin/bash -c, with pipefail so a failed
// download fails the step); "start_ollama" opens the
// Ollama application, or without one starts the ollama program's server on its own;
// "pull_ollama" downloads a model into the local Ollama. Building a plan
// starts nothing and can be repeated; every refusal is the page's error:
//
//   "unknown job `{job}`"                                 a job name of none of the six
//   "{Claude subscription | ChatGPT subscription (Codex)} is not installed yet"
//   "Ollama is not installed yet. Use Get Ollama first."
//   "which model?"                                        a model empty or holding white space
//
// The download addresses are settings (`Settings`), https (plain http only on this computer,
// where tests serve them); curl is told to follow no redirect to anything but https.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_desktop/error.hpp"
#include "vok_os/env.hpp"

namespace vok_desktop::setup {

// A program and its arguments, run without a shell unless the program is one.
struct Command {
  std::vector<std::string> argv;
  friend bool operator==(const Command&, const Command&) = default;
};
// An application to open.
struct Open {
  std::filesystem::path app;
  friend bool operator==(const Open&, const Open&) = default;
};
// An Ollama model to download.
struct Pull {
  std::string model;
  friend bool operator==(const Pull&, const Pull&) = default;
};
using Plan = std::variant<Command, Open, Pull>;

struct Settings {
  // VOK_CLAUDE_INSTALL_URL: the Claude Code install script.
  std::string claude_install = "https://claude.ai/install.sh";
  // VOK_CODEX_RELEASES_URL: where the latest codex release archives are.
  std::string codex_releases = "https://github.com/openai/codex/releases/latest/download";
  // OLLAMA_HOST, used unchanged: where the local Ollama answers.
  std::string ollama = "http://127.0.0.1:11434";
  // The processor name in the release's file names ("x86_64", "aarch64").
  std::string arch;

  // The settings the variables give; an address that is neither https nor on this computer
  // is left at its default.
  static Settings from(const vok_os::env::Vars& vars);
};

DesktopResult<Plan> plan(std::string_view job, std::string_view model, const Settings& settings);

// What a plan runs, as the setup page shows it before it runs: a script's text, or a command
// line with the arguments quoted as a shell would take them; none for an application opened or
// a model downloaded through Ollama's interface.
std::optional<std::string> shown(const Plan& plan);

// "/bin/bash", "-c" and the script with every "{arch}" replaced by `arch`.
Command script_plan(std::string_view script, std::string_view arch);

}  // namespace vok_desktop::setup
