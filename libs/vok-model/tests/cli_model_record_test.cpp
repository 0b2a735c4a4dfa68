// The command-line model record: constructors and their effort check, names, program and
// child command, and the idle processes.
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/codex_catalogs.hpp"
#include "fake_cli.hpp"
#include "fake_key_source.hpp"
#include "vok_model/cli/claude_model.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/cli/codex_model.hpp"
#include "vok_model/cli/program.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/sync/fd_wait.hpp"

namespace vok_model {
namespace {

using namespace std::chrono_literals;
using cli::Cli;
using cli::CliModel;

// Adds an account for `provider` to the fake source and hands back a separate copy, so a test can
// alter its copy while the source keeps revision 1. The id is the provider name and one fixed
// suffix, so within one source call it once for each provider: a second call would add the same id
// again.
accounts::ModelAccount cli_model_record_account(testing::InstalledSource& source,
                                                const vok_test::TempDir& dir,
                                                const std::string& provider) {
  accounts::ModelAccount account;
  account.id = provider + "~6f1c2b9e-3d4a-4c5b-9e8f-0a1b2c3d4e5f";
  account.provider = provider;
  account.name = "Work";
  account.revision = 1;
  std::filesystem::create_directories(dir / provider);
  // What edit() returns lives until the function returns, so the account and its folder entry go
  // in under the same edit.
  auto lock = source.fake->edit();
  source.fake->accounts.push_back(account);
  source.fake->folders[account.id] = dir / provider;
  return account;
}

// Whether `pid` ends within ten seconds. Waiting on a pidfd also works for a process that is not
// this one's child.
bool cli_model_record_ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone and counts as ended. Another failure, such as running
  // out of descriptors, gives false, so the test fails rather than passing by accident.
  if (fd < 0) return errno == ESRCH;
  vok_os::fs::File pidfd(fd);
  auto ready = vok_os::sync::wait_child_exit(pidfd.fd(), vok_os::sync::CancelToken::never(),
                                             vok_os::sync::Clock::now() + 10s);
  // A failed wait and a wait that reached its limit both count as not ended.
  return ready && *ready == vok_os::sync::FdWait::ready;
}

TEST(CliModelRecord, ModelsEffortsAndNames) {
  struct Case {
    Cli kind;
    std::string text;
    std::string model;
    // Empty when the text names no effort.
    std::optional<std::string> effort;
    std::string label;
    std::string id;
  };
  // Text is split at the `@` only when both sides hold something: `gpt-5-codex@high` gives model
  // `gpt-5-codex` and effort `high`, while `@high` and `opus@` stay whole as model names. Blank
  // text, spaces included, falls back to the program's default model. The label joins program and
  // model with a space, the id with a colon.
  const std::vector<Case> cases = {
      {Cli::Claude, "  ", "sonnet", std::nullopt, "claude sonnet", "claude:sonnet"},
      {Cli::Codex, "", "default", std::nullopt, "codex default", "codex:default"},
      {Cli::Codex, "gpt-5-codex@high", "gpt-5-codex", "high", "codex gpt-5-codex@high",
       "codex:gpt-5-codex@high"},
      {Cli::Claude, "@high", "@high", std::nullopt, "claude @high", "claude:@high"},
      {Cli::Claude, "opus@", "opus@", std::nullopt, "claude opus@", "claude:opus@"},
  };
  for (const auto& c : cases) {
    auto m = make_model(c.kind, c.text);
    EXPECT_EQ(m->record().model, c.model) << c.text;
    EXPECT_EQ(m->record().effort, c.effort) << c.text;
    EXPECT_EQ(m->label(), c.label);
    EXPECT_EQ(m->record().model_id(), c.id);
  }
  // Efforts are matched by case: `High` is refused although `high` is in the list, and the message
  // repeats the word as it was typed.
  auto refused = try_model(Cli::Claude, "opus@High");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "claude error: effort `High` is unavailable; choose low, medium, high, xhigh, max");
  // Spaces around the text are dropped before it is split, so none end up in the id.
  auto named = try_model(Cli::Claude, " opus@max ");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->record().model_id(), "claude:opus@max");
}

