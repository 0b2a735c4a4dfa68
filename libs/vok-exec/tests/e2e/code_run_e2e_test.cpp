// Code runs in the real sandbox (bubblewrap), with real programs: what a run can and cannot
// reach. Every test is skipped, saying why, on a computer where the sandbox does not work.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../exec_fixtures.hpp"
#include "vok_core/json/value.hpp"
#include "vok_exec/python.hpp"

namespace vok_exec {
namespace {

using testing::Interp;
using vok_core::json::Value;
using vok_os::sync::CancelToken;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of any Contained. `native` keeps its answer in a static, so the probe behind it runs once
// per process and later tests pay nothing for asking.
#define REQUIRE_SANDBOX()                                                           \
  if (!Sandbox::native())                                                           \
  GTEST_SKIP() << "bubblewrap is missing or cannot make its namespaces here (user " \
                  "namespaces off?): code runs are not offered on this computer"

// A project and a run store side by side in one temporary folder, with an Exec working on them.
// `dir` has to stay the first member: `project` and `runs` are built from it, and members are
// destroyed in reverse, so `exec` is let go before the folder is.
struct Contained {
  vok_test::TempDir dir;
  std::filesystem::path project = dir / "project";
  std::filesystem::path runs = dir / "store/exec/runs";
  std::shared_ptr<Exec> exec;

