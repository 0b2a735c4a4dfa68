// The sandbox's command lines (the macOS profile as text, the bubblewrap arguments), the base
// environment and the protected dot-folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "vok_exec/sandbox.hpp"
#include "vok_os/find.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_exec::sandbox {
namespace {

// Splits at line feeds and drops them. Text after the last line feed is not returned; the check at
// the end reports it instead: "a\nb" yields {"a"} and leaves start at 2 while the size is 3, so
// the calling test fails.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The step expression runs after the body has moved `start`, so each search begins just past the
  // previous line feed; an empty line becomes an empty string.
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return lines;
}

TEST(MacosProfile, IsTheFourteenLinesWithTheRunsPathsAsParameters) {
  vok_test::TempDir dir;
  std::filesystem::create_directories(dir / "proj");
  std::filesystem::create_directories(dir / "work");
  const Bounds bounds{.project = dir / "proj", .scratch = dir / "work", .readable = {}};
  auto [text, params] = macos::profile(bounds);
  const auto lines = lines_of(text);
  // ASSERT rather than EXPECT: the checks below index up to 13 and would read past the end of a
  // shorter vector.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "(version 1)");
  EXPECT_EQ(lines[1], "(deny default)");
  EXPECT_EQ(lines[6],
            "(allow mach-lookup (global-name \"com.apple.system.opendirectoryd.libinfo\"))");
  EXPECT_EQ(lines[9],
            "(allow file-read* (subpath \"/usr\") (subpath \"/System\") (subpath \"/Library\") "
            "(subpath \"/bin\") (subpath \"/sbin\") (subpath \"/opt/homebrew\") (subpath "
            "\"/private/etc\") (subpath \"/dev\") (literal \"/\") (literal \"/private\") "
            "(literal \"/etc\") (literal \"/tmp\") (literal \"/var\")");
  // Closes the read rule that the line before leaves open. With `readable` empty nothing stands
  // between SCRATCH and the closing parenthesis; READ parameters go in that place, as the next
  // test shows.
  EXPECT_EQ(lines[10], "  (subpath (param \"PROJECT\")) (subpath (param \"SCRATCH\")) )");
  EXPECT_EQ(lines[11],
            "(allow file-write* (subpath (param \"PROJECT\")) (subpath (param \"SCRATCH\")) "
            "(literal \"/dev/null\"))");
  // The order matters: in this profile language the last matching rule decides, so the denial has
  // to follow the write permission for PROJECT, which contains these paths.
  EXPECT_EQ(lines[12],
            "(deny file-write* (subpath (param \"KEPT0\")) (subpath (param \"KEPT1\")) (subpath "
            "(param \"KEPT2\")) (subpath (param \"KEPT3\")) (subpath (param \"KEPT4\")) (subpath "
            "(param \"KEPT5\")) (subpath (param \"KEPT6\")) (subpath (param \"KEPT7\")) (subpath "
            "(param \"KEPT8\")))");
  EXPECT_EQ(lines[13], "(deny network*)");
  // PROJECT, SCRATCH and KEPT0 to KEPT8 make 2 + 9 = 11; no READ entries, because `readable` is
  // empty. KEPT0 is therefore at index 2 and KEPT1 at 3.
  ASSERT_EQ(params.size(), 11u);
  EXPECT_EQ(params[2].first, "KEPT0");
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>{
                           "KEPT1", (std::filesystem::canonical(dir / "proj") / ".vok").string()}));
}