// Each kind finds its own program class by name and by kind, and that class makes models of
// its own program's class, plain or bound to an account.
TEST(CliModelRecord, EachKindHasItsOwnProgramAndModelClass) {
  testing::InstalledSource source;
  vok_test::TempDir dir;
  for (const Cli kind : {Cli::Claude, Cli::Codex}) {
    const cli::Program& program = cli::program_of(kind);
    EXPECT_EQ(program.kind(), kind);
    EXPECT_EQ(cli::cli_of(program.facts().name), kind);
    // Picks which of the two casts below must succeed; the other must fail, so a model of the
    // wrong class is caught either way.
    const bool claude = program.facts().name == "claude";
    auto account = cli_model_record_account(source, dir, std::string(program.facts().name));
    auto bound = model_for_account(kind, "", account);
    ASSERT_TRUE(bound) << bound.error().message();
    for (const auto& model : {make_model(kind, "m"), *bound}) {
      // Compares addresses: the record has to refer to the very object that program_of returns,
      // not to an equal one.
      EXPECT_EQ(&model->record().agent, &program);
      EXPECT_EQ(model->record().kind(), kind);
      EXPECT_EQ(dynamic_cast<const cli::ClaudeModel*>(model.get()) != nullptr, claude);
      EXPECT_EQ(dynamic_cast<const cli::CodexModel*>(model.get()) != nullptr, !claude);
    }
    // Empty text means the default model for a bound account too.
    EXPECT_EQ((*bound)->record().model, program.facts().default_model);
  }
  EXPECT_EQ(cli::cli_of("Claude"), std::nullopt);
}

TEST(CliModelRecord, AccountsBindTheirOwnProgramOnly) {
  // Catalogs are remembered within the process, so a listing left by an earlier test could answer
  // in place of the page set below.
  cli::detail::forget_codex_catalogs();
  test::FakeCli fake;
  // The account's catalog holds one model, `default`, with one effort, `high`. That is why
  // `default@low` is refused below and `default@high` is accepted.
  fake.set(
      "FAKE_CLI_CODEX_PAGES",
      R"([{"data":[{"model":"default","supportedReasoningEfforts":[{"reasoningEffort":"high"}]}]}])");
  vok_test::TempDir dir;
  testing::InstalledSource source;
  const auto codex = cli_model_record_account(source, dir, "codex");
  auto other = model_for_account(Cli::Claude, "sonnet", codex);
  ASSERT_FALSE(other);
  // The error is headed by the account's program, codex, not by the kind that was asked for.
  EXPECT_EQ(other.error().message(), "codex error: This account belongs to another provider.");

  // The effort must be one the account's models advertise.
  auto unadvertised = model_for_account(Cli::Codex, "default@low", codex);
  ASSERT_FALSE(unadvertised);
  EXPECT_EQ(unadvertised.error().message(),
            "codex error: This account did not advertise that model and effort.");
  auto bound = model_for_account(Cli::Codex, "default@high", codex);
  ASSERT_TRUE(bound) << bound.error().message();
  // For a bound model the account id takes the place of the program name, in the label and in the
  // model id alike.
  EXPECT_EQ((*bound)->label(), codex.id + " default@high");
  EXPECT_EQ((*bound)->record().model_id(), codex.id + ":default@high");

  // Its child commands run in the account's folder as CODEX_HOME.
  auto cmd = (*bound)->record().command("/bin/sh");
  // The record sets up the environment for whatever program path it is given, so a shell can stand
  // in and print what a real child would see.
  ASSERT_TRUE(cmd) << cmd.error().message();
  cmd->arg("-c").arg("printf %s \"$CODEX_HOME\"");
  auto p = cli::LiveProcess::spawn(std::move(*cmd));
  ASSERT_TRUE(p);
  auto line = p->next_line(10s);
  ASSERT_TRUE(line);
  // rfind from position 0 is a prefix test: the printed value must start with the account's folder
  // and may go on after it.
  EXPECT_EQ(line->text.rfind((dir / "codex").string(), 0), 0u) << line->text;

  // A stale copy of the account is refused.
  auto stale = codex;
  // The source still holds revision 1, so a copy that says 7 no longer matches, although its id is
  // right.
  stale.revision = 7;
  EXPECT_FALSE(model_for_account(Cli::Codex, "default", stale));
}

