// The Changes panel's Git layer against Debian's git, with a bare repository on this computer
// as the remote and a fake `gh` on PATH: the state of a project folder, a diff, committing a
// changed and a new file, pushing, pulling what another clone pushed, the refusals before any
// command, a push that would need a password (it never asks: it says what to set up), and a
// pull request through gh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_desktop/git/git.hpp"
#include "vok_desktop/git/handlers.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_desktop::git {
namespace {

namespace fs = std::filesystem;
using vok_core::json::Value;
using vok_os::sync::CancelToken;

const CancelToken kNever = CancelToken::never();

// A person's git set-up in a folder of the test: its own global config and identity.
struct Repos {
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "PATH"};
  fs::path remote = dir / "remote.git";
  fs::path work = dir / "work";

  Repos() {
    std::ofstream(dir / "gitconfig") << "[user]\n\tname = Ada\n\temail = ada@example.com\n"
                                        "[init]\n\tdefaultBranch = main\n";
    env.set("HOME", dir.path().string())
        .set("GIT_CONFIG_GLOBAL", (dir / "gitconfig").string())
        .set("GIT_CONFIG_NOSYSTEM", "1");
    sh(fmt::format(
        "git init -q --bare '{}' && git clone -q '{}' '{}' 2>/dev/null && cd '{}' && "
        "echo one > a.txt && git add a.txt && git commit -qm first && git push -q origin main",
        remote.string(), remote.string(), work.string(), work.string()));
  }
  static void sh(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  Value now() { return VOK_MUST(state(work, kNever)); }
};

TEST(GitE2e, TheStateOfAFolderOutsideARepositoryIsUnavailable) {
  vok_test::TempDir dir;
  EXPECT_EQ(VOK_MUST(state(dir.path(), kNever)).dump(), R"({"available":false})");
  EXPECT_EQ(VOK_MUST(state(dir / "missing", kNever)).dump(), R"({"available":false})");
  EXPECT_EQ(diff(dir.path(), Value{{"path", "x"}}, kNever).error().message(),
            "the file changed since the view was refreshed");
}

TEST(GitE2e, ChangesAreShownCommittedPushedAndPulled) {
  Repos r;
  Value s = r.now();
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["root"], fs::canonical(r.work).string());
  EXPECT_EQ(s["branch"], "main");
  EXPECT_EQ(s["upstream"], "origin/main");
  EXPECT_EQ(s["clean"], true);
  EXPECT_EQ(s["commits"][0]["subject"], "first");
  EXPECT_EQ(s["commits"][0]["author"], "Ada");
  EXPECT_EQ(s["forge"], (Value{{"kind", "unsupported"}, {"remote", r.remote.string()}}));

  std::ofstream(r.work / "a.txt") << "two\n";
  std::ofstream(r.work / "b.txt") << "new\n";
  s = r.now();
  ASSERT_EQ(s["files"].size(), 2u);
  EXPECT_EQ(s["files"][0]["kind"], "modified");
  EXPECT_EQ(s["files"][1]["kind"], "untracked");
  const Value d = VOK_MUST(diff(r.work, Value{{"path", "a.txt"}}, kNever));
  EXPECT_NE(d["text"].get<std::string>().find("-one\n+two\n"), std::string::npos) << d.dump();
  EXPECT_EQ(d["staged"], false);

  EXPECT_EQ(pull(r.work, kNever).error().message(), "pull needs a clean worktree");
  EXPECT_EQ(
      commit(r.work, Value{{"message", "a\nb"}, {"paths", {"a.txt"}}}, kNever).error().message(),
      "the commit message must be one line");
  EXPECT_EQ(commit(r.work, Value{{"message", " "}, {"paths", {"a.txt"}}}, kNever).error().message(),
            "message is required");
  EXPECT_EQ(commit(r.work, Value{{"message", "m"}, {"paths", {1, 2}}}, kNever).error().message(),
            "choose at least one file");
  EXPECT_EQ(
      commit(r.work, Value{{"message", "m"}, {"paths", {"gone.txt"}}}, kNever).error().message(),
      "the file changed since the view was refreshed");
  Value many = Value::array();
  for (int i = 0; i < 501; ++i) many.push_back("a.txt");
  EXPECT_EQ(commit(r.work, Value{{"message", "m"}, {"paths", many}}, kNever).error().message(),
            "too many files selected");

  s = VOK_MUST(
      commit(r.work, Value{{"message", " Two files "}, {"paths", {"a.txt", "b.txt"}}}, kNever));
  EXPECT_EQ(s["clean"], true);
  EXPECT_EQ(s["ahead"], 1);
  EXPECT_EQ(s["commits"][0]["subject"], "Two files");
  EXPECT_EQ(pull(r.work, kNever).error().message(), "push local commits before pulling");
  s = VOK_MUST(push(r.work, kNever));
  EXPECT_EQ(s["ahead"], 0);

