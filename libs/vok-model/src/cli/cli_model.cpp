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

// Turns a request text such as "model@effort" into a model object, and answers for that model's
// name, program file and child command. The make and try functions all end in made_model, which
// lets the kind's Program construct the class. Each model owns a CliIdle, where a process is put
// after use and taken out again before the next, so one process has one user at a time.
Input Input::of(std::span<const Message> messages) {
  Input in{render_transcript(messages), {}};
  for (const auto& m : messages)
    in.pictures.insert(in.pictures.end(), m.pictures.begin(), m.pictures.end());
  return in;
}

// There is one slot. The newcomer is swapped in under the lock, but the app it replaces is stopped
// after the lock is released, so a slow stop does not hold up other threads that want the slot.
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

// The test and the removal share one lock, so no other thread can take the app in between. An app
// that does not hold the thread stays in the slot for others.
std::optional<codex_app::CodexApp> CliIdle::take_app_serving(std::string_view thread) {
  std::lock_guard lock(app_mutex_);
  if (!app_ || !app_->threads().contains(std::string(thread))) return std::nullopt;
  return std::exchange(app_, std::nullopt);
}

void CliIdle::stop() {
  live_.stop_all();
  if (auto app = take_app()) std::move(*app).stop();
}

// Splits at the last '@': "opus@high" gives "opus" and "high", and "a@b@c" gives "a@b" and "c".
// With nothing on one side, as in "@high" or "opus@", the whole trimmed text is the model and
// there is no effort.
std::pair<std::string, std::optional<std::string>> requested_parts(std::string_view text) {
  text = vok_core::text::trim_white_space(text);
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size())
    return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

CliModel::CliModel(ModelRecord record)
    : record_(std::move(record)), idle_(std::make_shared<CliIdle>()) {}

ClaudeModel::ClaudeModel(ModelRecord record) : CliModel(std::move(record)) {}

CodexModel::CodexModel(ModelRecord record) : CliModel(std::move(record)) {}

std::shared_ptr<CliModel> ClaudeModel::made(ModelRecord record) {
  return std::shared_ptr<ClaudeModel>(new ClaudeModel(std::move(record)));
}

std::shared_ptr<CliModel> CodexModel::made(ModelRecord record) {
  return std::shared_ptr<CodexModel>(new CodexModel(std::move(record)));
}

namespace {

// The model `model` of `kind`'s program (its default model when blank), with the effort
// and account given.
std::shared_ptr<CliModel> made_model(Cli kind, std::string model, std::optional<std::string> effort,
                                     std::optional<accounts::ModelAccount> account,
                                     std::optional<std::filesystem::path> program) {
  const Program& agent = program_of(kind);
  if (vok_core::text::trim_white_space(model).empty())
    model = std::string(agent.facts().default_model);
  return agent.model(ModelRecord{agent, std::move(model), std::move(effort), std::move(account),
                                 std::move(program)});
}

}  // namespace

// The effort is taken as written, with no call to split_effort_for; for codex, verify_effort makes
// that check later.
std::shared_ptr<CliModel> make_model(Cli kind, std::string_view text,
                                     std::optional<std::filesystem::path> program) {
  auto [model, effort] = requested_parts(text);
  return made_model(kind, std::move(model), std::move(effort), std::nullopt, std::move(program));
}

std::shared_ptr<ClaudeModel> ClaudeModel::make(std::string_view text,
                                               std::optional<std::filesystem::path> program) {
  // The cast is unchecked at run time, so it holds only while the Program of Cli::Claude builds a
  // ClaudeModel.
  return std::static_pointer_cast<ClaudeModel>(make_model(Cli::Claude, text, std::move(program)));
}

std::shared_ptr<CodexModel> CodexModel::make(std::string_view text,
                                             std::optional<std::filesystem::path> program) {
  return std::static_pointer_cast<CodexModel>(make_model(Cli::Codex, text, std::move(program)));
}

Result<std::shared_ptr<CliModel>> try_model(Cli kind, std::string_view text) {
  auto split = VOK_TRY(split_effort_for(kind, text, std::nullopt));
  // The effort comes from split_effort_for alone. Should its model still end in "@something", that
  // part is cut off here and dropped.
  auto [model, ignored] = requested_parts(split.model);
  return made_model(kind, std::move(model), std::move(split.effort), std::nullopt, std::nullopt);
}

Result<std::shared_ptr<CliModel>> model_for_account(Cli kind, std::string_view text,
                                                    accounts::ModelAccount account) {
  VOK_TRY(accounts::check(account));
  if (account.provider != provider_name(kind))
    return std::unexpected(
        ProviderError::api(account.provider, "This account belongs to another provider."));
  auto split = VOK_TRY(split_effort_for(kind, text, account));
  auto [model, ignored] = requested_parts(split.model);
  // The account is moved into the record by the next statement, so its id has to be copied first.
  const std::string id = account.id;
  auto m =
      made_model(kind, std::move(model), std::move(split.effort), std::move(account), std::nullopt);
  accounts::register_processes(id, m->idle());
  return m;
}

// An account's id takes the place of the program's name, which keeps two accounts of one provider
// apart in label() and model_id().
std::string ModelRecord::name() const {
  return account ? account->id : std::string(agent.facts().name);
}

std::string ModelRecord::label() const {  // SessionBackend's label and describe
  return fmt::format("{} {}{}{}", name(), model, effort ? "@" : "", effort.value_or(""));
}

// The parts of label() joined by a colon, as in "claude:opus@high", or "claude:opus" without an
// effort.
std::string ModelRecord::model_id() const {
  return fmt::format("{}:{}{}{}", name(), model, effort ? "@" : "", effort.value_or(""));
}

// A given program file is returned without a look at the disk; the search runs only when there is
// none.
Result<std::filesystem::path> ModelRecord::program() const {
  if (program_file) return *program_file;
  if (auto found = locate(kind())) return *found;
  const ProgramFacts& facts = agent.facts();
  return std::unexpected(ProviderError::missing_credential(
      fmt::format("the {} CLI is not installed ({})", facts.name, facts.install_command)));
}

Result<vok_os::process::Command> ModelRecord::command(const std::filesystem::path& program) const {
  vok_os::process::Command cmd = cli::command(kind(), program);
  if (account) {
    // The account's setup is applied last, to a command that already has its keys and PATH. If it
    // fails, no command is returned, so the program is not run without the account.
    const auto dir = VOK_TRY(accounts::directory(*account));
    VOK_TRY(accounts::configure(cmd, *account, dir));
  }
  return cmd;
}

// Only success is remembered, so a failed check is made again on the next call. Two threads may
// both run the first check, which costs time but gives the same flag.
Result<void> CodexModel::verify_effort() const {
  const ModelRecord& r = record();
  if (!r.effort || effort_verified_.load()) return {};
  VOK_TRY(split_effort_for(Cli::Codex, fmt::format("{}@{}", r.model, *r.effort), r.account));
  effort_verified_.store(true);
  return {};
}

}  // namespace vok_model::cli
