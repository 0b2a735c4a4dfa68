// The install driver's pure parts: the facts it reads, the remote layout, the checks of names
// and stores, the unit file, and how ssh's own failures are worded and classified.
#include <gtest/gtest.h>

#include "vok_reach/setup.hpp"
#include "vok_reach/ssh.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_reach {
namespace {

using setup::Tri;

// Checks pure results: captured output goes in as a string, and the facts, paths, texts or command
// words that come back are compared with literals. Contract stands in for the installed program
// and hands out copies of two public fields, so a test can change the name or environment between
// calls and the next call sees it. The Ssh tests build a session over a temporary folder, which
// also decides the length of its socket path, then compare the commands and failure texts it
// returns.
class Contract final : public setup::ServeContract {
 public:
  std::string name_ = "vok-desktop";
  std::vector<std::pair<std::string, std::string>> env_;
  std::string name() const override { return name_; }
  std::vector<std::string> serve_args(std::string_view s) const override {
    return {"--serve", "unix:" + std::string(s), "--tokens"};
  }
  std::vector<std::string> token_args(std::string_view n) const override {
    return {"token", "create", std::string(n)};
  }
  std::vector<std::string> revoke_args(std::string_view n) const override {
    return {"token", "revoke", std::string(n)};
  }
  std::vector<std::string> version_args() const override { return {"--version"}; }
  std::vector<std::pair<std::string, std::string>> env() const override { return env_; }
  std::optional<std::string> store() const override { return std::nullopt; }
  // Gives the first line that is not blank, without its outer spaces and trailing carriage return,
  // or nothing if every line is blank. For "\n vok-desktop 0.55.0 \r\n" the first pass finds an
  // empty line and moves on, and the second returns "vok-desktop 0.55.0".
  std::optional<std::string> version_of(std::string_view out) const override {
    while (!out.empty()) {
      auto lf = out.find('\n');
      auto l = out.substr(0, lf);
      while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
      while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
      if (!l.empty()) return std::string(l);
      // A blank last line without a newline must stop here: npos + 1 wraps to 0, so remove_prefix
      // would drop nothing and the loop would never end.
      if (lf == std::string_view::npos) break;
      out.remove_prefix(lf + 1);
    }
    return std::nullopt;
  }
  std::optional<std::string> token_of(std::string_view out) const override {
    return version_of(out);
  }
};

TEST(Facts, ReadFromTheScriptsLines) {
  Contract c;
  // The values are written less tidily than they must come back: the disk figure has a plus sign,
  // the digest is in capitals with a file path behind it, and the version comes after a blank line
  // with spaces and a carriage return around it.
  const std::string out =
      "user=me\nuname=Linux x86_64\nlibc=glibc 2.36\ndisk=+1234\nsystemd=yes\nLinger=no\n"
      "sshd=allowstreamlocalforwarding all\nsshd=disableforwarding no\ninstalled=yes\n"
      "sha256=" +
      std::string(64, 'A') + "  /h/p\nversion-follows\n\n vok-desktop 0.55.0 \r\n";
  const auto f = setup::read_facts(c, "/h", out);
  EXPECT_EQ(f.user, "me");
  EXPECT_EQ(f.os, "linux");
  EXPECT_EQ(f.arch, "x86_64");
  EXPECT_EQ(f.libc, "glibc 2.36");
  EXPECT_EQ(f.disk, 1234u);
  EXPECT_TRUE(f.systemd);
  EXPECT_EQ(f.linger, Tri::no);
  // Forwarding is yes here because the two sshd lines agree: "all" allows it and
  // "disableforwarding no" does not take it back.
  EXPECT_EQ(f.forwarding, Tri::yes);
  EXPECT_EQ(f.sha256, std::string(64, 'a'));
  EXPECT_EQ(f.version, "vok-desktop 0.55.0");
  EXPECT_TRUE(f.supported);
}

TEST(Facts, EdgesOfEachFact) {
  Contract c;
  struct Case {
    std::string out;
    std::function<void(const setup::Facts&)> check;
  };
  // Rows that differ in one word show where a fact turns. Darwin is supported on arm64 but not on
  // x86_64, though both its names are still read. "DisableForwarding yes" wins over an allowing
  // line and is matched whatever its capitals, and "remote" alone does not allow local sockets.
  // The Debian line gives 2.36, the version after the bracket, not the package's 2.36-9 inside it.
  // Malformed digests and disk sizes leave their fact empty.
  const std::vector<Case> cases = {
      {"uname=Darwin x86_64\n",
       [](auto& f) {
         EXPECT_EQ(f.os, "macos");
         EXPECT_EQ(f.arch, "x86_64");
         EXPECT_FALSE(f.supported);
       }},
      {"uname=Darwin arm64\n", [](auto& f) { EXPECT_TRUE(f.supported); }},
      {"uname=Linux riscv64\n", [](auto& f) { EXPECT_FALSE(f.supported); }},
      {"sshd=allowstreamlocalforwarding remote\n",
       [](auto& f) { EXPECT_EQ(f.forwarding, Tri::no); }},
      {"sshd=DisableForwarding yes\nsshd=allowstreamlocalforwarding yes\n",
       [](auto& f) { EXPECT_EQ(f.forwarding, Tri::no); }},
      {"user=x\n", [](auto& f) { EXPECT_EQ(f.forwarding, Tri::undetermined); }},
      {"installed=yes\nversion-follows\n", [](auto& f) { EXPECT_FALSE(f.version); }},
      {"libc=musl libc (x86_64)\n", [](auto& f) { EXPECT_EQ(f.libc, "musl"); }},
      {"libc=ldd (Debian GLIBC 2.36-9) 2.36\n", [](auto& f) { EXPECT_EQ(f.libc, "glibc 2.36"); }},
      {"sha256=abc\n", [](auto& f) { EXPECT_FALSE(f.sha256); }},
      {"disk=lots\n", [](auto& f) { EXPECT_FALSE(f.disk); }},
  };
  for (const auto& k : cases) k.check(setup::read_facts(c, "/h", k.out));
}

TEST(Paths, TheLayoutUnderTheHomeFolder) {
  // Both trailing slashes must go, or the paths below would hold a doubled slash. The socket gets
  // a folder of its own, apart from the pid file.
  const auto p = setup::Paths::make("/home/u//", "vok-desktop");
  EXPECT_EQ(p.program_path, "/home/u/.local/share/vok-desktop/vok-desktop");
  EXPECT_EQ(p.socket, "/home/u/.local/state/vok-desktop/sock/serve.sock");
  EXPECT_EQ(p.pid_file, "/home/u/.local/state/vok-desktop/serve.pid");
  EXPECT_EQ(p.unit_file, "/home/u/.config/systemd/user/vok-desktop.service");
  EXPECT_EQ(p.unit_name, "vok-desktop.service");
}

TEST(Names, ProgramNamesEnvironmentAndStores) {
  Contract c;
  EXPECT_TRUE(setup::checked_name(c, Step::install));
  // The name becomes a folder, a file and a unit name, so a slash, a space or a leading dash is
  // refused, as are an empty name and one of 41 characters. The step passed in must come back in
  // the error.
  for (const std::string& bad :
       std::vector<std::string>{"", "-x", "a b", "a/b", std::string(41, 'a')}) {
    c.name_ = bad;
    auto r = setup::checked_name(c, Step::start);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "`" + bad + "` cannot be a program's name there");
    EXPECT_EQ(r.error().step, Step::start);
  }
  c.name_ = "ok";
  // checked_name looks at the environment as well. The message names the second entry, which shows
  // that GOOD_1 passed and that a leading digit is what fails.
  c.env_ = {{"GOOD_1", "v"}, {"1BAD", "v"}};
  EXPECT_EQ(setup::checked_name(c, Step::pair).error().message,
            "`1BAD` cannot be set in the program's environment");
  // A newline inside a value is refused; the unit file gives a variable a single line.
  c.env_ = {{"K", "a\nb"}};
  EXPECT_FALSE(setup::checked_name(c, Step::pair));
  c.env_ = {{"K", "v"}};
  const std::vector<std::string> args{"--version"};
  // The variables go in front of the program as words for env, so K=v is set for that run without
  // a shell assignment.
  EXPECT_EQ(setup::program(c, setup::Paths::make("/h", "ok"), args),
            (std::vector<std::string>{"env", "K=v", "/h/.local/share/ok/ok", "--version"}));

