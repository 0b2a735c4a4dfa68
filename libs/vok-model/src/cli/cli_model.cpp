// The command-line model record: constructors (a program's class for each kind), names,
// the program and its child command, codex's deferred effort check, and the idle processes
// a model keeps.
#include "vok_model/cli/cli_model.hpp"

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_model/cli/claude_model.hpp"
#include "vok_model/cli/codex_model.hpp"
#include "vok_model/cli/codex_models.hpp"
#include "vok_model/cli/protocol.hpp"
#include "vok_os/process/command.hpp"

namespace vok_model::cli {

Input Input::of(std::span<const Message> messages) {
  Input in{render_transcript(messages), {}};
  for (const auto& m : messages)
    in.pictures.insert(in.pictures.end(), m.pictures.begin(), m.pictures.end());
  return in;
}

void CliIdle::put_app(codex_app::CodexApp app) {
  std::optional<codex_app::CodexApp> before;
  {
    std::lock_guard lock(app_mutex_);
    before = std::exchange(app_, std::move(app));
  }
  if (before) std::move(*before).stop();
}

std::optional<codex_app::CodexApp> CliIdle::take_app() {
  std::lock_guard lock(app_mutex_);
  return std::exchange(app_, std::nullopt);
}

std::optional<codex_app::CodexApp> CliIdle::take_app_serving(std::string_view thread) {
  std::lock_guard lock(app_mutex_);
  if (!app_ || !app_->threads().contains(std::string(thread))) return std::nullopt;
  return std::exchange(app_, std::nullopt);
}

void CliIdle::stop() {
  live_.stop_all();
  if (auto app = take_app()) std::move(*app).stop();
}

std::pair<std::string, std::optional<std::string>> requested_parts(std::string_view text) {
  text = vok_core::text::trim_white_space(text);
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size())
    return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

CliModel::CliModel(const Program& agent, std::string model, std::optional<std::string> effort,
                   std::optional<std::filesystem::path> program)
    : agent_(agent),
      model_(std::move(model)),
      effort_(std::move(effort)),
      program_(std::move(program)),
      idle_(std::make_shared<CliIdle>()) {}

ClaudeModel::ClaudeModel(std::string model, std::optional<std::string> effort,
                         std::optional<std::filesystem::path> program)
    : CliModel(program_of(Cli::Claude), std::move(model), std::move(effort), std::move(program)) {}

CodexModel::CodexModel(std::string model, std::optional<std::string> effort,
                       std::optional<std::filesystem::path> program)
    : CliModel(program_of(Cli::Codex), std::move(model), std::move(effort), std::move(program)) {}

std::shared_ptr<CliModel> ClaudeModel::made(std::string model, std::optional<std::string> effort,
                                            std::optional<std::filesystem::path> program) {
  return std::shared_ptr<ClaudeModel>(
      new ClaudeModel(std::move(model), std::move(effort), std::move(program)));
}

std::shared_ptr<CliModel> CodexModel::made(std::string model, std::optional<std::string> effort,
                                           std::optional<std::filesystem::path> program) {
  return std::shared_ptr<CodexModel>(
      new CodexModel(std::move(model), std::move(effort), std::move(program)));
}

std::shared_ptr<CliModel> CliModel::make(Cli kind, std::string_view text,
                                         std::optional<std::filesystem::path> program) {
  const Program& agent = program_of(kind);
  auto [model, effort] = requested_parts(text);
  if (vok_core::text::trim_white_space(model).empty())
    model = std::string(agent.facts().default_model);
  return agent.model(std::move(model), std::move(effort), std::move(program));
}

std::shared_ptr<ClaudeModel> ClaudeModel::make(std::string_view text,
                                               std::optional<std::filesystem::path> program) {
  return std::static_pointer_cast<ClaudeModel>(
      CliModel::make(Cli::Claude, text, std::move(program)));
}

std::shared_ptr<CodexModel> CodexModel::make(std::string_view text,
                                             std::optional<std::filesystem::path> program) {
  return std::static_pointer_cast<CodexModel>(CliModel::make(Cli::Codex, text, std::move(program)));
}

Result<std::shared_ptr<CliModel>> CliModel::try_new(Cli kind, std::string_view text) {
  const auto split = VOK_TRY(split_effort_names(kind, text));
  auto m = make(kind, split.model);
  m->effort_ = split.effort;
  return m;
}

Result<std::shared_ptr<CliModel>> CliModel::for_account(Cli kind, std::string_view text,
                                                        accounts::ModelAccount account) {
  VOK_TRY(accounts::check(account));
  if (account.provider != provider_name(kind))
    return std::unexpected(
        ProviderError::api(account.provider, "This account belongs to another provider."));
  const auto split = VOK_TRY(split_effort_names(kind, text));
  auto m = make(kind, split.model);
  m->effort_ = split.effort;
  accounts::register_processes(account.id, m->idle_);
  m->account_ = std::move(account);
  return m;
}

std::string CliModel::name() const {
  return account_ ? account_->id : std::string(agent_.facts().name);
}

std::string CliModel::label() const {  // SessionBackend's label and describe
  return fmt::format("{} {}{}{}", name(), model_, effort_ ? "@" : "", effort_.value_or(""));
}

std::string CliModel::model_id() const {
  return fmt::format("{}:{}{}{}", name(), model_, effort_ ? "@" : "", effort_.value_or(""));
}

Result<std::filesystem::path> CliModel::program() const {
  if (program_) return *program_;
  if (auto found = locate(kind())) return *found;
  const ProgramFacts& facts = agent_.facts();
  return std::unexpected(ProviderError::missing_credential(
      fmt::format("the {} CLI is not installed ({})", facts.name, facts.install_command)));
}

Result<vok_os::process::Command> CliModel::command(const std::filesystem::path& program) const {
  vok_os::process::Command cmd = cli::command(kind(), program);
  if (account_) {
    const auto dir = VOK_TRY(accounts::directory(*account_));
    VOK_TRY(accounts::configure(cmd, *account_, dir));
  }
  return cmd;
}

Result<void> CodexModel::verify_effort() const {
  if (!effort() || effort_verified_.load()) return {};
  VOK_TRY(
      split_effort_for(Cli::Codex, fmt::format("{}@{}", model_name(), *effort()), bound_account()));
  effort_verified_.store(true);
  return {};
}

}  // namespace vok_model::cli
