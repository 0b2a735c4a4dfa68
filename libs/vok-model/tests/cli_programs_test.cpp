// The command-line agents' program files, child commands, working folder and codex
// switches.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_model/cli/cli.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_model {
namespace {

namespace fs = std::filesystem;

const char* const kCliProgramsScript = "#!/bin/sh\nexit 0\n";

TEST(CliPrograms, OverrideVariableIsFinal) {
  vok_test::TempDir dir;
  const auto on_path = dir.write("bin/codex", kCliProgramsScript, 0755);
  const auto real = dir.write("other/codex", kCliProgramsScript, 0755);
  vok_test::EnvGuard env{"VOK_CODEX_BIN", "PATH", "HOME"};
  env.set("PATH", (dir / "bin").string()).set("HOME", (dir / "home").string());

  struct Case {
    std::string value;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {(dir / "bin").string(), std::nullopt},      // a folder
      {(dir / "missing").string(), std::nullopt},  // no such file
      {"", std::nullopt},                          // set but empty
      {real.string(), real},                       // a file: given as it is
  };
  for (const auto& c : cases) {
    env.set("VOK_CODEX_BIN", c.value);
    EXPECT_EQ(cli::locate(cli::Cli::Codex), c.found) << c.value;
  }
  env.unset("VOK_CODEX_BIN");
  EXPECT_EQ(cli::locate(cli::Cli::Codex), on_path);
}

TEST(CliPrograms, PathComesBeforeTheUsersFoldersAndNeedsAnExecuteBit) {
  vok_test::TempDir dir;
  const auto on_path = dir.write("bin/claude", kCliProgramsScript, 0755);
  dir.write("home/.claude/local/claude", kCliProgramsScript, 0755);
  vok_test::EnvGuard env{"VOK_CLAUDE_BIN", "PATH", "HOME"};
  env.unset("VOK_CLAUDE_BIN")
      .set("PATH", (dir / "bin").string())
      .set("HOME", (dir / "home").string());
  EXPECT_EQ(cli::locate(cli::Cli::Claude), on_path);

  // Only files without an execute bit: the user's folder one is taken once PATH has none…
  fs::permissions(on_path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(cli::locate(cli::Cli::Claude), dir / "home/.claude/local/claude");
  // …and none at all when no searched copy may be run.
  fs::permissions(dir / "home/.claude/local/claude", fs::perms::owner_read);
  env.set("PATH", (dir / "bin").string() + ":" + (dir / "nothing").string());
  const auto found = cli::locate(cli::Cli::Claude);
  if (found) {
    EXPECT_TRUE(found->string().rfind(dir.path().string(), 0) != 0) << *found;
  }
}

// What a child made by cli::command prints.
std::string cli_programs_child_output(const fs::path& program, cli::Cli kind = cli::Cli::Claude) {
  auto cmd = cli::command(kind, program);
  cmd.streams({.output = vok_os::process::Stdio::piped});
  auto child = cmd.spawn();
  if (!child) return "spawn failed: " + child.error().message();
  auto out = child->take_stdout();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out->fd(), buf, sizeof buf)) > 0;) text.append(buf, n);
  (void)child->wait(vok_os::sync::CancelToken::never());
  return text;
}

TEST(CliPrograms, ChildPathStartsWithTheProgramsFolder) {
  vok_test::TempDir dir;
  const auto program = dir.write("bin/claude", "#!/bin/sh\nprintf %s \"$PATH\"\n", 0755);
  vok_test::EnvGuard env{"PATH"};
  env.set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(cli_programs_child_output(program), (dir / "bin").string() + ":/usr/bin:/bin");
  // The PATH is the system's bytes, whatever they are.
  env.set("PATH", "/usr/bin:/bin:/opt/caf\xff");
  EXPECT_EQ(cli_programs_child_output(program),
            (dir / "bin").string() + ":/usr/bin:/bin:/opt/caf\xff");
  // A folder holding the separator cannot be put in front: the PATH is the child's unchanged.
  const auto odd = dir.write("a:b/claude", "#!/bin/sh\nprintf %s \"$PATH\"\n", 0755);
  EXPECT_EQ(cli_programs_child_output(odd), "/usr/bin:/bin:/opt/caf\xff");
  env.unset("PATH");
  EXPECT_EQ(cli_programs_child_output(program), (dir / "bin").string());
}

