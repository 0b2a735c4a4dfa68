// The code-run tool's own logic, run through a fake sandbox program that confines nothing:
// its descriptor, its refusals, what a run reports of the project and its folders, the
// distilled text, skills and health. The sandbox itself is tested in tests/e2e.
#include <gtest/gtest.h>

#include <thread>

#include "exec_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_exec/run_folder.hpp"

namespace vok_exec {
namespace {

using testing::Interp;
using vok_core::json::Value;
using vok_os::sync::CancelToken;

// Everything a test touches lies under one temporary folder: the project, the run folders and the
// fake sandbox program. Members are initialised in the order they are declared, so `dir` has to
// stay first: `project` and `runs` are paths built from it, and the constructor writes the sandbox
// program into it.
struct Tool {
  vok_test::TempDir dir;
  std::filesystem::path project = dir / "project";
  // The fixture does not create this folder. `entries` counts 0 for a missing folder as well as
  // for an empty one, so the tests that expect 0 hold in both cases.
  std::filesystem::path runs = dir / "store/exec/runs";
  // Shared with the tool, so a test can set `unavailable` on it later and the tool sees the
  // change.
  std::shared_ptr<Interp> sh = Interp::sh();
  std::shared_ptr<Exec> exec;

  Tool() {
    // The folder has to exist before a run works in it and before a test calls `canonical` on it,
    // which fails on a missing path.
    std::filesystem::create_directories(project);
    exec = Exec::with_sandbox(testing::fake_sandbox(dir), runs, {sh});
  }
  // Builds a new context on `project` for each call. With the default token nothing cancels the
  // run, so it ends with its program or its timeout.
  vok_tools::Result<vok_tools::ActionOutput> run(Value input,
                                                 const CancelToken& cancel = CancelToken::never()) {
    return exec->run("code.run", std::move(input), testing::ctx_on(project), cancel);
  }
};

TEST(CodeRunTool, DescribesItsOneActionAndItsInput) {
  Tool t;
  auto actions = t.exec->actions();
  ASSERT_EQ(actions.size(), 1u);
  const auto& d = actions[0];
  EXPECT_EQ(d.name, "code.run");
  EXPECT_EQ(d.risk, vok_core::RiskTier::Mutate);
  EXPECT_TRUE(d.auto_eligible);
  EXPECT_FALSE(d.ask_each_time);
  // The part in brackets is `Interp::says`, put after the runtime's name, so this text changes
  // with the runtimes the tool was made with.
  EXPECT_TRUE(
      d.summary.starts_with("Run a program in the project folder and get its output and "
                            "the files it wrote. Runtimes: sh (the sh interpreter). The "
                            "program reads"));
  EXPECT_TRUE(d.summary.ends_with("Only without a terminal, say they cannot be run here."));
  // Compared as dumped text, so the order of the keys counts too: `purpose` comes before `code`,
  // which a sorted object would turn round. The enum holds the one runtime passed in, and that one
  // is also the default.
  EXPECT_EQ(vok_core::json::dump(d.input_schema),
            R"({"type":"object","required":["code"],"properties":{"purpose":{"type":"string",)"
            R"("description":"what the run does, in one short sentence the person understands )"
            R"((no code words), e.g. \"join the two sales files by customer and total each )"
            R"(month\""},"code":{"type":"string","description":"the whole program"},"runtime":)"
            R"({"type":"string","enum":["sh"],"description":"default sh"},"timeout":{"type":)"
            R"("integer","description":"seconds, default 120, at most 600"}}})");
  // Set after the descriptor was first read. The next call of `actions` must pick it up, so a
  // summary kept from the first call would fail here.
  t.exec->shown = "documents, pictures";
  EXPECT_TRUE(t.exec->actions()[0].summary.ends_with(
      " Files it writes are shown to the person: documents, pictures."));
  EXPECT_EQ(t.exec->name(), "code");
  EXPECT_EQ(t.exec->summary(),
            "run a program, contained: the project's files only, no network, none of the "
            "person's programs");
}

