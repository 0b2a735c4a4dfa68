// The Git state's readings of git's own outputs: the branch header and the change records of
// `status --porcelain=v1 --branch -z`, and the counts after their markers; and the state of a
// repository as a whole, outside one and in one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vok_core/json/value.hpp"
#include "vok_desktop/git/git.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop::git {
namespace {

using vok_core::json::Value;

TEST(GitState, TheBranchHeaderGivesBranchUpstreamAndCounts) {
  struct Case {
    std::string_view record;
    std::string branch;
    bool detached;
    std::string upstream;
    std::uint64_t ahead, behind;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"## main...origin/main [ahead 2, behind 1]", "main", false, "origin/main", 2, 1},
           {"## main...origin/main [gone]", "main", false, "origin/main", 0, 0},
           {"## main", "main", false, "", 0, 0},
           {"## No commits yet on main", "main", false, "", 0, 0},
           {"## HEAD (no branch)", "HEAD (no branch)", true, "", 0, 0},
           {"## feature/x...origin/feature/x [behind 3]", "feature/x", false, "origin/feature/x", 0,
            3},
           {"## main...origin/main [ahead 99999999999999999999]", "main", false, "origin/main", 0,
            0},
           {"#", "", false, "", 0, 0},
       }) {
    const Branch b = branch_header(k.record);
    EXPECT_EQ(b.branch, k.branch) << k.record;
    EXPECT_EQ(b.detached, k.detached) << k.record;
    EXPECT_EQ(b.upstream, k.upstream) << k.record;
    EXPECT_EQ(b.ahead, k.ahead) << k.record;
    EXPECT_EQ(b.behind, k.behind) << k.record;
  }
  EXPECT_EQ(count_marker("x ahead 18446744073709551615", "ahead "), 18446744073709551615u);
  EXPECT_EQ(count_marker("x ahead 18446744073709551616", "ahead "), 0u);
  EXPECT_EQ(count_marker("x ahead ", "ahead "), 0u);
}

TEST(GitState, ChangeRecordsGiveKindsAndConflicts) {
  bool conflicted = true;
  const Value files = changes({"R  new.txt", "old.txt", " M a.txt", "?? b.txt", "AM c.txt",
                               "AD d.txt", "M  e.txt", "C  f.txt", "f-source.txt", "x", ""},
                              conflicted);
  EXPECT_FALSE(conflicted);
  EXPECT_EQ(files.dump(),
            R"([{"path":"new.txt","index":"R","worktree":" ","kind":"renamed","staged":true},)"
            R"({"path":"a.txt","index":" ","worktree":"M","kind":"modified","staged":false},)"
            R"({"path":"b.txt","index":"?","worktree":"?","kind":"untracked","staged":false},)"
            R"({"path":"c.txt","index":"A","worktree":"M","kind":"added","staged":true},)"
            R"({"path":"d.txt","index":"A","worktree":"D","kind":"deleted","staged":true},)"
            R"({"path":"e.txt","index":"M","worktree":" ","kind":"modified","staged":true},)"
            R"({"path":"f.txt","index":"C","worktree":" ","kind":"modified","staged":true}])");
  for (std::string pair : {"AA", "AU", "DD", "DU", "UA", "UD", "UU"}) {
    const Value one = changes({pair + " x.txt"}, conflicted);
    EXPECT_TRUE(conflicted) << pair;
    EXPECT_EQ(one[0]["kind"], "conflict") << pair;
  }
}

// Runs git in `folder` with no configuration of the person's; true when it succeeded.
bool git_in(const std::filesystem::path& folder, const std::string& args) {
  const std::string command = "cd '" + folder.string() +
                              "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git " + args +
                              " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(GitState, OutsideARepositoryOnlyItsAbsenceIsSaid) {
  vok_test::TempDir dir;
  if (!git_in(dir.path(), "--version")) GTEST_SKIP() << "git is not installed";
  if (git_in(dir.path(), "rev-parse --show-toplevel"))
    GTEST_SKIP() << "the temporary folder is in a repository";
  const auto state = vok_desktop::git::state(dir.path(), vok_os::sync::CancelToken::never());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->dump(), R"({"available":false})");
}