  EXPECT_EQ(setup::checked_store(".vok-desktop-computer/", Step::remove).value(),
            ".vok-desktop-computer");
  // A store is a path to be deleted, so it must stay below its base: absolute paths, empty parts,
  // "." and ".." are refused, and so is a lone slash, although one trailing slash on a proper name
  // is simply dropped.
  for (const std::string& bad :
       std::vector<std::string>{"/abs", "", "a//b", "a/../b", "./a", "/"}) {
    auto r = setup::checked_store(bad, Step::remove);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "`" + bad + "` cannot be deleted as the program's store");
  }
}

TEST(Unit, TheUnitFileQuotesItsWords) {
  Contract c;
  c.env_ = {{"A", "x$y"}};
  const auto p = setup::Paths::make("/home/a \"b\"%", "vok-desktop");
  // systemd expands % and $ in a command line, so each is doubled to stand for itself, while a
  // backslash or double quote gets a backslash before it. The folder above, with its space, quotes
  // and percent sign, sends the same rules through ExecStart.
  EXPECT_EQ(setup::unit_quote("a%b$c\\d\"e"), "\"a%%b$$c\\\\d\\\"e\"");
  EXPECT_EQ(
      setup::unit_text(c, p),
      "# Written by the app that set this computer up. Removing the app's computer removes it.\n"
      "[Unit]\nDescription=vok-desktop on a Unix socket\n\n[Service]\n"
      "ExecStart=\"/home/a \\\"b\\\"%%/.local/share/vok-desktop/vok-desktop\" \"--serve\" "
      "\"unix:/home/a \\\"b\\\"%%/.local/state/vok-desktop/sock/serve.sock\" \"--tokens\"\n"
      "Environment=\"A=x$$y\"\nRestart=on-failure\nRestartSec=2\n\n[Install]\n"
      "WantedBy=default.target\n");
}