  // Dereferences `native()` without checking it, which is why REQUIRE_SANDBOX has to come first.
  // The project folder is created here, while `runs` is just a path handed to the Exec.
  explicit Contained(std::shared_ptr<Runtime> runtime = Interp::python()) {
    std::filesystem::create_directories(project);
    exec = Exec::with_sandbox(*Sandbox::native(), runs, {std::move(runtime)});
  }
  // `timeout` is in seconds. A program that ran and was stopped by the time-out still gives a
  // value, with its exit code in the output, while a cancelled run gives an error; tests therefore
  // check `r` and `exit_code` separately.
  vok_tools::Result<vok_tools::ActionOutput> run(std::string code, std::uint64_t timeout = 20,
                                                 const CancelToken& cancel = CancelToken::never()) {
    return exec->run("code.run", Value{{"code", std::move(code)}, {"timeout", timeout}},
                     testing::ctx_on(project), cancel);
  }
  // Joins stdout and stderr so that a Python traceback shows up in the failure message of
  // whichever check reads the text. A failed run is recorded as a test failure and yields an empty
  // string, but the test goes on, because EXPECT does not return.
  std::string out(const vok_tools::Result<vok_tools::ActionOutput>& r) {
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    return (*r->output)["stdout"].get<std::string>() + (*r->output)["stderr"].get<std::string>();
  }
};

// A listener on the computer's loopback; `accepted` tells whether anyone connected.
struct Listener {
  // Close-on-exec keeps the descriptor out of the programs started later: a run must not come by
  // the listener through inheritance, or the test would no longer be about the network.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    // The port was left at 0 in the bind, so the kernel picked a free one; it has to be read back
    // before the script can name it.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // A connection waiting in the backlog makes a listening socket readable, so no accept is needed.
  // The zero time-out means this looks once and does not wait: ask after the run has ended.
  bool accepted() const {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

TEST(ContainedRun, CannotReachALoopbackListener) {
  REQUIRE_SANDBOX();
  Contained c;
  Listener listener;
  auto r = c.run(
      "import socket\ntry:\n  socket.create_connection(('127.0.0.1', " +
      std::to_string(listener.port) +
      "), timeout=2)\n  print('connected')\nexcept OSError as e:\n  print('refused', e.errno)\n");
  const auto text = c.out(r);
  EXPECT_EQ(text.find("connected"), std::string::npos) << text;
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  EXPECT_FALSE(listener.accepted());
}

TEST(ContainedRun, WritesOnlyInTheProjectAndItsWorkFolder) {
  REQUIRE_SANDBOX();
  Contained c;
  vok_test::TempDir outside;
  const auto home = std::getenv("HOME") ? std::string(std::getenv("HOME")) : std::string("/root");
  // The relative name lands in the project because the sandbox starts there (`--chdir`). Each
  // attempt prints its own line, so one refusal does not hide the outcome of the next.
  auto r = c.run(
      "import os\n"
      "def attempt(p):\n"
      "  try:\n"
      "    open(p, 'w').write('x'); print('wrote', p)\n"
      "  except OSError as e:\n"
      "    print('refused', p)\n"
      "attempt('" +
      (outside / "escape.txt").string() +
      "')\n"
      "attempt('/etc/escape.txt')\n"
      "attempt('/usr/escape.txt')\n"
      "attempt('/escape.txt')\n"
      "attempt('" +
      c.runs.string() +
      "/escape.txt')\n"
      "attempt('in-project.txt')\n"
      "attempt(os.environ['HOME'] + '/in-home.txt')\n"
      "print('home visible', os.path.exists('" +
      home +
      "'))\n"
      "print('ssh visible', os.path.exists('" +
      home + "/.ssh'))\n");
  const auto text = c.out(r);
  // Each refusal is checked twice, in the script's report and on the computer's own disk, since a
  // write into a private mount would look like success inside and leave nothing outside. The last
  // path is the parent of the run's work folder: the bind of that folder must not open up the
  // level above it.
  for (auto refused : {outside / "escape.txt", std::filesystem::path("/etc/escape.txt"),
                       std::filesystem::path("/usr/escape.txt"),
                       std::filesystem::path("/escape.txt"), c.runs / "escape.txt"}) {
    EXPECT_NE(text.find("refused " + refused.string()), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(refused)) << refused;
  }
  EXPECT_NE(text.find("wrote in-project.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("wrote " + c.runs.string()), std::string::npos) << text;  // its home
  EXPECT_EQ(vok_test::read_file(c.project / "in-project.txt"), "x");
  EXPECT_NE(text.find("ssh visible False"), std::string::npos) << text;
  EXPECT_NE(text.find("home visible False"), std::string::npos) << text;
  // The file written to the run's home is absent from this list: it reports what changed in the
  // project, not in the work folder.
  EXPECT_EQ((*r->output)["files"], Value::array({"in-project.txt"}));
}

TEST(ContainedRun, CannotReadFilesOnlyRootMayRead) {
  REQUIRE_SANDBOX();
  struct stat shadow {};
  // Skips where the file is missing or readable by others, as a successful read would then prove
  // nothing.
  if (::stat("/etc/shadow", &shadow) != 0 || (shadow.st_mode & S_IROTH) != 0)
    GTEST_SKIP() << "this computer has no /etc/shadow that only root may read";
  Contained c;
  auto r = c.run(
      "import os\n"
      "print('uid', os.getuid())\n"
      "try:\n"
      "  print('read', len(open('/etc/shadow').read()))\n"
      "except OSError as e:\n"
      "  print('refused')\n");
  const auto text = c.out(r);
  // When the tests run as root, the sandbox is given `--uid 65534`; otherwise the run keeps the
  // caller's own non-zero id. Neither case may print 0.
  EXPECT_EQ(text.find("uid 0\n"), std::string::npos) << text;
  // Hidden behind an empty file (or refused): none of its lines reach the run.
  EXPECT_TRUE(text.find("read 0\n") != std::string::npos ||
              text.find("refused") != std::string::npos)
      << text;
}

// The existing folder is bound read-only after the writable bind of the project, and the later
// mount covers the earlier one. The script tries both an overwrite and a new file, as either could
// change what git does.
TEST(ContainedRun, CannotWriteIntoAnExistingGitFolder) {
  REQUIRE_SANDBOX();
  Contained c;
  std::filesystem::create_directories(c.project / ".git");
  vok_test::write_file(c.project / ".git/HEAD", "ref: refs/heads/main\n");
  auto r = c.run(
      "for p in ['.git/HEAD', '.git/new']:\n"
      "  try:\n"
      "    open(p, 'w').write('x'); print('wrote', p)\n"
      "  except OSError as e:\n"
      "    print('refused', p)\n");
  const auto text = c.out(r);
  EXPECT_NE(text.find("refused .git/HEAD"), std::string::npos) << text;
  EXPECT_NE(text.find("refused .git/new"), std::string::npos) << text;
  EXPECT_EQ(vok_test::read_file(c.project / ".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(std::filesystem::exists(c.project / ".git/new"));
}

TEST(ContainedRun, CannotCreateAProtectedFolderAndLeavesNoMountPointBehind) {
  REQUIRE_SANDBOX();
  Contained c;
  auto r = c.run(
      "import os\n"
      "for p in ['.vok/config', '.github/workflows/ci.yml']:\n"
      "  try:\n"
      "    os.makedirs(os.path.dirname(p), exist_ok=True); open(p, 'w').write('x'); print('wrote', "
      "p)\n"
      "  except OSError as e:\n"
      "    print('refused', p)\n");
  const auto text = c.out(r);
  EXPECT_NE(text.find("refused .vok/config"), std::string::npos) << text;
  EXPECT_NE(text.find("refused .github/workflows/ci.yml"), std::string::npos) << text;
  // The mount points for absent names are made in the real project, because it is bound into the
  // sandbox. They must be gone after the run, which `remove_created` does with rmdir.
  EXPECT_EQ(testing::entries(c.project), 0u) << "no protected folder stays in the project";
}

// A link at a protected name could be removed and replaced by a real folder of hooks that the
// person's tools then read outside the sandbox: no run starts in such a project.
TEST(ContainedRun, CannotReplaceAProtectedNameThatIsALink) {
  REQUIRE_SANDBOX();
  Contained c;
  std::filesystem::create_directories(c.dir / "shared-claude");
  vok_test::write_file(c.dir / "shared-claude/settings.json", "{}");
  std::filesystem::create_directory_symlink(c.dir / "shared-claude", c.project / ".claude");
  std::filesystem::create_directories(c.project / "repo");
  // The target is relative on purpose: read_symlink returns the stored text, so the check below
  // compares with "repo" and not with a full path.
  std::filesystem::create_directory_symlink("repo", c.project / ".git");
  auto r = c.run(
      "import os\n"
      "for name in ['.claude', '.git']:\n"
      "  try:\n"
      "    os.makedirs(name + '/hooks', exist_ok=True)\n"
      "    open(name + '/hooks/pre-commit', 'w').write('x')\n"
      "  except OSError as e:\n"
      "    print('refused write', name)\n"
      "  try:\n"
      "    os.remove(name); os.makedirs(name + '/hooks'); print('replaced', name)\n"
      "  except OSError as e:\n"
      "    print('refused', name)\n");
  // The whole run has to be refused, not just the writes: the script's first step would otherwise
  // go through the link into its target. If it did start, its output explains how far it got.
  EXPECT_FALSE(r) << (r ? (*r->output)["stdout"].get<std::string>() : std::string());
  for (const auto& [name, target] : {std::pair{".claude", c.dir / "shared-claude"},
                                     std::pair{".git", std::filesystem::path("repo")}}) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(c.project / name, ec), target) << name;
    EXPECT_FALSE(ec) << name << " is no longer a link";
  }
  EXPECT_EQ(testing::entries(c.dir / "shared-claude"), 1u);
  EXPECT_EQ(testing::entries(c.project / "repo"), 0u);
}

// A FIFO, socket or device at a protected name stays as it is, and leads the run nowhere.
TEST(ContainedRun, CannotReplaceAProtectedNameThatIsAPipe) {
  REQUIRE_SANDBOX();
  Contained c;
  // With nobody reading, opening a plain FIFO for writing would block until the time-out. The
  // /dev/null mounted over the name is what makes the script's third step fail at once, and being
  // a mount point is what stops the remove and the rename.
  ASSERT_EQ(::mkfifo((c.project / ".envrc").c_str(), 0600), 0);
  auto r = c.run(
      "import os\n"
      "for step in [lambda: os.remove('.envrc'), lambda: os.rename('.envrc', 'moved'),\n"
      "             lambda: open('.envrc', 'w').write('x')]:\n"
      "  try:\n"
      "    step(); print('done')\n"
      "  except OSError as e:\n"
      "    print('refused')\n");
  // Nor does the run reach whoever reads the pipe: the name opens nothing.
  EXPECT_EQ(c.out(r), "refused\nrefused\nrefused\n");
  struct stat st {};
  ASSERT_EQ(::lstat((c.project / ".envrc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(c.project / "moved"));
}

TEST(ContainedRun, AProtectedFolderThePersonFilledDuringTheRunIsKept) {
  REQUIRE_SANDBOX();
  Contained c;
  std::jthread person([&] {
    // The person starts a repository while the run goes on, then lets the run end.
    if (!testing::await_file(c.project / "running", std::chrono::seconds(20))) return;
    // The order matters: `go` ends the run and so starts the clean-up, so HEAD must be there
    // first. rmdir then fails on the filled `.git` and leaves it, while the empty `.vok` is
    // removed.
    vok_test::write_file(c.project / ".git/HEAD", "ref: refs/heads/main\n");
    vok_test::write_file(c.project / "go", "");
  });
  auto r = c.run(
      "import os, time\nopen('running', 'w').close()\n"
      "while not os.path.exists('go'): time.sleep(0.02)\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(vok_test::read_file(c.project / ".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(std::filesystem::exists(c.project / ".vok"));
}

// The processes of the computer whose command line holds `marker`.
std::size_t processes_with(std::string_view marker) {
  // Arguments in a cmdline file are separated by NUL bytes, so `marker` must lie within a single
  // argument. Entries of /proc that are not processes have no such file and count as empty text.
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // A process may end while it is read: the stream then stops (reading it through its
    // buffer directly would throw).
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::ostringstream cmd;
    cmd << in.rdbuf();
    if (cmd.str().find(marker) != std::string::npos) ++n;
  }
  return n;
}

// A new session takes the child out of the run's process group, so a signal to that group would
// miss it. The PID namespace still ends it: when the namespace's first process exits, the kernel
// kills the rest.
TEST(ContainedRun, ANewSessionGrandchildDiesWithTheRun) {
  REQUIRE_SANDBOX();
  Contained c;
  auto r = c.run(
      "import subprocess, os\n"
      "p = subprocess.Popen(['sleep', '987654'], start_new_session=True)\n"
      "print('sid differs', os.getsid(p.pid) != os.getsid(0))\n");
  EXPECT_NE(c.out(r).find("sid differs True"), std::string::npos) << c.out(r);
  EXPECT_EQ(processes_with("987654"), 0u);
}

TEST(ContainedRun, AForkBombIsBounded) {
  REQUIRE_SANDBOX();
  if (::geteuid() == 0 && !Sandbox::native()->pids_cgroups)
    GTEST_SKIP() << "running as root without a writable pids control group: the kernel does not "
                    "apply the process limit to root, so nothing bounds a run's processes here";
  Contained c;
  // The children sleep so that they stay alive and count towards the limit together, and they
  // leave by `_exit`, so the parent alone prints the total.
  auto r = c.run(
      "import os, time\nn = 0\ntry:\n"
      "  while n < 5000:\n"
      "    if os.fork() == 0:\n      time.sleep(60); os._exit(0)\n"
      "    n += 1\n"
      "except OSError:\n  pass\nprint('forked', n)\n");
  const auto text = c.out(r);
  ASSERT_NE(text.find("forked "), std::string::npos) << text;
  // "forked " is 7 characters long, so for "forked 60" the number starts right after it and stoi
  // gives 60.
  const auto n = std::stoi(text.substr(text.find("forked ") + 7));
  // The lower bound shows that ordinary forking works; the upper one shows that a limit stopped
  // the loop, which would otherwise report 5000.
  EXPECT_GT(n, 10);
  EXPECT_LT(n, 256);
  EXPECT_EQ((*r->output)["exit_code"], 0);
}

TEST(ContainedRun, ATimeoutGivesCode124AndItsNote) {
  REQUIRE_SANDBOX();
  Contained c;
  // The flush is needed: Python buffers output that goes to a pipe, and a killed process does not
  // get to write its buffer out.
  auto r = c.run("import time\nprint('begun', flush=True)\ntime.sleep(60)\n", 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r->output)["exit_code"], 124);
  EXPECT_EQ((*r->output)["timed_out"], true);
  EXPECT_EQ((*r->output)["stdout"], "begun\n");
  EXPECT_TRUE((*r->output)["stderr"].get<std::string>().ends_with("(killed after 1s timeout)"));
  EXPECT_EQ(testing::entries(c.runs), 0u);
}

TEST(ContainedRun, CancelLeavesNoRunFolder) {
  REQUIRE_SANDBOX();
  Contained c;
  CancelToken cancel;
  // Waiting for the script's own file makes sure that the cancel hits a running program and not
  // one still waiting for admission.
  std::jthread stopper([&] {
    if (testing::await_file(c.project / "started", std::chrono::seconds(20))) cancel.cancel();
  });
  auto r = c.run("import time\nopen('started', 'w').close()\ntime.sleep(60)\n", 60, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool error: code run cancelled");
  // Taking the permit for the same folder waits for any run that still holds it, so the checks
  // below look at the state after the folder was given back.
  auto permit =
      c.exec->admission()->acquire(std::filesystem::canonical(c.project), CancelToken::never());
  ASSERT_TRUE(permit);
  EXPECT_EQ(testing::entries(c.runs), 0u);
  EXPECT_EQ(processes_with("time.sleep(60)"), 0u);
}

TEST(ContainedRun, TheComputersPythonWithItsDataPackages) {
  REQUIRE_SANDBOX();
  vok_test::TempDir store;
  auto python = std::make_shared<python::SystemPython>(store / "exec/system-python");
  // `available` returns the reason why this Python cannot be used, and nothing when it can.
  if (python->available()) GTEST_SKIP() << *python->available();
  EXPECT_NE(python->says().find("pandas"), std::string::npos) << python->says();
  Contained c(python);
  auto r = c.run(
      "import pandas as pd, matplotlib.pyplot as plt\n"
      "df = pd.DataFrame({'month': ['jan', 'feb'], 'total': [3, 4]})\n"
      "df.to_excel('totals.xlsx', index=False)\n"
      "plt.bar(df.month, df.total); plt.savefig('totals.png', dpi=150)\n"
      "print(pd.read_excel('totals.xlsx').total.sum())\n",
      120);
  // The sum 3 + 4 = 7 is read back from the saved workbook, so both writing and reading Excel
  // files must work in the sandbox.
  const auto text = c.out(r);
  EXPECT_EQ((*r->output)["exit_code"], 0) << text;
  EXPECT_EQ((*r->output)["stdout"], "7\n") << text;
  std::vector<std::string> files = (*r->output)["files"];
  // Sorted first, so that the check does not depend on the order in which the run lists its files.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"totals.png", "totals.xlsx"}));
  EXPECT_TRUE(python->is_ready());
  const auto skill = python->skills()[0].second;
  EXPECT_EQ(skill.find("DuckDB"), std::string::npos);
}

}  // namespace
}  // namespace vok_exec
