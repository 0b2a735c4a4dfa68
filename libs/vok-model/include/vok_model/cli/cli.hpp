// The two command-line agents that serve as model back ends, `claude` and `codex`: their
// kind, provider name, install command, the display label of a model name, where the
// program file is, how their child commands are prepared, the folder they run in and how a
// local input/output failure reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vok_model/provider.hpp"

namespace vok_os {
class IoError;
namespace process {
class Command;
}
}  // namespace vok_os

namespace vok_model::cli {

enum class Cli : std::uint8_t { Claude, Codex };

// "claude" gives Claude, "codex" Codex; any other text (other letter cases included) none.
std::optional<Cli> cli_of(std::string_view provider);
// "claude" or "codex".
std::string_view provider_name(Cli cli);
// "npm install -g @anthropic-ai/claude-code" or "npm install -g @openai/codex".
std::string_view install_command(Cli cli);
// The model's display label: the fixed labels of the program ("opus" → "Opus", "default" →
// "Default" …), else each "-"-separated piece with its first character upper-cased.
std::string model_label(Cli cli, std::string_view model);
// The program file: VOK_CLAUDE_BIN / VOK_CODEX_BIN when set (a regular file, or none), else
// the first executable of that name in PATH, ~/.claude/local, ~/.local/bin and the usual
// tool folders.
std::optional<std::filesystem::path> locate(Cli cli);

// A command for the program of `cli` that leads a process group of its own, not killed when
// dropped, with the program's folder in front of PATH in the child's environment only. The
// child gets this process's environment without the application's settings and keys
// (Command::env_public) and its own provider's key only: ANTHROPIC_API_KEY for claude,
// OPENAI_API_KEY and CODEX_API_KEY for codex, each when set here.
vok_os::process::Command command(Cli cli, const std::filesystem::path& program);

// The one folder every command-line run of this process happens in (the codex reply
// schemas are written there too): "vok-cli-model-<uid>" in the system temporary folder,
// private to this user. It is created with mode 0700 when missing; an existing one must
// be a real folder (not a link) owned by this user, and is narrowed to 0700 when others
// could read it. A refusal or failure is io_err of it. Never removed.
Result<std::filesystem::path> work_dir();
// The same under `temp` instead of the system temporary folder (for tests).
Result<std::filesystem::path> work_dir_in(const std::filesystem::path& temp);

// A local input/output failure as a model-call error: Api with provider "cli" and the
// error's text.
ProviderError io_err(const vok_os::IoError& error);

// Appends the codex switches that take the program's own tools away (every feature that
// runs something off, and web search unless `search`).
void host_codex_flags(vok_os::process::Command& cmd, bool search);

}  // namespace vok_model::cli
