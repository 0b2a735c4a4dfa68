// The contained programs' call filter, in the real sandbox: a Python program tries to start a
// process in each of the ways Python has, to make a hard link, and to change a file's mode and
// owner, and is refused each, while its threads and its own files still work; the same program
// in the sandbox without the filter does each.
#include "vok_cad/process/call_filter.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vok_cad/process/run_on.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace process = vok_cad::process;

// One line per attempt: its name and "ok" or the error's name.
constexpr const char* kTries = R"py(
import errno, os, subprocess, threading
def attempt(name, step):
    try:
        step()
        print(name, "ok")
    except OSError as e:
        print(name, errno.errorcode.get(e.errno, e.errno))
def forked():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
def spawned():
    os.waitpid(os.posix_spawn("/bin/true", ["true"], {}), 0)
def thread():
    t = threading.Thread(target=lambda: None)
    t.start()
    t.join()
open("mine", "w").write("x")
attempt("write", lambda: open("other", "w").write("y"))
attempt("thread", thread)
attempt("fork", forked)
attempt("subprocess", lambda: subprocess.run(["/bin/true"], check=True))
attempt("posix_spawn", spawned)
attempt("link", lambda: os.link("mine", "linked"))
attempt("chmod", lambda: os.chmod("mine", 0o600))
attempt("fchmod", lambda: os.fchmod(os.open("mine", os.O_RDONLY), 0o600))
attempt("chown", lambda: os.chown("mine", os.getuid(), os.getgid()))
attempt("fchown", lambda: os.fchown(os.open("mine", os.O_RDONLY), os.getuid(), os.getgid()))
)py";

std::string run_tries(bool filtered) {
  vok_test::TempDir dir;
  const auto bwrap = process::bubblewrap();
  if (!bwrap) return "no sandbox: " + bwrap.error().message();
  const std::vector<std::string> args = {"-I", "-c", kTries};
  const auto spec = process::confined(
      *bwrap, {.stage = dir.path(), .readable = {}, .call_filter = filtered}, "/usr/bin/python3",
      args, process::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}},
      std::chrono::seconds(60));
  auto filter = process::contained_call_filter();
  if (!filter) return "no filter: " + filter.error().message();
  auto run = process::run_on(dir.path(), spec, {}, vok_os::sync::CancelToken::never(),
                             filtered ? &*filter : nullptr);
  if (!run) return "failed: " + run.error().message();
  return run->stdout + (run->code == 0 ? "" : "exit " + std::to_string(run->code) + run->stderr);
}

TEST(CadCallFilter, AContainedProgramCannotStartProcessesLinkOrChangeModes) {
  EXPECT_EQ(run_tries(true),
            "write ok\nthread ok\nfork EPERM\nsubprocess EPERM\nposix_spawn EPERM\nlink EPERM\n"
            "chmod EPERM\nfchmod EPERM\nchown EPERM\nfchown EPERM\n");
  // The script itself can tell: unfiltered, each attempt succeeds.
  EXPECT_EQ(run_tries(false),
            "write ok\nthread ok\nfork ok\nsubprocess ok\nposix_spawn ok\nlink ok\nchmod ok\n"
            "fchmod ok\nchown ok\nfchown ok\n");
}

TEST(CadCallFilter, ItIsBuiltAgainEachTimeFromItsStart) {
  auto a = process::contained_call_filter();
  auto b = process::contained_call_filter();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fd(), b->fd());
  EXPECT_EQ(::lseek(a->fd(), 0, SEEK_CUR), 0);
  EXPECT_GT(::lseek(a->fd(), 0, SEEK_END), 0);
}

}  // namespace