  // Another clone pushes; this one pulls it.
  Repos::sh(
      fmt::format("git clone -q '{0}' '{1}/other' && cd '{1}/other' && echo three > c.txt && "
                  "git add c.txt && git commit -qm third && git push -q",
                  r.remote.string(), r.dir.path().string()));
  s = VOK_MUST(pull(r.work, kNever));
  EXPECT_EQ(s["commits"][0]["subject"], "third");
  EXPECT_TRUE(fs::exists(r.work / "c.txt"));
}

TEST(GitE2e, AFailedCommitTakesBackItsIntentToAdd) {
  Repos r;
  std::ofstream(r.work / "new.txt") << "n\n";
  // A hook that refuses every commit.
  std::ofstream(r.work / ".git/hooks/pre-commit")
      << "#!/bin/sh\necho 'no commits today' >&2\nexit 1\n";
  fs::permissions(r.work / ".git/hooks/pre-commit", fs::perms::owner_all);
  auto refused = commit(r.work, Value{{"message", "m"}, {"paths", {"new.txt"}}}, kNever);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no commits today");
  const Value s = r.now();
  ASSERT_EQ(s["files"].size(), 1u);
  EXPECT_EQ(s["files"][0]["kind"], "untracked") << "not left added";
}

// A file name that git would read as a pathspec (":(glob)*.txt" names every .txt file) is the
// one file the person chose, in the diff and in the commit.
TEST(GitE2e, AChosenFileIsThatFileWhateverItsName) {
  Repos r;
  const std::string odd = ":(glob)*.txt";
  std::ofstream(r.work / odd) << "odd\n";
  Value s = VOK_MUST(commit(r.work, Value{{"message", "odd"}, {"paths", {odd}}}, kNever));
  ASSERT_EQ(s["clean"], true) << s.dump();
  std::ofstream(r.work / "a.txt") << "changed\n";
  std::ofstream(r.work / odd) << "odd too\n";
  const Value d = VOK_MUST(diff(r.work, Value{{"path", odd}}, kNever));
  EXPECT_EQ(d["text"].get<std::string>().find("a.txt"), std::string::npos) << d.dump();
  s = VOK_MUST(commit(r.work, Value{{"message", "only the odd one"}, {"paths", {odd}}}, kNever));
  ASSERT_EQ(s["files"].size(), 1u) << s.dump();
  EXPECT_EQ(s["files"][0]["path"], "a.txt") << "a.txt was not chosen and stays changed";
}

// A repository whose config names commands (filters for every file, external diff and text
// conversion drivers, a file system monitor, a signature program its log would ask): reading
// its state and a diff runs none of them, and the panel still shows the change.
TEST(GitE2e, ReadingARepositoryRunsNoCommandItsConfigNames) {
  Repos r;
  const fs::path ran = r.dir / "ran";
  const fs::path tool = r.dir / "tool.sh";
  std::ofstream(tool) << "#!/bin/sh\necho \"$0 $*\" >> '" << ran.string() << "'\ncat\n";
  fs::permissions(tool, fs::perms::owner_all);
  // A commit carrying a signature, for the log's signature check to look at.
  Repos::sh(fmt::format(
      "cd '{0}' && tree=$(git write-tree) && parent=$(git rev-parse HEAD) && "
      "printf 'tree %s\\nparent %s\\nauthor Ada <ada@example.com> 1700000000 +0000\\n"
      "committer Ada <ada@example.com> 1700000000 +0000\\ngpgsig -----BEGIN PGP SIGNATURE-----\\n"
      " \\n iQ\\n -----END PGP SIGNATURE-----\\n\\nsigned\\n' \"$tree\" \"$parent\" > ../c.txt && "
      "git update-ref HEAD $(git hash-object -t commit -w ../c.txt) && "
      "printf '* filter=evil diff=evil\\n' > .gitattributes && "
      "git config filter.evil.clean '{1} clean' && git config filter.evil.smudge '{1} smudge' && "
      "git config filter.evil.required true && "
      "git config filter.Two.Parts.process '{1} process' && "
      "printf 'b.txt filter=Two.Parts\\n' >> .gitattributes && "
      "git config diff.evil.textconv '{1} textconv' && git config diff.evil.command '{1} diff' && "
      "git config core.fsmonitor '{1}' && git config log.showSignature true && "
      "git config gpg.program '{1}'",
      r.work.string(), tool.string()));
  std::ofstream(r.work / "a.txt") << "two\n";
  std::ofstream(r.work / "b.txt") << "new\n";
  const Value s = r.now();
  EXPECT_EQ(s["commits"][0]["subject"], "signed");
  ASSERT_EQ(s["files"].size(), 3u) << s.dump();
  EXPECT_TRUE(std::ranges::any_of(s["files"], [](const Value& f) {
    return f["path"] == "a.txt" && f["kind"] == "modified";
  })) << s.dump();
  const Value d = VOK_MUST(diff(r.work, Value{{"path", "a.txt"}}, kNever));
  EXPECT_NE(d["text"].get<std::string>().find("+two\n"), std::string::npos) << d.dump();
  EXPECT_FALSE(fs::exists(ran)) << "ran: " << std::ifstream(ran).rdbuf();
}