// A new repository's state: every member in its order, the new file untracked, no commits, and
// a remote off GitHub said as unsupported.
TEST(GitState, ARepositorysStateHoldsEveryMemberInItsOrder) {
  vok_test::TempDir dir;
  if (!git_in(dir.path(), "--version")) GTEST_SKIP() << "git is not installed";
  ASSERT_TRUE(git_in(dir.path(), "init -q -b main"));
  dir.write("a.txt", "one\n");
  ASSERT_TRUE(git_in(dir.path(), "remote add origin https://example.invalid/x.git"));
  const auto state = vok_desktop::git::state(dir.path(), vok_os::sync::CancelToken::never());
  ASSERT_TRUE(state) << state.error().message();
  const std::string root = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(state->dump(),
            R"({"available":true,"root":)" + Value(root).dump() +
                R"(,"branch":"main","detached":false,"upstream":"","ahead":0,"behind":0,)"
                R"("clean":false,"conflicted":false,)"
                R"("files":[{"path":"a.txt","index":"?","worktree":"?","kind":"untracked",)"
                R"("staged":false}],"commits":[],)"
                R"("forge":{"kind":"unsupported","remote":"https://example.invalid/x.git"}})");
}

}  // namespace
}  // namespace vok_desktop::git

namespace vok_desktop::git {
namespace {

// A run's outcome in the order its checks come: a failed exit is told before an output over
// the bound, which is told only for a run that succeeded (git's own shell alias as the program).
TEST(GitRun, AFailedExitIsToldBeforeAnOutputOverItsBound) {
  vok_test::TempDir dir;
  const auto run_alias = [&](const std::string& body) {
    auto done = run(git::Run{.program = Program::git,
                             .folder = dir.path(),
                             .args = {"-c", "alias.big=!" + body, "big"},
                             .limit = std::chrono::seconds(30),
                             .read_only = false},
                    vok_os::sync::CancelToken::never());
    return done ? "output of " + std::to_string(done->size()) : done.error().message();
  };
  EXPECT_EQ(run_alias("head -c 600000 /dev/zero; echo 'fatal: no such thing' >&2; exit 3"),
            "fatal: no such thing");
  EXPECT_EQ(run_alias("head -c 600000 /dev/zero; exit 3"), "Git stopped with an error");
  EXPECT_EQ(run_alias("head -c 600000 /dev/zero"), "the Git result is too large to show");
  EXPECT_EQ(run_alias("head -c 524288 /dev/zero"), "output of 524288");
}

// A reading command's time limit covers the whole command, the `git config` that reads the
// settings it runs under included, on one clock from the caller's start: a stand-in git on
// PATH whose `config` hangs, or whose `config` and command each take most of the limit, is
// past its limit; a listing that ends in time leaves the command its output. A listing cut
// short never lets the command run without its settings (the stand-in writes down each run).
TEST(GitRun, AReadingCommandsLimitCoversItsSettingsListing) {
  struct Case {
    std::string config;   // what the stand-in's `config` does
    std::string command;  // what it does for anything else
    std::chrono::milliseconds limit;
    std::string want;
    std::string ran;  // the runs it wrote down
  };
  const Case cases[] = {
      {"exec sleep infinity", "echo done", std::chrono::seconds(1), "Git took too long",
       "config\n"},
      {"sleep 0.6; exit 1", "sleep 0.6; echo done", std::chrono::seconds(1), "Git took too long",
       "config\nstatus\n"},
      {"exit 1", "echo done", std::chrono::seconds(30), "done\n", "config\nstatus\n"},
  };
  for (const auto& c : cases) {
    vok_test::TempDir dir;
    const auto runs = dir / "runs";
    // The reading settings come first as "-c" pairs; the command's name follows them.
    dir.write("bin/git",
              "#!/bin/sh\nwhile [ \"$1\" = -c ]; do shift 2; done\necho \"$1\" >> '" +
                  runs.string() + "'\nif [ \"$1\" = config ]; then " + c.config + "; fi\n" +
                  c.command + "\n",
              0755);
    vok_test::EnvGuard env{"PATH"};
    env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    auto done = git(dir.path(), {"status"}, c.limit, vok_os::sync::CancelToken::never());
    EXPECT_EQ(done ? *done : done.error().message(), c.want) << c.config;
    EXPECT_EQ(vok_test::read_file(runs), c.ran) << c.config;
  }
}

}  // namespace
}  // namespace vok_desktop::git