TEST(CliModelRecord, ProgramIsLocatedOrNamedMissing) {
  test::FakeCli fake;
  // An override that points at a file that does not exist reads as not installed; the lookup does
  // not go on to find another claude.
  fake.set("VOK_CLAUDE_BIN", (fake.dir() / "missing").string());
  auto missing = make_model(Cli::Claude, "")->record().program();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "missing credential: the claude CLI is not installed (npm install -g "
            "@anthropic-ai/claude-code)");
  EXPECT_EQ(*make_model(Cli::Codex, "")->record().program(), fake.codex());
  // A path given at construction wins over VOK_CLAUDE_BIN, still set to the missing file here, and
  // comes back unchanged without a check that it exists.
  EXPECT_EQ(*make_model(Cli::Claude, "", "/opt/x/claude")->record().program(), "/opt/x/claude");
}

// A checked construction asks the codex catalog whether the model advertises the effort (one
// listing, then remembered); a model made without checks is checked by its first turn.
TEST(CliModelRecord, CheckedConstructionsAskTheCatalogForTheEffort) {
  // Start with nothing remembered; otherwise the count of program starts at the end could come out
  // as zero.
  cli::detail::forget_codex_catalogs();
  test::FakeCli fake;
  auto m = try_model(Cli::Codex, "gpt-5-codex@high");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->record().effort, "high");
  auto wrong = try_model(Cli::Codex, "gpt-5-codex@max");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "codex error: effort `max` is unavailable for `gpt-5-codex`; choose low, high");
  // A model the catalog lacks gets its own message, apart from a known model with an unknown
  // effort.
  auto missing = try_model(Cli::Codex, "newer@low");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "codex error: Codex did not advertise model `newer`");

  // Making the model succeeds with an effort the catalog does not list; verify_effort is what
  // reports it, in the same words as try_model.
  auto unchecked = make_model(Cli::Codex, "gpt-5-codex@max");
  auto refused = unchecked->verify_effort();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "codex error: effort `max` is unavailable for `gpt-5-codex`; choose low, high");
  EXPECT_TRUE((*m)->verify_effort());
  EXPECT_TRUE((*m)->verify_effort());
  std::size_t starts = 0;
  // Each start of the fake logs a line beginning with `argv`, and the comparison adds 0 or 1.
  // Three constructions and three verify_effort calls must come to a single start.
  for (const auto& l : fake.log()) starts += l.starts_with("argv");
  EXPECT_EQ(starts, 1u);
}

TEST(CliModelRecord, StoppingTheIdleProcessesStopsEveryOne) {
  test::FakeCli fake;
  vok_test::TempDir dir;
  testing::InstalledSource source;
  const auto account = cli_model_record_account(source, dir, "codex");
  auto m = model_for_account(Cli::Codex, "default", account);
  ASSERT_TRUE(m);
  // A reference to the idle processes of this model, so `m` has to stay alive while it is used.
  auto& idle = *(*m)->idle();
  std::vector<pid_t> pids;
  for (const char* key : {"s1", "s2"}) {
    // cat waits for input that is not sent, so it ends only when it is stopped.
    vok_os::process::Command cmd = vok_os::process::command("/bin/cat");
    auto p = cli::LiveProcess::spawn(std::move(cmd));
    ASSERT_TRUE(p);
    // The pid is read before the process is moved into the table; afterwards `p` no longer holds
    // it.
    pids.push_back(*p->id());
    idle.live().put(key, std::move(*p));
  }
  auto app = codex_app::CodexApp::start_catalog_for(fake.codex(), std::nullopt, "0.55.0");
  ASSERT_TRUE(app);
  // The catalog app is parked in a place of its own, apart from the keyed table, so both places
  // have to be emptied.
  pids.push_back(*app->process().id());
  idle.put_app(std::move(*app));

  // Through the account's process stoppers, as the Models screen stops an account.
  ASSERT_TRUE(accounts::stop_processes(account.id));
  for (pid_t pid : pids) EXPECT_TRUE(cli_model_record_ends(pid)) << pid;
  // Ending the processes is not enough: the table and the app's place must be empty as well, or a
  // later turn could take a dead process.
  EXPECT_EQ(idle.live().size(), 0u);
  EXPECT_FALSE(idle.take_app());
  idle.stop();  // nothing left: nothing happens
}

}  // namespace
}  // namespace vok_model
