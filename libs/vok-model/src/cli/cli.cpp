// The command-line agents' kinds, labels and program files.
#include "vok_model/cli/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vok_model/cli/program.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/env.hpp"
#include "vok_os/find.hpp"
#include "vok_os/fs/private_dir.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/process/command.hpp"

namespace vok_model::cli {

// Ties each agent kind to the facts its Program object holds, and builds what a run of that agent
// needs from the host: its executable, a child command with environment and PATH, and a folder to
// work in. The name lookups go through program_of, so a provider name that matches no kind gives
// nullopt here. A caller usually goes from locate to command, while work_dir and host_codex_flags
// stand apart from that path.
std::optional<Cli> cli_of(std::string_view provider) {
  for (const Cli kind : {Cli::Claude, Cli::Codex})
    if (provider == program_of(kind).facts().name) return kind;
  return std::nullopt;
}

std::string_view provider_name(Cli cli) {
  return program_of(cli).facts().name;
}

std::string_view install_command(Cli cli) {
  return program_of(cli).facts().install_command;
}

std::string model_label(Cli cli, std::string_view model) {
  return program_of(cli).label(model);
}

// A variable that is set replaces the search altogether. If it is empty or names something other
// than a regular file, the result is nullopt, even when the program sits in ~/.local/bin.
std::optional<std::filesystem::path> locate(Cli cli) {
  const ProgramFacts& facts = program_of(cli).facts();
  if (auto set = vok_os::env::get(std::string(facts.bin_variable))) {
    std::error_code ec;
    if (!set->empty() && std::filesystem::is_regular_file(*set, ec))
      return std::filesystem::path(*set);
    return std::nullopt;
  }
  std::vector<std::filesystem::path> extra;
  if (auto home = vok_os::dirs::home()) {
    extra.push_back(*home / ".claude/local");
    extra.push_back(*home / ".local/bin");
  }
  return vok_os::find::program_in(std::string(facts.name), std::move(extra));
}

vok_os::process::Command command(Cli cli, const std::filesystem::path& program) {
  vok_os::process::Command cmd = vok_os::process::std_command(program);
  cmd.env_public();
  // The program's own keys are copied over by name after env_public(), and a key the host does not
  // have is left out.
  for (const char* name : program_of(cli).facts().own_keys)
    if (auto key = vok_os::env::get(name)) cmd.env(name, *key);
  const auto folder = program.parent_path();
  if (!folder.empty()) {
    std::string path = folder.string();
    // Tested before the inherited PATH is appended, since that normally has colons of its own. A
    // folder such as /opt/a:b would split into two entries, so PATH is then not set here;
    // /opt/a/claude with PATH=/usr/bin gives /opt/a:/usr/bin.
    bool joinable = path.find(':') == std::string::npos;
    // The PATH as the system holds it: bytes that are not UTF-8 are folders all the same.
    if (const char* inherited = std::getenv("PATH"))  // NOLINT(concurrency-mt-unsafe): read only
      path.append(":").append(inherited);
    if (joinable) cmd.env("PATH", path);
  }
  return cmd;
}

// The effective user id is in the name, as in vok-cli-model-1000, so users who share one temp
// folder do not meet in the same place.
Result<std::filesystem::path> work_dir_in(const std::filesystem::path& temp) {
  auto dir = temp / fmt::format("vok-cli-model-{}", ::geteuid());
  // private_dir refuses a link, a non-folder, another user's folder and one that others
  // may write to; a folder that others may only read or enter is narrowed here.
  if (auto made = vok_os::fs::private_dir(dir); !made) return std::unexpected(io_err(made.error()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(io_err(vok_os::IoError::last_os_error()));
  // Mode 0755 masked with 077 leaves 055, so it is narrowed to 0700; a folder already at 0700
  // needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(io_err(vok_os::IoError::last_os_error()));
  return dir;
}

Result<std::filesystem::path> work_dir() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return work_dir_in(temp);
}

ProviderError io_err(const vok_os::IoError& error) {
  return ProviderError::api("cli", error.message());
}

void host_codex_flags(vok_os::process::Command& cmd, bool search) {
  static constexpr std::array<std::string_view, 7> kFeatures = {
      "shell_tool", "apps",         "multi_agent", "collaboration_modes",
      "sleep_tool", "unified_exec", "tool_suggest"};
  for (auto feature : kFeatures) cmd.arg("-c").arg(fmt::format("features.{}=false", feature));
  // The quotes are part of the argument because codex reads a -c value as TOML. With search on, no
  // flag is added and codex's own setting stands.
  if (!search) cmd.arg("-c").arg("web_search=\"disabled\"");
}

}  // namespace vok_model::cli