TEST(CodeRunTool, RefusesCallsItCannotRun) {
  Tool t;
  struct Case {
    std::string action;
    Value input;
    bool workspace;
    std::string message;
  };
  // Blank code and code that is not a string get the same message. The `python` case is refused
  // because this tool was made with `sh` alone, whatever the computer has installed.
  const std::vector<Case> cases = {
      {"code.restart", Value{{"code", "x"}}, true, "unknown action: code.restart"},
      {"code.run", Value{{"code", "x"}}, false,
       "invalid input for `code.run`: there is no project folder to run in"},
      {"code.run", Value{{"code", " \n\t\n"}}, true,
       "invalid input for `code.run`: `code` is the program to run"},
      {"code.run", Value{{"code", 5}}, true,
       "invalid input for `code.run`: `code` is the program to run"},
      {"code.run", Value{{"code", "x"}, {"runtime", "python"}}, true,
       "invalid input for `code.run`: runtime is one of: sh"},
  };
  for (const auto& c : cases) {
    // Without `with_workspace` the context has no project folder, which is what the second case
    // needs.
    auto ctx = c.workspace ? testing::ctx_on(t.project) : vok_tools::RunCtx(testing::NoBlobs{});
    auto out = t.exec->run(c.action, c.input, ctx, CancelToken::never());
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
  }
  // With no runtimes at all there is no default to fall back on, so a call that names none is
  // refused too, and the list in the message ends empty.
  auto none = Exec::with_sandbox(testing::fake_sandbox(t.dir), t.runs, {});
  EXPECT_EQ(none->runtime(std::nullopt).error().message(),
            "invalid input for `code.run`: runtime is one of: ");
}

// The sandbox cannot keep a protected name that is a link, so nothing runs in such a project.
TEST(CodeRunTool, RefusesAProjectWhoseProtectedNameIsALink) {
  Tool t;
  std::filesystem::create_directories(t.dir / "elsewhere");
  // The two links differ on purpose: this one leads to a real folder, the next to nothing. A check
  // that follows links would take the first for a folder and miss the second, since `exists` is
  // false for a dangling link.
  std::filesystem::create_directory_symlink(t.dir / "elsewhere", t.project / ".claude");
  std::filesystem::create_symlink("nowhere", t.project / ".git");
  auto out = t.run(Value{{"code", "touch ran"}});
  ASSERT_FALSE(out);
  // Both links are named in one message, `.git` first although it was made last, so the order is
  // not that of creation.
  EXPECT_EQ(out.error().message(),
            "tool error: no code runs in this project while a protected name in it is a "
            "symbolic link, which a run could replace: .git, .claude (make each a real folder "
            "or file)");
  // The program would have made this file, so its absence shows that the refusal came before the
  // start. No run folder may be left either.
  EXPECT_FALSE(std::filesystem::exists(t.project / "ran"));
  EXPECT_EQ(testing::entries(t.runs), 0u);
  // A folder or file of that name, or none at all, runs again.
  std::filesystem::remove(t.project / ".claude");
  // `remove` on a link takes away the link and not its target. `.claude` is now absent and `.git`
  // becomes a plain file, as in a git worktree, so one run covers both permitted forms.
  std::filesystem::remove(t.project / ".git");
  vok_test::write_file(t.project / ".git", "gitdir: ../main/.git/worktrees/p\n");
  ASSERT_TRUE(t.run(Value{{"code", "touch ran"}}));
  EXPECT_TRUE(std::filesystem::exists(t.project / "ran"));
}

