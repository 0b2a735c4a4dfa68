// Install plans (see plans.hpp).
#include <sys/utsname.h>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_desktop/setup/plans.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_net/address.hpp"
#include "vok_os/find.hpp"

namespace vok_desktop::setup {

namespace {

bool may_download_from(std::string_view address) {
  return address.starts_with("https://") ||
         (address.starts_with("http://") && vok_net::stays_on_this_computer(address));
}

// curl for a download: failing on an error status, silent, following redirects only to https
// when the address itself is https.
std::string curl(std::string_view address) {
  return address.starts_with("https://")
             ? fmt::format("curl --proto '=https' --tlsv1.2 -fsSL \"{}\"", address)
             : fmt::format("curl -fsSL \"{}\"", address);
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (vok_core::text::white_space_at(s, i) > 0) return true;
    vok_core::text::next_scalar(s, i);
  }
  return false;
}

}  // namespace

Settings Settings::from(const vok_os::env::Vars& vars) {
  Settings s;
  if (auto v = vars.get("VOK_CLAUDE_INSTALL_URL"); v && may_download_from(*v))
    s.claude_install = *v;
  if (auto v = vars.get("VOK_CODEX_RELEASES_URL"); v && may_download_from(*v)) {
    s.codex_releases = *v;
    while (s.codex_releases.ends_with('/')) s.codex_releases.pop_back();
  }
  if (auto v = vars.get("OLLAMA_HOST")) s.ollama = *v;
  utsname machine{};
  s.arch = ::uname(&machine) == 0 ? std::string(machine.machine) : std::string("x86_64");
  return s;
}

Command script_plan(std::string_view script, std::string_view arch) {
  std::string text(script);
  for (std::size_t at = 0; (at = text.find("{arch}", at)) != std::string::npos; at += arch.size())
    text.replace(at, 6, arch);
  return Command{{"/bin/bash", "-c", std::move(text)}};
}

DesktopResult<Plan> plan(std::string_view job, std::string_view model, const Settings& settings) {
  auto located = [](vok_model::cli::Cli cli, std::string_view name) -> DesktopResult<std::string> {
    auto path = vok_model::cli::locate(cli);
    if (!path) return std::unexpected(DesktopError(fmt::format("{} is not installed yet", name)));
    return vok_core::text::lossy_utf8(path->string());
  };
  if (job == "login_claude") {
    auto program = VOK_TRY(located(vok_model::cli::Cli::Claude, "Claude subscription"));
    return Command{{std::move(program), "auth", "login", "--claudeai"}};
  }
  if (job == "login_codex") {
    auto program = VOK_TRY(located(vok_model::cli::Cli::Codex, "ChatGPT subscription (Codex)"));
    return Command{{std::move(program), "login"}};
  }
  // pipefail: a download that fails fails the step (bash given nothing succeeds).
  if (job == "install_claude")
    return script_plan(fmt::format("set -o pipefail; {} | bash", curl(settings.claude_install)),
                       settings.arch);
  if (job == "install_codex") {
    // The release for this computer: Linux's static build of the machine's processor.
    const std::string archive = "codex-{arch}-unknown-linux-musl";
    return script_plan(
        fmt::format("set -e; set -o pipefail; t=$(mktemp -d); {} | tar -xz -C \"$t\"; mkdir -p "
                    "\"$HOME/.local/bin\"; "
                    "mv \"$t/{}\" \"$HOME/.local/bin/codex\"; chmod +x \"$HOME/.local/bin/codex\"; "
                    "rm -rf \"$t\"; echo Installed.",
                    curl(fmt::format("{}/{}.tar.gz", settings.codex_releases, archive)), archive),
        settings.arch);
  }
  if (job == "start_ollama") {
    if (auto app = vok_os::find::app({"Ollama.app"})) return Open{std::move(*app)};
    // Without the application Ollama is its program, which serves the models itself. It starts
    // in a session of its own with its output let go, so that it outlives the job (whose
    // process group goes when the job ends) and this program, as the application does. It is
    // born in that session: `setsid`, a pipeline's member and so no group leader, makes the
    // session itself and its shell starts the server in the background there and ends. (A
    // forking `setsid -f` let the job end before its child had left the job's group, and the
    // server died with the job now and then.)
    if (auto program = vok_os::find::program("ollama"))
      return Command{{"/bin/bash", "-c",
                      "setsid sh -c '\"$0\" serve </dev/null >/dev/null 2>&1 &' \"$1\" | cat",
                      "ollama", program->string()}};
    return std::unexpected(DesktopError("Ollama is not installed yet. Use Get Ollama first."));
  }
  if (job == "pull_ollama") {
    if (model.empty() || has_white_space(model))
      return std::unexpected(DesktopError("which model?"));
    return Pull{std::string(model)};
  }
  return std::unexpected(DesktopError(fmt::format("unknown job `{}`", job)));
}

std::optional<std::string> shown(const Plan& plan) {
  const auto* command = std::get_if<Command>(&plan);
  if (!command) return std::nullopt;
  const auto& argv = command->argv;
  if (argv.size() == 3 && argv[0] == "/bin/bash" && argv[1] == "-c") return argv[2];
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    const bool plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\$`") == std::string::npos;
    if (plain) {
      out += arg;
      continue;
    }
    out += '\'';
    for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

}  // namespace vok_desktop::setup