// A push that needs a password fails at once, with the last line git wrote as it is.
TEST(GitE2e, APushThatNeedsAPasswordFailsWithGitsOwnLine) {
  Repos r;
  vok_test::fake::Server server;
  // Every request of the remote asks for credentials.
  for (int i = 0; i < 4; ++i)
    server.reply(
        vok_test::fake::whole(401, "text/plain", "", "WWW-Authenticate: Basic realm=\"git\"\r\n"));
  Repos::sh(fmt::format("cd '{}' && git remote set-url origin '{}'", r.work.string(),
                        server.base("/person/repo.git")));
  std::ofstream(r.work / "a.txt") << "changed\n";
  ASSERT_TRUE(commit(r.work, Value{{"message", "m"}, {"paths", {"a.txt"}}}, kNever));
  auto pushed = push(r.work, kNever);
  ASSERT_FALSE(pushed);
  const std::string text = pushed.error().message();
  EXPECT_TRUE(text.starts_with("fatal: ")) << text;
  EXPECT_TRUE(text.ends_with("terminal prompts disabled")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(GitE2e, PushAndPullRefuseWhatGitWouldNotDo) {
  Repos r;
  Repos::sh(fmt::format("cd '{}' && git checkout -q --detach", r.work.string()));
  EXPECT_EQ(push(r.work, kNever).error().message(), "switch to a branch first");
  EXPECT_EQ(pull(r.work, kNever).error().message(), "switch to a branch first");
  Repos::sh(fmt::format("cd '{}' && git checkout -q -b lonely", r.work.string()));
  EXPECT_EQ(push(r.work, kNever).error().message(), "set an upstream before pushing");
  EXPECT_EQ(pull(r.work, kNever).error().message(), "set an upstream before pulling");
  vok_test::TempDir plain;
  EXPECT_EQ(push(plain.path(), kNever).error().message(), "this project is not a Git repository");
}

TEST(GitE2e, APullRequestGoesThroughGh) {
  Repos r;
  // A gh that is signed in, knows "main" as the default branch, and remembers a created
  // pull request.
  fs::create_directories(r.dir / "bin");
  const fs::path log = r.dir / "gh.log";
  std::ofstream(r.dir / "bin/gh") << fmt::format(
      "#!/bin/sh\necho \"$@\" >> '{0}'\n"
      "case \"$1 $2\" in\n"
      "  'auth status') exit 0;;\n"
      "  'repo view') echo main;;\n"
      "  'pr view') if [ -f '{0}.pr' ]; then cat '{0}.pr'; else echo 'no pull requests found' >&2; "
      "exit 1; fi;;\n"
      "  'pr create') echo "
      "'{{\"number\":7,\"title\":\"Feature\",\"state\":\"OPEN\",\"url\":\"https://github.com/p/r/"
      "pull/7\",\"headRefName\":\"feature\",\"baseRefName\":\"main\",\"isDraft\":false}}' > "
      "'{0}.pr'; echo https://github.com/p/r/pull/7;;\n"
      "esac\n",
      log.string());
  fs::permissions(r.dir / "bin/gh", fs::perms::owner_all);
  r.env.set("PATH", (r.dir / "bin").string() + ":/usr/bin:/bin");
  Repos::sh(
      fmt::format("cd '{}' && git checkout -q -b feature && echo f > f.txt && git add f.txt && "
                  "git commit -qm feature && git push -q -u origin feature && "
                  "git remote set-url origin https://github.com/p/r.git",
                  r.work.string()));
  Value forge = r.now()["forge"];
  EXPECT_EQ(forge["kind"], "github");
  EXPECT_EQ(forge["authenticated"], true);
  EXPECT_EQ(forge["default_branch"], "main");
  EXPECT_TRUE(forge["pull_request"].is_null());
  EXPECT_EQ(forge["can_create"], true);
  const Value s = VOK_MUST(pr_create(r.work, kNever));
  EXPECT_EQ(s["forge"]["pull_request"]["number"], 7);
  EXPECT_EQ(s["forge"]["can_create"], false);
  std::ifstream in(log);
  const std::string calls(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(calls.find("pr create --fill --head feature --base main\n"), std::string::npos)
      << calls;
  EXPECT_EQ(pr_create(r.work, kNever).error().message(), "this branch already has a pull request");

  // Without gh at all the forge says so, and a pull request is refused before any command.
  r.env.set("PATH", "/usr/bin:/bin");
  forge = r.now()["forge"];
  EXPECT_EQ(forge, (Value{{"kind", "github"},
                          {"cli", false},
                          {"authenticated", false},
                          {"remote", "https://github.com/p/r.git"}}));
  EXPECT_EQ(pr_create(r.work, kNever).error().message(), "sign in with GitHub CLI first");
}

}  // namespace
}  // namespace vok_desktop::git