TEST(CodeRunTool, ReportsWrittenChangedAndRemovedFilesAndLeavesNoRunFolder) {
  Tool t;
  // The run meets each kind of change once: `keep.txt` is overwritten, `gone.txt` is deleted and
  // `sub/b.txt` is new in a new folder.
  vok_test::write_file(t.project / "keep.txt", "old");
  vok_test::write_file(t.project / "gone.txt", "bye");
  auto out = t.run(Value{{"code",
                          "printf new > keep.txt; rm gone.txt; mkdir -p sub; printf b > sub/b.txt;"
                          " echo \"home=$HOME\"; pwd; exit 3"},
                         {"runtime", "sh"}});
  // The program exits with 3 and the call still succeeds: a failing program is a result with an
  // exit code, while an error means that the tool could not run it.
  ASSERT_TRUE(out) << out.error().message();
  const auto& r = out->output;
  EXPECT_EQ((*r)["runtime"], "sh");
  EXPECT_EQ((*r)["exit_code"], 3);
  EXPECT_EQ((*r)["timed_out"], false);
  const auto lines = (*r)["stdout"].get<std::string>();
  // HOME lies inside the run's own folder under `runs`, while the working directory is the project
  // itself. The project path is made canonical for the comparison because a temporary folder may
  // be reached through a link, and `pwd` could then print another spelling.
  EXPECT_NE(lines.find("home=" + t.runs.string()), std::string::npos) << lines;
  EXPECT_NE(lines.find("/work/tmp\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(std::filesystem::canonical(t.project).string()), std::string::npos);
  // Sorted first, because files written in quick succession can come back in either order.
  std::vector<std::string> files = (*r)["files"];
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"keep.txt", "sub/b.txt"}));
  EXPECT_EQ((*r)["more_files"], 0);
  EXPECT_EQ((*r)["not_kept"], Value::array());
  EXPECT_EQ((*r)["removed"], Value::array({"gone.txt"}));
  EXPECT_EQ((*r)["no_copy"], Value::array());
  // Walks the object to pin the order of its keys, which the lookups by name above cannot show.
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"runtime", "exit_code", "timed_out", "stdout", "stderr",
                                      "files", "more_files", "not_kept", "removed", "no_copy"}));
  // The recorded command is the runtime's name and its file, without the sandbox program that
  // started it.
  EXPECT_EQ(out->command, (std::vector<std::string>{"sh", "main.sh"}));
  // The written files with their content, then the versions before the run.
  ASSERT_EQ(out->produced.size(), 4u);
  // Keyed by path, so a path that occurs twice keeps its last entry. `keep.txt` is there as
  // written and as it was before, which is why the map is asked just about `sub/b.txt`, a path
  // with a single entry.
  std::map<std::string, std::pair<std::string, bool>> produced;
  for (const auto& a : out->produced) produced[*a.path] = {a.content, a.pre_change};
  EXPECT_EQ(produced["sub/b.txt"], (std::pair<std::string, bool>{"b", false}));
  // The order is part of the result: entries 0 and 1 are the written files, 2 and 3 the earlier
  // versions.
  EXPECT_FALSE(out->produced[2].content.empty());
  EXPECT_TRUE(out->produced[2].pre_change && out->produced[3].pre_change);
  // Either of the two written files may come first, so both places are tried. `name` is the bare
  // file name, where `path` is relative to the project.
  EXPECT_EQ(out->produced[0].name == "b.txt" || out->produced[1].name == "b.txt", true);
  EXPECT_EQ(testing::entries(t.runs), 0u) << "the run folder is removed";
}

TEST(CodeRunTool, NamesFiftyFilesAndReturnsTwentyOfThemWhole) {
  Tool t;
  // The program writes 60 one-byte files and one of 30,000,000 bytes, 61 in all.
  auto out = t.run(Value{
      {"code",
       "for i in $(seq 1 60); do printf x > f$i.txt; done; head -c 30000000 /dev/zero > big.bin"}});
  ASSERT_TRUE(out) << out.error().message();
  // Of the 61 files 50 are named and 61 - 50 = 11 are just counted. Of the 50 named, 20 come back
  // with their content, which leaves 50 - 20 = 30 under `not_kept`. The sums stay the same whether
  // or not the big file is among the named ones, as there are enough small files to fill the 20.
  EXPECT_EQ((*out->output)["files"].size(), 50u);
  EXPECT_EQ((*out->output)["more_files"], 11);
  EXPECT_EQ((*out->output)["not_kept"].size(), 30u);
  EXPECT_EQ(out->produced.size(), 20u);
  // The big file is never returned whole, wherever it falls among the newest.
  for (const auto& a : out->produced) EXPECT_NE(*a.path, "big.bin");
}

