// A session's remote commands through a stand-in for the ssh client: a script that writes
// down its arguments and runs the last one (the remote command) here with sh, so the command
// line, the statuses, the input, the home folder and the end of a run are seen without an
// sshd.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "vok_reach/setup.hpp"
#include "vok_reach/ssh.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_reach {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vok_os::sync::CancelToken;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class SessionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each call appends its arguments, one a line, after a "call" line; then the remote
    // command runs here, with the home folder of the computer "there".
    const std::string script =
        "#!/bin/sh\n{ echo call; printf '%s\\n' \"$@\"; } >> '" + (dir_ / "calls").string() +
        "'\nfor last; do :; done\nHOME='/there/my home' exec sh -c \"$last\"\n";
    program_ = dir_.write("ssh", script);
    fs::permissions(program_, fs::perms::owner_all);
  }

  ssh::Session session() {
    auto made = ssh::Session::make(ssh::Ssh(program_, std::nullopt, dir_ / "key"),
                                   *target::Target::parse("me@box"), dir_ / "state");
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
  }

  // The arguments of each call so far.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& l : lines(slurp(dir_ / "calls"))) {
      if (l == "call") {
        out.emplace_back();
      } else if (!out.empty()) {
        out.back().push_back(l);
      }
    }
    return out;
  }

  vok_test::TempDir dir_;
  fs::path program_;
  CancelToken cancel_;
};

TEST_F(SessionRun, TheCommandLineTakesTheKeyOnceItExists) {
  auto s = session();
  ASSERT_TRUE(s.run(ssh::NoInput{}, 30s, "true", Step::look, cancel_));
  dir_.write("key", "a key");
  ASSERT_TRUE(s.run(ssh::NoInput{}, 30s, "true", Step::look, cancel_));
  const std::vector<std::string> rest{"-T",
                                      "-o",
                                      "BatchMode=yes",
                                      "-o",
                                      "ConnectTimeout=15",
                                      "-o",
                                      "RemoteCommand=none",
                                      "-o",
                                      "ClearAllForwardings=yes",
                                      "-o",
                                      "ServerAliveInterval=15",
                                      "-o",
                                      "ControlMaster=auto",
                                      "-o",
                                      "ControlPath=" + s.control().string(),
                                      "-o",
                                      "ControlPersist=60",
                                      "--",
                                      "me@box",
                                      "true"};
  std::vector<std::string> keyed{"-i", (dir_ / "key").string()};
  keyed.insert(keyed.end(), rest.begin(), rest.end());
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{rest, keyed}));
}

TEST_F(SessionRun, ARemoteStatusIsTheCallersAnd255IsSshsOwn) {
  auto s = session();
  auto one = s.run(ssh::NoInput{}, 30s, "echo out; echo err >&2; exit 1", Step::look, cancel_);
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->code, 1);
  EXPECT_EQ(one->out, "out\n");
  EXPECT_EQ(one->err, "err\n");
  auto refused =
      s.run(ssh::NoInput{}, 30s, "echo 'me@box: PERMISSION DENIED (publickey).' >&2; exit 255",
            Step::install, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::refused);
  EXPECT_EQ(refused.error().step, Step::install);
  EXPECT_EQ(refused.error().message, "Could not reach box: me@box: PERMISSION DENIED (publickey).");
  EXPECT_TRUE(refused.error().terminal);
}

TEST_F(SessionRun, AMissingInputFileIsAnEmptyInput) {
  auto s = session();
  auto fed = s.run(fs::path(dir_ / "missing"), 30s, "cat; echo end", Step::install, cancel_);
  ASSERT_TRUE(fed) << fed.error().display();
  EXPECT_EQ(fed->out, "end\n");
  EXPECT_EQ(fed->code, 0);
}