TEST(MacosProfile, CommandLineHoldsThirteenPairsInOrderAndResolvesALinkedProject) {
  vok_test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  const auto real = std::filesystem::canonical(dir / "real").string();
  const Bounds bounds{.project = dir / "link", .scratch = dir / "real", .readable = {"/r0", "/r1"}};
  const std::vector<std::string> args = {"-B", "main.py"};
  auto wrapped = macos::wrap("/usr/bin/sandbox-exec", bounds, "/venv/bin/python", args);
  EXPECT_EQ(wrapped.program, "/usr/bin/sandbox-exec");
  // "-p" and the profile text, then 13 pairs of "-D" and "NAME=value" (2 folders, 2 readable
  // paths, 9 kept paths), then the program and its two arguments.
  ASSERT_EQ(wrapped.args.size(), 2u + 26u + 3u);
  EXPECT_EQ(wrapped.args[0], "-p");
  EXPECT_NE(wrapped.args[1].find("(subpath (param \"READ0\")) (subpath (param \"READ1\")))\n"),
            std::string::npos);
  std::vector<std::string> names;
  // Pairs start at index 2: the even index holds "-D", the odd one after it the definition, of
  // which only the part before "=" is kept.
  for (std::size_t i = 2; i < 28; i += 2) {
    EXPECT_EQ(wrapped.args[i], "-D");
    names.push_back(wrapped.args[i + 1].substr(0, wrapped.args[i + 1].find('=')));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PROJECT", "SCRATCH", "READ0", "READ1", "KEPT0",
                                             "KEPT1", "KEPT2", "KEPT3", "KEPT4", "KEPT5", "KEPT6",
                                             "KEPT7", "KEPT8"}));
  // The definition of pair n, counted from 0, is at 3 + 2n: PROJECT at 3, READ0 (n = 2) at 7,
  // KEPT1 (n = 5) at 13. The project was given as the link, yet the value names its target.
  EXPECT_EQ(wrapped.args[3], "PROJECT=" + real);
  EXPECT_EQ(wrapped.args[7], "READ0=/r0");  // a path that does not exist stays as given
  EXPECT_EQ(wrapped.args[13], "KEPT1=" + real + "/.vok");
  EXPECT_EQ(std::vector<std::string>(wrapped.args.end() - 3, wrapped.args.end()),
            (std::vector<std::string>{"/venv/bin/python", "-B", "main.py"}));
}

TEST(BaseEnv, HasTheFourPairsInOrder) {
  EXPECT_EQ(base_env("/w/tmp", std::nullopt), (Env{{"HOME", "/w/tmp"},
                                                   {"TMPDIR", "/w/tmp/"},
                                                   {"LANG", "en_US.UTF-8"},
                                                   {"PATH", "/usr/bin:/bin"}}));
  // The extra folder goes in front, so its programs are found before the system's.
  EXPECT_EQ(base_env("/w/tmp", std::filesystem::path("/v/bin"))[3].second, "/v/bin:/usr/bin:/bin");
}

TEST(KeptFolders, AbsentIgnoresADanglingLinkAndRemovalTakesOnlyEmptyFolders) {
  vok_test::TempDir dir;
  const auto p = dir.path();
  std::filesystem::create_directories(p / ".git");
  std::filesystem::create_symlink(p / "nowhere", p / ".vok");  // dangling: still there
  // Taken before the test creates anything more, since this list is what the removal below works
  // from. Nine protected names less .git and .vok leave seven.
  auto absent = absent_kept(p);
  std::vector<std::string> names;
  for (const auto& a : absent) names.push_back(a.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{".agents", ".claude", ".codex", ".vscode", ".idea",
                                             ".envrc", ".github"}));
  EXPECT_EQ(linked_kept(p), (std::vector<std::filesystem::path>{p / ".vok"}));

  // After a run: an empty folder (the sandbox's mount point) goes; one somebody filled in the
  // meantime, a file and a missing path stay untouched and unreported.
  std::filesystem::create_directories(p / ".agents");
  dir.write(".claude/settings.json", "{}");
  dir.write(".envrc", "export A=1");
  // Of the seven paths, .agents is an empty folder, .claude holds a file, .envrc is a file and the
  // other four do not exist, so one name comes back.
  const auto removed = remove_created(absent);
  EXPECT_EQ(removed, (std::vector<std::string>{".agents"}));
  EXPECT_FALSE(std::filesystem::exists(p / ".agents"));
  EXPECT_TRUE(std::filesystem::exists(p / ".claude/settings.json"));
  EXPECT_TRUE(std::filesystem::exists(p / ".envrc"));
}