TEST(CodeRunTool, ATimeoutOfZeroIsOneSecondAndStopsTheProgram) {
  Tool t;
  // With `exec` the shell turns into the sleep, so the process to stop is the one that was
  // started. The line on stderr shows that output from before the stop is kept.
  auto out = t.run(Value{{"code", "echo started >&2; exec sleep 30"}, {"timeout", 0}});
  ASSERT_TRUE(out) << out.error().message();
  // 124 is also what the `timeout` command of coreutils returns when time runs out.
  EXPECT_EQ((*out->output)["exit_code"], 124);
  EXPECT_EQ((*out->output)["timed_out"], true);
  // The notice is added after the program's own stderr and gives the time used, 1s, not the 0 that
  // was asked for.
  EXPECT_EQ((*out->output)["stderr"], "started\n(killed after 1s timeout)");
  // The distilled text opens with the reason for the stop in place of the usual "exit" and number.
  auto text = distill()("code.run", out->output);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->first.starts_with("stopped: it ran past its timeout\nstderr:\n"))
      << text->first;
}

TEST(CodeRunTool, CopiesTheRuntimesSeedsIntoTheRunsHome) {
  vok_test::TempDir seeds;
  seeds.write("cache/fonts.json", "{}");
  Tool t;
  // The first seed does not exist. It has to be passed over without failing the run and without
  // leaving a `.nothing` in the home folder.
  auto rt = std::make_shared<Interp>(
      "sh", "/bin/sh", std::vector<std::string>{}, "main.sh",
      std::vector<std::pair<std::filesystem::path, std::string>>{{seeds / "missing", ".nothing"},
                                                                 {seeds / "cache", ".cache/tool"}});
  auto exec = Exec::with_sandbox(testing::fake_sandbox(t.dir), t.runs, {rt});
  auto out = exec->run("code.run", Value{{"code", "cat $HOME/.cache/tool/fonts.json; ls -a $HOME"}},
                       testing::ctx_on(t.project), CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  // The seed file has no line feed, so the "." that opens the listing follows "{}" directly.
  // `.cache` is the one entry besides the two dots, which shows that the missing seed left
  // nothing.
  EXPECT_EQ((*out->output)["stdout"], "{}.\n..\n.cache\n");
}

TEST(CodeRunTool, AStoppedCallReturnsAtOnceAndTheRunCleansUpBeforeItsSlotIsFree) {
  Tool t;
  CancelToken cancel;
  // Cancels once the program has made its file, so the cancellation meets a running program and
  // not one still being set up. The thread is declared after `cancel`, so it is joined before the
  // token it refers to is destroyed.
  std::jthread stopper([&] {
    if (testing::await_file(t.project / "started", std::chrono::seconds(20))) cancel.cancel();
  });
  auto out = t.run(Value{{"code", "touch started; exec sleep 30"}}, cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "tool error: code run cancelled");
  // The run task still holds its slot for the folder until its run folder is gone.
  auto permit =
      t.exec->admission()->acquire(std::filesystem::canonical(t.project), CancelToken::never());
  // `run` returns before the cleanup is over, so counting the folders straight away would race
  // with it. Getting this permit, asked for under the project's canonical path, waits for the run
  // task to let go of its slot.
  ASSERT_TRUE(permit);
  EXPECT_EQ(testing::entries(t.runs), 0u);
  // Cancelling does not undo what the program had already written to the project.
  EXPECT_EQ(std::filesystem::exists(t.project / "started"), true);
}

TEST(CodeRunTool, WritesSkillsOnceAndRemovesThoseNoLongerOffered) {
  Tool t;
  const auto folder = t.dir / "skills";
  // No runtime of this tool offers a skill of this name, so writing the skills has to remove it.
  vok_test::write_file(folder / "old-skill/SKILL.md", "gone");
  ASSERT_TRUE(t.exec->write_skills(folder));
  EXPECT_EQ(vok_test::read_file(folder / "sh-skill/SKILL.md"), "about sh");
  EXPECT_FALSE(std::filesystem::exists(folder / "old-skill"));
  // The second call finds the same content in place and must leave the file alone. The time of the
  // last write shows a rewrite that the content would hide.
  const auto stamp = std::filesystem::last_write_time(folder / "sh-skill/SKILL.md");
  ASSERT_TRUE(t.exec->write_skills(folder));
  EXPECT_EQ(std::filesystem::last_write_time(folder / "sh-skill/SKILL.md"), stamp);
}

TEST(CodeRunTool, SkillsAreWrittenIntoFoldersOfTheirOwnNeverThroughALink) {
  Tool t;
  const auto folder = t.dir / "skills";
  std::filesystem::create_directories(t.dir / "elsewhere");
  vok_test::write_file(t.dir / "elsewhere/kept.txt", "kept");
  std::filesystem::create_directories(folder);
  // This link has the very name of a skill to be written. If it were followed, SKILL.md would land
  // in `elsewhere`.
  std::filesystem::create_directory_symlink(t.dir / "elsewhere", folder / "sh-skill");
  // A link that no skill claims: the link has to go, while the folder it leads to keeps its
  // content.
  std::filesystem::create_directory_symlink(t.dir / "elsewhere", folder / "stale-link");
  vok_test::write_file(folder / "notes.txt", "a file of the person's");
  ASSERT_TRUE(t.exec->write_skills(folder));
  // `symlink_status` looks at the entry itself. `is_directory` on the bare path would also be true
  // for a link to a folder, and the test would pass with the link still there.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder / "sh-skill")));
  EXPECT_EQ(vok_test::read_file(folder / "sh-skill/SKILL.md"), "about sh");
  EXPECT_FALSE(std::filesystem::exists(t.dir / "elsewhere/SKILL.md"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "stale-link")));
  EXPECT_EQ(vok_test::read_file(t.dir / "elsewhere/kept.txt"), "kept");
  EXPECT_EQ(vok_test::read_file(folder / "notes.txt"), "a file of the person's");
  // A link in place of the skill file is replaced, not written through.
  std::filesystem::remove(folder / "sh-skill/SKILL.md");
  // Writing through this link would replace the text of `kept.txt` with "about sh".
  std::filesystem::create_symlink(t.dir / "elsewhere/kept.txt", folder / "sh-skill/SKILL.md");
  ASSERT_TRUE(t.exec->write_skills(folder));
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "sh-skill/SKILL.md"));
  EXPECT_EQ(vok_test::read_file(folder / "sh-skill/SKILL.md"), "about sh");
  EXPECT_EQ(vok_test::read_file(t.dir / "elsewhere/kept.txt"), "kept");
}