// A remote command that closes its input unread: the write fails, the run goes on, and this
// process does not die of the broken pipe.
TEST_F(SessionRun, AnInputNobodyReadsEndsTheWriteNotTheProcess) {
  auto s = session();
  auto ran = s.run(std::string(4 * 1024 * 1024, 'x'), 30s, "exec 0<&-; sleep 1; echo done",
                   Step::install, cancel_);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->out, "done\n");
}

// The program exits while a process it left behind holds its input without reading: the run
// ends with the program, the writer stopped, not when that process lets the input go.
TEST_F(SessionRun, TheWriterStopsWhenTheProgramHasExited) {
  auto s = session();
  const fs::path pid = dir_ / "holder.pid";
  const std::string command =
      "exec 3<&0; sleep 20 <&3 >/dev/null 2>&1 & echo $! > '" + pid.string() + "'; exit 0";
  auto ran = s.run(std::string(4 * 1024 * 1024, 'x'), 60s, command, Step::install, cancel_);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->code, 0);
  const pid_t holder = std::stoi(slurp(pid));
  EXPECT_EQ(::kill(holder, 0), 0) << "the run waited for the process holding its input";
  ::kill(holder, SIGKILL);
}

TEST_F(SessionRun, TheHomeFolderIsAskedOnceAndMustBeAbsolute) {
  auto s = session();
  auto home = s.home(Step::look, cancel_);
  ASSERT_TRUE(home) << home.error().display();
  EXPECT_EQ(*home, "/there/my home");
  EXPECT_EQ(*s.home(Step::look, cancel_), *home);
  EXPECT_EQ(calls().size(), 1u);

  // A stand-in whose remote side names a relative folder.
  dir_.write("ssh", "#!/bin/sh\necho relative/home\n");
  fs::permissions(program_, fs::perms::owner_all);
  auto other = session();
  auto none = other.home(Step::look, cancel_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, FailureKind::other);
  EXPECT_EQ(none.error().message, "box did not say where its home folder is");
}

// The one program a look asks about: its name and its version command.
class Program final : public setup::ServeContract {
 public:
  std::string name() const override { return "vok-desktop"; }
  std::vector<std::string> serve_args(std::string_view) const override { return {}; }
  std::vector<std::string> token_args(std::string_view) const override { return {}; }
  std::vector<std::string> revoke_args(std::string_view) const override { return {}; }
  std::vector<std::string> version_args() const override { return {"--version"}; }
  std::vector<std::pair<std::string, std::string>> env() const override { return {}; }
  std::optional<std::string> store() const override { return std::nullopt; }
  std::optional<std::string> version_of(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> token_of(std::string_view) const override { return std::nullopt; }
};

// The C library as the facts script finds it on the other computer, with stand-ins for
// `getconf` and `ldd` first on its PATH: glibc's version from getconf, and without one, the
// first line of `ldd --version`, which musl's ldd writes to its error output (exiting 1).
TEST_F(SessionRun, TheLookFindsTheCLibraryOfEitherKind) {
  struct Case {
    std::string getconf;  // the stand-ins' script bodies
    std::string ldd;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"echo 'glibc 2.36'", "echo 'ldd (GNU libc) 2.31'", "glibc 2.36"},
      {"exit 1", "echo 'ldd (GNU libc) 2.31'; echo 'Copyright'", "glibc 2.31"},
      {"exit 1", "echo 'musl libc (x86_64)' >&2; echo 'Version 1.2.4' >&2; exit 1", "musl"},
      {"exit 1", "exit 1", std::nullopt},
  };
  for (const auto& c : cases) {
    dir_.write("bin/getconf", "#!/bin/sh\n" + c.getconf + "\n", 0755);
    dir_.write("bin/ldd", "#!/bin/sh\n" + c.ldd + "\n", 0755);
    vok_test::EnvGuard env{"PATH"};
    env.set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    auto facts = session().look(Program(), cancel_);
    ASSERT_TRUE(facts) << facts.error().display();
    EXPECT_EQ(facts->libc, c.want) << c.ldd;
  }
}

}  // namespace
}  // namespace vok_reach