TEST(Bubblewrap, BindsTheProjectWritableAndEveryProtectedFolderReadOnly) {
  vok_test::TempDir dir;
  const auto p = dir / "proj";
  std::filesystem::create_directories(p / ".git");
  dir.write("proj/.envrc", "x");
  std::filesystem::create_symlink("/etc", p / ".vok");
  ASSERT_EQ(::mkfifo((p / ".idea").c_str(), 0600), 0);
  const Bounds bounds{.project = p, .scratch = dir / "work", .readable = {"/opt/py"}};
  const auto absent = absent_kept(p);
  const std::vector<std::string> args = {"-B", "/w/main.py"};
  // Each limit has a different value, so two limits swapped on the way to the prlimit flags would
  // show.
  auto w = bwrap::wrap(
      "/usr/bin/bwrap", bounds, absent, "/opt/py/bin/python", args,
      Limits{
          .address_space = 1, .processes = 2, .file_size = 3, .cpu_seconds = 4, .open_files = 5});
  EXPECT_EQ(w.program, "/usr/bin/bwrap");
  // True when `seq` occurs as one unbroken run of whole arguments, so a longer sequence also
  // checks the order of the options in it.
  auto at = [&](std::vector<std::string> seq) {
    return std::search(w.args.begin(), w.args.end(), seq.begin(), seq.end()) != w.args.end();
  };
  for (auto flag :
       {"--unshare-user", "--unshare-net", "--unshare-pid", "--die-with-parent", "--new-session"})
    EXPECT_TRUE(at({flag})) << flag;
  EXPECT_TRUE(at({"--ro-bind", "/usr", "/usr"}));
  EXPECT_TRUE(at({"--ro-bind", "/etc", "/etc"}));
  EXPECT_TRUE(at({"--ro-bind-try", "/opt/py", "/opt/py"}));
  // Bubblewrap mounts in the order given: the read-only .git must come after the writable project,
  // or the project's mount would cover it.
  EXPECT_TRUE(
      at({"--bind", p.string(), p.string(), "--bind", (dir / "work").string(),
          (dir / "work").string(), "--ro-bind", (p / ".git").string(), (p / ".git").string()}));
  EXPECT_TRUE(at({"--ro-bind", (p / ".envrc").string(), (p / ".envrc").string()}));
  // A protected folder that is absent gets an empty tmpfs, made read-only afterwards, so the run
  // cannot create it in the project.
  EXPECT_TRUE(at({"--tmpfs", (p / ".agents").string(), "--remount-ro", (p / ".agents").string()}));
  EXPECT_TRUE(at({"--ro-bind", "/dev/null", (p / ".idea").string()})) << "a FIFO is hidden";
  EXPECT_FALSE(at({(p / ".vok").string()})) << "a link is never bound";
  // The root turns read-only only after the mounts, whose mount points may still have to be
  // created in it. The first "--" ends bubblewrap's options, the second those of prlimit, which
  // sets the limits and then starts the program.
  EXPECT_TRUE(at({"--remount-ro", "/", "--chdir", p.string(), "--", "/usr/bin/prlimit", "--as=1",
                  "--nproc=2", "--fsize=3", "--cpu=4", "--nofile=5", "--", "/opt/py/bin/python",
                  "-B", "/w/main.py"}));
  EXPECT_EQ(w.args.back(), "/w/main.py");
  // Run by root, the run is nobody inside and root's own files of /etc are hidden from it.
  EXPECT_EQ(at({"--uid", "65534", "--gid", "65534"}), ::geteuid() == 0);
  struct stat shadow {};
  // Checked only where the file exists and others may not read it; for a run not started by root
  // the bind must be missing.
  if (::stat("/etc/shadow", &shadow) == 0 && (shadow.st_mode & S_IROTH) == 0) {
    EXPECT_EQ(at({"--ro-bind", "/dev/null", "/etc/shadow"}), ::geteuid() == 0);
  }
  // The home folder of the person is never part of the sandbox.
  if (auto home = std::getenv("HOME")) {
    EXPECT_FALSE(at({std::string(home)}));
  }
}

// The sandbox asked ahead while others ask for it at once: every caller gets the answer of one
// probe made now, the same as a probe of its own.
TEST(NativeSandbox, AskedAheadEveryCallerGetsTheProbesAnswer) {
  std::optional<Sandbox> probed;
  if (const auto bwrap = vok_os::find::program("bwrap")) probed = Sandbox::bubblewrap_at(*bwrap);
  // Set here because the answers are compared on this field too.
  if (probed) probed->pids_cgroups = Sandbox::root_pids_cgroups();
  // Sized before the threads start: each writes only its own element, and the references stay
  // valid because the vector never grows.
  std::vector<std::optional<Sandbox>> answers(4);
  {
    // The jthreads join when this block ends, so all answers are written before the loop below
    // reads them.
    std::vector<std::jthread> callers;
    for (auto& answer : answers)
      callers.emplace_back([&answer] {
        Sandbox::ask_ahead();
        answer = Sandbox::native();
      });
  }
  for (const auto& answer : answers) {
    // Without a usable bwrap both sides are empty and the loop moves on; past this check a present
    // answer means `probed` can be dereferenced as well.
    ASSERT_EQ(answer.has_value(), probed.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->program, probed->program);
    EXPECT_EQ(answer->kind, probed->kind);
    EXPECT_EQ(answer->pids_cgroups, probed->pids_cgroups);
  }
}

}  // namespace
}  // namespace vok_exec::sandbox