TEST(RunFolder, CopiesATreeAndKeepsItsLinksAsLinks) {
  vok_test::TempDir dir;
  dir.write("secret/key.txt", "not to be copied");
  dir.write("seed/a.txt", "a", 0750);
  dir.write("seed/sub/b.txt", "b");
  // Three kinds of link: an absolute one to a file outside the tree, an absolute one to a folder
  // outside it, and a relative one within it. Following either of the first two would bring the
  // content of `secret` into the copy.
  std::filesystem::create_symlink(dir / "secret/key.txt", dir / "seed/file-link");
  std::filesystem::create_directory_symlink(dir / "secret", dir / "seed/sub/folder-link");
  std::filesystem::create_symlink("sub/b.txt", dir / "seed/relative-link");
  // The target already holds a file of the same name, which the copy has to overwrite.
  dir.write("target/a.txt", "old");
  ASSERT_TRUE(copy_dir(dir / "seed", dir / "target"));
  EXPECT_EQ(vok_test::read_file(dir / "target/a.txt"), "a");
  EXPECT_EQ(std::filesystem::status(dir / "target/a.txt").permissions(),
            static_cast<std::filesystem::perms>(0750));
  EXPECT_EQ(vok_test::read_file(dir / "target/sub/b.txt"), "b");
  // `read_symlink` gives the path stored in the link, so these lines show that each link was
  // copied unchanged and not rewritten for its new place.
  EXPECT_EQ(std::filesystem::read_symlink(dir / "target/file-link"), dir / "secret/key.txt");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "target/sub/folder-link"), dir / "secret");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "target/relative-link"), "sub/b.txt");
  EXPECT_EQ(vok_test::read_file(dir / "target/relative-link"), "b");  // resolved in the copy
  // A source that is not a folder, a link to one included, copies nothing.
  std::filesystem::create_directory_symlink(dir / "secret", dir / "seed-link");
  // Nothing to copy counts as success. A caller that must know whether something was copied has to
  // look at the target.
  ASSERT_TRUE(copy_dir(dir / "seed-link", dir / "from-link"));
  EXPECT_FALSE(std::filesystem::exists(dir / "from-link"));
  ASSERT_TRUE(copy_dir(dir / "missing", dir / "from-missing"));
  EXPECT_FALSE(std::filesystem::exists(dir / "from-missing"));
}

