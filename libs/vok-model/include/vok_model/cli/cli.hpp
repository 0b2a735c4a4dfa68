// The two command-line agents that serve as model back ends, `claude` and `codex`: their
// kind, provider name, install command, the display label of a model name, and where the
// program file is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vok_os::process {
class Command;
}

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

// A command for the program that leads a process group of its own, not killed when dropped,
// with the program's folder in front of PATH in the child's environment only.
vok_os::process::Command command(const std::filesystem::path& program);

}  // namespace vok_model::cli