TEST(Ssh, SessionsShareOneSocketAndWordTheirFailures) {
  vok_test::TempDir dir;
  const ssh::Ssh ssh("/usr/bin/ssh", std::nullopt, dir / "no-key");
  auto session = ssh::Session::make(ssh, *target::Target::parse("me@box"), dir.path());
  ASSERT_TRUE(session) << session.error().message();
  const std::vector<std::string> texts{"me@box", ""};
  // The socket's name has 16 characters however long the target is, which the length sum in the
  // next test relies on.
  EXPECT_EQ(session->control(), dir / "c" / ssh::short_hash(texts));
  EXPECT_EQ(ssh::short_hash(texts).size(), 16u);

  struct Case {
    std::string err;
    FailureKind kind;
    std::string message;
    bool terminal;
  };
  // The message carries the last meaningful line, so "x" is left out, and a lone known-hosts
  // warning adds nothing after the host. A new host key comes with a terminal command, a changed
  // one does not.
  const std::vector<Case> cases = {
      {"x\nme@box: Permission denied (publickey).\n", FailureKind::refused,
       "Could not reach box: me@box: Permission denied (publickey).", true},
      {"Warning: Permanently added 'box' (ED25519) to the list of known hosts.\n\n",
       FailureKind::unreachable, "Could not reach box", false},
      {"Host key verification failed.\n", FailureKind::new_host,
       "Could not reach box: Host key verification failed.", true},
      {"@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\n", FailureKind::host_changed,
       "Could not reach box: @@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@", false},
  };
  for (const auto& c : cases) {
    const auto f = session->ssh_failure(Step::connect, c.err);
    EXPECT_EQ(f.kind, c.kind) << c.err;
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.terminal.has_value(), c.terminal);
  }
  // No key file: the key script needs one made first, so it is the host-key command.
  EXPECT_EQ(session->terminal_authorize().front(), "/bin/sh");
  // The remote command is just "true": logging in is the point, since ControlPersist keeps the
  // connection open for 60 seconds for later runs on the same socket.
  EXPECT_EQ(session->terminal_connect(),
            (std::vector<std::string>{"/usr/bin/ssh", "-o", "ControlMaster=auto", "-o",
                                      "ControlPath=" + session->control().string(), "-o",
                                      "ControlPersist=60", "--", "me@box", "true"}));
  const std::vector<std::string> words{"sudo", "loginctl", "enable-linger", "me"};
  // ssh joins its arguments with spaces and the remote shell splits them again, so the words
  // travel as one argument, each quoted. The -t gives sudo a terminal to ask for a password on.
  EXPECT_EQ(session->terminal_run(words),
            (std::vector<std::string>{"/usr/bin/ssh", "-t", "--", "me@box",
                                      "'sudo' 'loginctl' 'enable-linger' 'me'"}));
}

TEST(Ssh, AControlPathPastItsLimitIsRefused) {
  vok_test::TempDir dir;
  const ssh::Ssh ssh("/usr/bin/ssh", std::nullopt, std::nullopt);
  // "<folder>/c/<16 digits>": make the folder so the path is exactly 86, then 87 bytes.
  const std::size_t fixed = dir.path().string().size() + 1 + 3 + 16;
  // With a temporary folder of 20 bytes, fixed is 40, so the names get 46 and 47 letters and the
  // paths come to 86 and 87 bytes. The subtraction is unsigned, so the temporary folder's path may
  // have 66 bytes at most.
  const std::string exact(86 - fixed, 'x'), over(87 - fixed, 'x');
  auto exactly = ssh::Session::make(ssh, *target::Target::parse("box"), dir / exact);
  EXPECT_TRUE(exactly) << exactly.error().message();
  auto too_long = ssh::Session::make(ssh, *target::Target::parse("box"), dir / over);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().starts_with(
      "The folder for connections is too long for a socket (87 bytes, at most 86): "));
}

}  // namespace
}  // namespace vok_reach