TEST(CodeRunTool, HealthNamesUnavailableRuntimesAndAClosedAdmission) {
  Tool t;
  EXPECT_TRUE(t.exec->health(CancelToken::never()).ok);
  // The tool holds the same object, so it learns of this without being made again.
  t.sh->unavailable = "no shell";
  EXPECT_EQ(t.exec->health(CancelToken::never()),
            (vok_tools::AdapterHealth{.detail = "sh: no shell", .ok = false}));
  // A tool without runtimes is unhealthy too, but with no runtime to name its detail stays empty.
  auto none = Exec::with_sandbox(testing::fake_sandbox(t.dir), t.runs, {});
  EXPECT_EQ(none->health(CancelToken::never()),
            (vok_tools::AdapterHealth{.detail = "", .ok = false}));
  // The shell is still unavailable at this point, so the next two checks also show that a closed
  // admission is reported ahead of a missing runtime.
  t.exec->admission()->close();
  EXPECT_EQ(t.exec->health(CancelToken::never()).detail,
            "code cleanup did not finish; restart the app");
  auto refused = t.run(Value{{"code", "true"}});
  EXPECT_EQ(refused.error().message(),
            "tool `code.run` unavailable: code runs are unavailable after incomplete cleanup; "
            "restart the app");
}

TEST(CodeRunDistill, TurnsTheResultIntoShortText) {
  const auto d = distill();
  // Results of other actions give no text.
  EXPECT_FALSE(d("process.start", Value::object()));
  // Takes the value out of the optional unchecked, so use it just for inputs that do give a text.
  auto text = [&](Value v) { return d("code.run", v)->first; };
  const std::string long_out(10'000, 'x');
  // The line feeds at the end are dropped before counting: 10,000 - 4,000 = 6,000 characters are
  // left out, not 6,002. The warning on stderr is not shown, because the program succeeded and had
  // output.
  EXPECT_EQ(text(Value{{"exit_code", 0}, {"stdout", long_out + "\n\n"}, {"stderr", "warn"}}),
            "exit 0\nstdout:\n[6000 earlier characters not shown]\n" + std::string(4000, 'x'));
  // After a failure both streams are shown.
  EXPECT_EQ(text(Value{{"exit_code", 1}, {"stdout", "out"}, {"stderr", "err\n"}}),
            "exit 1\nstdout:\nout\nstderr:\nerr");
  Value files = Value::array();
  for (int i = 0; i < 50; ++i) files.push_back("f" + std::to_string(i));
  const auto many = text(Value{{"exit_code", 0}, {"files", files}, {"more_files", 3}});
  EXPECT_TRUE(many.starts_with("exit 0\nwrote f0, f1, ")) << many;
  EXPECT_TRUE(many.ends_with("f49 and 3 more")) << many;
  // Values of the wrong type do not stop the text: an exit code that is not a number reads as -1,
  // and the 1 among the file names is skipped. `not_kept` adds nothing to the text.
  EXPECT_EQ(text(Value{{"exit_code", "x"},
                       {"files", Value::array({1, "a.txt"})},
                       {"removed", Value::array({"old.csv"})},
                       {"no_copy", Value::array({"huge.bin"})},
                       {"not_kept", Value::array({"a.txt"})}}),
            "exit -1\nwrote a.txt\nremoved old.csv\nno copy of the version before (too large): "
            "huge.bin");
  // With no stdout to show, stderr appears even after a success.
  EXPECT_EQ(text(Value{{"exit_code", 0}, {"stderr", "only err"}}), "exit 0\nstderr:\nonly err");
}

TEST(CodeRunDistill, TailCountsCharactersNotBytes) {
  // In UTF-8 "é" takes two bytes, so this text has 6 bytes but 5 characters. Counting bytes would
  // cut it although it fits.
  EXPECT_EQ(tail("héllo", 5), "héllo");
  EXPECT_EQ(tail("héllo", 3), "[2 earlier characters not shown]\nllo");
  // Keeps the last two bytes as one whole character. A cut after one byte would leave half of it.
  EXPECT_EQ(tail("ééé", 1), "[2 earlier characters not shown]\né");
}

}  // namespace
}  // namespace vok_exec