// The model programs get none of the application's settings and no other provider's key: a
// project process that reads their environment finds nothing it could not read already.
TEST(CliPrograms, ChildGetsItsOwnKeyOnly) {
  vok_test::TempDir dir;
  const auto program = dir.write("bin/model", "#!/bin/sh\nenv\n", 0755);
  vok_test::EnvGuard env{
      "VOK_SECRETS_KEY", "VOK_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "CODEX_API_KEY",
      "CANARY_API_KEY",  "LANG"};
  env.set("VOK_SECRETS_KEY", "canary-secrets")
      .set("VOK_PROVIDER", "claude")
      .set("OPENAI_API_KEY", "canary-openai")
      .set("ANTHROPIC_API_KEY", "canary-anthropic")
      .set("CODEX_API_KEY", "canary-codex")
      .set("CANARY_API_KEY", "canary-other")
      .set("LANG", "C.UTF-8");
  const auto lines = [&](cli::Cli kind) {
    std::set<std::string> out;
    std::istringstream text(cli_programs_child_output(program, kind));
    for (std::string line; std::getline(text, line);)
      if (line.starts_with("VOK_") || line.find("_API_KEY=") != std::string::npos ||
          line.starts_with("LANG="))
        out.insert(line);
    return out;
  };
  EXPECT_EQ(lines(cli::Cli::Claude),
            (std::set<std::string>{"ANTHROPIC_API_KEY=canary-anthropic", "LANG=C.UTF-8"}));
  EXPECT_EQ(lines(cli::Cli::Codex),
            (std::set<std::string>{"CODEX_API_KEY=canary-codex", "LANG=C.UTF-8",
                                   "OPENAI_API_KEY=canary-openai"}));
}

TEST(CliPrograms, WorkingFolderIsPrivateToTheUser) {
  vok_test::TempDir temp;
  auto made = cli::work_dir_in(temp.path());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->filename().string(), "vok-cli-model-" + std::to_string(::geteuid()));
  EXPECT_EQ(vok_test::mode_of(*made), 0700u);
  // Again: the same folder is accepted, and one others could read is narrowed.
  ::chmod(made->c_str(), 0755);
  auto again = cli::work_dir_in(temp.path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(vok_test::mode_of(*made), 0700u);
}

TEST(CliPrograms, WorkingFolderPlantedByOthersIsRefused) {
  vok_test::TempDir temp;
  const auto name = "vok-cli-model-" + std::to_string(::geteuid());
  // A link to a folder someone else chose.
  fs::create_directory(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", temp / name);
  auto linked = cli::work_dir_in(temp.path());
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("not a folder"), std::string::npos)
      << linked.error().message();
  EXPECT_TRUE(linked.error().message().starts_with("cli error: "));

  // A folder that others may write to (or that another user owns, when the test may say so).
  fs::remove(temp / name);
  fs::create_directory(temp / name);
  ::chmod((temp / name).c_str(), 0777);
  EXPECT_FALSE(cli::work_dir_in(temp.path()));
  if (::geteuid() == 0) {
    ::chmod((temp / name).c_str(), 0700);
    ASSERT_EQ(::chown((temp / name).c_str(), 65534, 65534), 0);
    auto foreign = cli::work_dir_in(temp.path());
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message().find("another user owns"), std::string::npos);
  }
}

TEST(CliPrograms, CodexSwitchesTakeItsOwnToolsAway) {
  const std::vector<std::string> features = {
      "-c", "features.shell_tool=false",  "-c", "features.apps=false",
      "-c", "features.multi_agent=false", "-c", "features.collaboration_modes=false",
      "-c", "features.sleep_tool=false",  "-c", "features.unified_exec=false",
      "-c", "features.tool_suggest=false"};
  vok_os::process::Command with_search("codex");
  cli::host_codex_flags(with_search, true);
  EXPECT_EQ(with_search.arguments(), features);

  vok_os::process::Command without("codex");
  without.arg("exec");
  cli::host_codex_flags(without, false);
  auto expected = features;
  expected.insert(expected.begin(), "exec");
  expected.push_back("-c");
  expected.push_back("web_search=\"disabled\"");
  EXPECT_EQ(without.arguments(), expected);
}

TEST(CliPrograms, LocalFailuresReadAsCliErrors) {
  const auto err = cli::io_err(vok_os::IoError::from_errno(ENOSPC));
  EXPECT_EQ(err.message(), "cli error: " + vok_os::IoError::from_errno(ENOSPC).message());
}

}  // namespace
}  // namespace vok_model
