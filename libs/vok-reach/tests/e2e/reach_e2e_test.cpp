// Reaching another computer through a real sshd on loopback (vok_test::Sshd): the connection
// check and the facts, hostile words reaching remote scripts unchanged, the install driver
// with a stand-in server build (its copy and its companions' checked there before they replace
// the files there, the service started with nohup and a pid file, paired), and the tunnel to
// its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "vok_core/hash.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_reach/setup.hpp"
#include "vok_reach/ssh.hpp"
#include "vok_reach/tunnel.hpp"
#include "vok_test/sshd.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_reach {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vok_os::sync::CancelToken;

// A stand-in of the server build: "--version", "token create/revoke NAME", and "--serve
// unix:PATH --tokens", which answers every request at PATH (mode 0600) with 200. The server's
// command line keeps the build's path, by which the start script knows it is running.
constexpr std::string_view kBuild = R"SH(#!/bin/sh
case "$1" in
  --version) echo "stand-in 1.0" ;;
  token) case "$2" in create) echo "tok-$3"; echo; echo "The token" ;; revoke) echo "revoked" ;; esac ;;
  --serve) exec python3 -c '
import os, socketserver, sys, http.server
p = sys.argv[1]
if os.path.exists(p): os.unlink(p)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self): self.reply()
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0)); self.reply()
    def reply(self):
        b = b"{\"ok\":true,\"result\":\"served\"}"
        self.send_response(200); self.send_header("Content-Length", str(len(b))); self.end_headers(); self.wfile.write(b)
    def address_string(self): return "unix"
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, socketserver.UnixStreamServer): pass
s = S(p, H)
os.chmod(p, 0o600)
s.serve_forever()
' "${2#unix:}" "$0" ;;
esac
)SH";

class Contract final : public setup::ServeContract {
 public:
  std::string name() const override { return "vok-stand-in"; }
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
  std::vector<std::pair<std::string, std::string>> env() const override { return {}; }
  std::optional<std::string> store() const override { return std::nullopt; }
  std::optional<std::string> version_of(std::string_view out) const override {
    const auto lf = out.find('\n');
    auto l = std::string(out.substr(0, lf));
    if (l.empty()) return std::nullopt;
    return l;
  }
  std::optional<std::string> token_of(std::string_view out) const override {
    return version_of(out);
  }
};

// What /proc tells of the processes here, to see the tunnel's ssh from outside.
namespace processes {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<pid_t> all() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The process's arguments, one each.
std::vector<std::string> arguments(pid_t pid) {
  std::vector<std::string> out;
  std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "cmdline"));
  for (std::string word; std::getline(in, word, '\0');) out.push_back(word);
  return out;
}

// Whether `pid` runs (a process that ended and waits to be reaped does not).
bool running(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace processes

class Reach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new vok_test::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void TearDown() override {
    session().close_master(cancel_);  // no master connection outlives the test
    // The stand-in service started by a test is this test's to end.
    const fs::path pid = sshd_->remote_home() / ".local/state/vok-stand-in/serve.pid";
    std::ifstream in(pid);
    int p = 0;
    if (in >> p && p > 0) ::kill(p, SIGKILL);
    std::error_code ec;
    fs::remove_all(sshd_->remote_home() / ".local", ec);
    fs::remove_all(sshd_->remote_home() / ".fakebin", ec);
  }
  ssh::Session session() {
    auto s =
        ssh::Session::make(ssh(), *target::Target::parse(vok_test::Sshd::kHost), local_.path());
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  ssh::Ssh ssh() const {
    return ssh::Ssh("/usr/bin/ssh", sshd_->client_config(), sshd_->client_key());
  }
  setup::Build build() {
    const fs::path path = local_.write("build", std::string(kBuild), 0755);
    return setup::Build{.path = path, .sha256 = *setup::sha256_of(path), .version = "stand-in 1.0"};
  }
  // The build with a companion "vok-stand-in-reader" of the text `reader`.
  setup::Build build_with_reader(const std::string& reader) {
    setup::Build b = build();
    const fs::path path = local_.write("reader", reader, 0755);
    b.companions.push_back(
        {.name = "vok-stand-in-reader", .path = path, .sha256 = *setup::sha256_of(path)});
    return b;
  }
  // The other computer's digest tool sees other bytes than were sent for every file whose
  // name holds `name`: as if its copy was cut short or changed on the way.
  void digests_differ_for(const std::string& name) {
    fs::create_directories(sshd_->remote_home() / ".fakebin");
    const fs::path tool = sshd_->remote_home() / ".fakebin" / "sha256sum";
    std::ofstream(tool) << "#!/bin/sh\ncase \"$1\" in\n  *" << name << "*) echo "
                        << std::string(64, '0')
                        << " \"$1\" ;;\n  *) exec /usr/bin/sha256sum \"$@\" ;;\nesac\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  // The names in the program's folder there.
  std::vector<std::string> installed() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(sshd_->remote_home() / ".local/share/vok-stand-in"))
      out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  static vok_test::Sshd* sshd_;
  vok_test::TempDir local_;
  CancelToken cancel_;
};
vok_test::Sshd* Reach::sshd_ = nullptr;

TEST_F(Reach, ConnectsAndReadsTheFacts) {
  auto s = session();
  auto known = s.connect(cancel_);
  ASSERT_TRUE(known) << known.error().display();
  EXPECT_EQ(known->hostname, "127.0.0.1");
  EXPECT_EQ(known->port, sshd_->port());
  Contract c;
  auto facts = s.look(c, cancel_);
  ASSERT_TRUE(facts) << facts.error().display();
  EXPECT_EQ(facts->home, sshd_->remote_home().string());
  EXPECT_EQ(facts->user, "root");
  EXPECT_EQ(facts->os, "linux");
  EXPECT_TRUE(facts->supported);
  EXPECT_FALSE(facts->installed);
  EXPECT_FALSE(facts->systemd);
  s.close_master(cancel_);
}

TEST_F(Reach, HostileWordsReachTheScriptUnchangedAndRunNothing) {
  auto s = session();
  const fs::path marker = sshd_->remote_home() / "ran";
  const std::vector<std::string> args{"a b'c\"$HOME`touch " + marker.string() + "`;$(id)\n\\"};
  auto ran = s.script(ssh::NoInput{}, 30s, R"(printf '%s' "$1")", args, Step::look, cancel_);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->out, args[0]);
  EXPECT_FALSE(fs::exists(marker));
  auto fed = s.run_words(std::string("in\x01put"), 30s, std::vector<std::string>{"cat"}, Step::look,
                         cancel_);
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->out, "in\x01put");
}

TEST_F(Reach, ARemoteCommandPastItsLimitIsKilled) {
  auto s = session();
  auto ran = s.run_words(ssh::NoInput{}, 1s, std::vector<std::string>{"sleep", "30"}, Step::start,
                         cancel_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, FailureKind::unreachable);
  EXPECT_EQ(ran.error().message, "box did not answer within 1 s");
}

TEST_F(Reach, SetupInstallsStartsPairsAndThenFindsItAllThere) {
  auto s = session();
  Contract c;
  std::vector<Step> steps;
  auto first = setup::setup(
      s, c, build(), std::string("vok-test"), [&](Step step) { steps.push_back(step); }, cancel_);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(steps,
            (std::vector<Step>{Step::connect, Step::look, Step::install, Step::start, Step::pair}));
  EXPECT_TRUE(first->installed);
  EXPECT_TRUE(first->restarted);
  EXPECT_EQ(first->token, "tok-vok-test");
  const auto paths = setup::Paths::make(sshd_->remote_home().string(), "vok-stand-in");
  EXPECT_EQ(first->socket, paths.socket);
  EXPECT_TRUE(fs::exists(paths.pid_file));
  EXPECT_EQ(fs::status(paths.dir).permissions() & fs::perms::all, fs::perms::owner_all);

  auto again = setup::setup(
      s, c, build(), std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->installed);
  EXPECT_FALSE(again->restarted);  // it answered "running"
  EXPECT_FALSE(again->token);

  // The tunnel reaches the service through a local socket.
  auto tunnel =
      tunnel::Tunnel::open(ssh(), *target::Target::parse("box"), local_ / "t", paths.socket);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  const auto state = (*tunnel)->settled(20s, cancel_);
  ASSERT_TRUE(std::holds_alternative<tunnel::Up>(state)) << std::get<tunnel::Down>(state).reason;
  EXPECT_TRUE(fs::exists((*tunnel)->path()));
  const fs::path local_socket = (*tunnel)->path();
  tunnel->reset();
  EXPECT_FALSE(fs::exists(local_socket));
  s.close_master(cancel_);
}

// The tunnel's ssh only forwards: its words are the base command, "-N", "-T", the options,
// the forward and the target, with no command to run there; it ends with the tunnel.
TEST_F(Reach, TheTunnelsSshOnlyForwardsAndEndsWithTheTunnel) {
  auto s = session();
  Contract c;
  auto set = setup::setup(
      s, c, build(), std::string("vok-test"), [](Step) {}, cancel_);
  ASSERT_TRUE(set) << set.error().display();
  s.close_master(cancel_);  // the tunnel's own connection is then the only one
  auto tunnel =
      tunnel::Tunnel::open(ssh(), *target::Target::parse("box"), local_ / "t", set->socket);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  const auto state = (*tunnel)->settled(20s, cancel_);
  ASSERT_TRUE(std::holds_alternative<tunnel::Up>(state)) << std::get<tunnel::Down>(state).reason;

  // The tunnel's ssh here, by its forward's argument.
  const std::string forward = (*tunnel)->path().string() + ":" + set->socket;
  pid_t client = -1;
  for (pid_t pid : processes::all())
    if (std::ranges::count(processes::arguments(pid), forward) > 0) client = pid;
  ASSERT_GT(client, 0) << "no ssh forwarding " << forward;
  const std::vector<std::string> words = {"/usr/bin/ssh",
                                          "-F",
                                          sshd_->client_config().string(),
                                          "-i",
                                          sshd_->client_key().string(),
                                          "-N",
                                          "-T",
                                          "-o",
                                          "BatchMode=yes",
                                          "-o",
                                          "ConnectTimeout=15",
                                          "-o",
                                          "ControlMaster=no",
                                          "-o",
                                          "ControlPath=none",
                                          "-o",
                                          "ExitOnForwardFailure=yes",
                                          "-o",
                                          "StreamLocalBindUnlink=yes",
                                          "-o",
                                          "ServerAliveInterval=15",
                                          "-o",
                                          "ServerAliveCountMax=3",
                                          "-o",
                                          "RemoteCommand=none",
                                          "-L",
                                          forward,
                                          "--",
                                          "box"};
  EXPECT_EQ(processes::arguments(client), words);

  tunnel->reset();
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !processes::running(client);
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended) << "the tunnel's ssh outlives the tunnel";
}

TEST_F(Reach, ACopyThatArrivesChangedNeverReplacesTheProgram) {
  auto s = session();
  Contract c;
  auto first = setup::setup(
      s, c, build(), std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(first) << first.error().display();
  const auto paths = setup::Paths::make(sshd_->remote_home().string(), "vok-stand-in");
  const std::string before = vok_test::read_file(paths.program_path);
  // The other computer's digest tool sees other bytes than were sent: as if the copy was cut
  // short or changed on the way.
  vok_test::TempDir unused;
  fs::create_directories(sshd_->remote_home() / ".fakebin");
  std::ofstream(sshd_->remote_home() / ".fakebin" / "sha256sum")
      << "#!/bin/sh\necho 0000000000000000000000000000000000000000000000000000000000000000 "
         "\"$1\"\n";
  fs::permissions(sshd_->remote_home() / ".fakebin" / "sha256sum", fs::perms::owner_all);
  auto changed = build();
  std::ofstream(changed.path, std::ios::app) << "# a newer build\n";
  changed.sha256 = *setup::sha256_of(changed.path);
  auto copy = setup::setup(
      s, c, changed, std::nullopt, [](Step) {}, cancel_);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind, FailureKind::build_mismatch);
  EXPECT_EQ(copy.error().message, "The copy that reached box did not match; nothing was installed");
  EXPECT_EQ(vok_test::read_file(paths.program_path), before);
  EXPECT_FALSE(fs::exists(paths.dir + "/.vok-stand-in.new"));
}

// Every look reads the program there with the digest tool: a program changed there after its
// install (the same size, other bytes) gives its own digest and is replaced by the next setup.
// The install leaves nothing beside the program but the program.
TEST_F(Reach, EveryLookHashesTheProgramThere) {
  auto s = session();
  Contract c;
  const auto b = build();
  auto first = setup::setup(
      s, c, b, std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->installed);
  EXPECT_EQ(installed(), (std::vector<std::string>{"vok-stand-in"}));
  // The digest tool there notes every program it reads.
  const fs::path read_log = sshd_->remote_home() / ".fakebin" / "hashed.log";
  fs::create_directories(sshd_->remote_home() / ".fakebin");
  std::ofstream(sshd_->remote_home() / ".fakebin" / "sha256sum")
      << "#!/bin/sh\necho \"$1\" >> \"$HOME/.fakebin/hashed.log\"\nexec /usr/bin/sha256sum "
         "\"$@\"\n";
  fs::permissions(sshd_->remote_home() / ".fakebin" / "sha256sum", fs::perms::owner_all);
  const auto paths = setup::Paths::make(sshd_->remote_home().string(), "vok-stand-in");
  auto looked = s.look(c, cancel_);
  ASSERT_TRUE(looked) << looked.error().display();
  EXPECT_EQ(looked->sha256, b.sha256);
  EXPECT_EQ(vok_test::read_file(read_log), paths.program_path + "\n");

  std::string changed = vok_test::read_file(paths.program_path);
  const auto version = changed.find("stand-in 1.0");
  ASSERT_NE(version, std::string::npos);
  changed.replace(version, 12, "stand-in 1.1");
  std::ofstream(paths.program_path, std::ios::binary | std::ios::trunc) << changed;
  looked = s.look(c, cancel_);
  ASSERT_TRUE(looked) << looked.error().display();
  EXPECT_EQ(looked->sha256, vok_core::hash::sha256_hex(changed));
  EXPECT_EQ(vok_test::read_file(read_log), paths.program_path + "\n" + paths.program_path + "\n");
  auto again = setup::setup(
      s, c, b, std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->installed);
  EXPECT_EQ(vok_test::read_file(paths.program_path), kBuild);
}

// A digest kept in a file beside the program never stands for the program's: not even one
// written with what identifies the program's file there (device, inode, size and times, as
// `stat` tells them) beside a digest of other bytes.
TEST_F(Reach, AFileBesideTheProgramDoesNotStandForItsDigest) {
  auto s = session();
  Contract c;
  const auto b = build();
  auto first = setup::setup(
      s, c, b, std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->installed);
  const auto paths = setup::Paths::make(sshd_->remote_home().string(), "vok-stand-in");
  const std::string stat_command = "stat -L -c '%d %i %s %Y %Z %z' '" + paths.program_path + "'";
  std::string identity;
  if (FILE* out = ::popen(stat_command.c_str(), "r")) {
    char line[512];
    if (std::fgets(line, sizeof line, out)) identity = line;
    ::pclose(out);
  }
  ASSERT_FALSE(identity.empty());
  std::ofstream(paths.program_path + ".sha256", std::ios::trunc)
      << identity << std::string(64, 'a') << "\n";
  auto looked = s.look(c, cancel_);
  ASSERT_TRUE(looked) << looked.error().display();
  EXPECT_EQ(looked->sha256, b.sha256);
}

// Where a user manager answers the service is a systemd user unit: a stand-in `systemctl` in
// the other computer's PATH records what it is asked and runs the unit's program itself.
constexpr std::string_view kSystemctl = R"SH(#!/bin/sh
# A stand-in of the user manager: every call is recorded; start and restart run the stand-in
# build's server in the background, is-active asks whether it still runs.
echo "$*" >> "$HOME/systemctl.log"
[ "$1" = "--user" ] && shift
st="$HOME/.local/state/vok-stand-in"
case "$1" in
  show-environment|daemon-reload|enable) exit 0 ;;
  is-active) [ -r "$st/unit.pid" ] && kill -0 "$(cat "$st/unit.pid")" 2>/dev/null ;;
  start|restart)
    [ -r "$st/unit.pid" ] && kill "$(cat "$st/unit.pid")" 2>/dev/null
    b="$HOME/.local/share/vok-stand-in/vok-stand-in"
    setsid nohup "$b" --serve "unix:$st/sock/serve.sock" --tokens > /dev/null 2>&1 < /dev/null &
    echo $! > "$st/unit.pid" ;;
  *) exit 0 ;;
esac
)SH";

TEST_F(Reach, WithAUserManagerTheServiceIsAUnitAndLingeringIsOffered) {
  fs::create_directories(sshd_->remote_home() / ".fakebin");
  const fs::path stand_in = sshd_->remote_home() / ".fakebin" / "systemctl";
  std::ofstream(stand_in) << kSystemctl;
  fs::permissions(stand_in, fs::perms::owner_all);
  auto s = session();
  Contract c;
  auto first = setup::setup(
      s, c, build(), std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->facts.systemd);
  EXPECT_TRUE(first->restarted);
  const auto paths = setup::Paths::make(sshd_->remote_home().string(), "vok-stand-in");
  EXPECT_EQ(vok_test::read_file(paths.unit_file), setup::unit_text(c, paths));
  ASSERT_TRUE(first->linger_command);  // no loginctl there: the person enables it
  EXPECT_EQ(first->linger_command->back(), "'sudo' 'loginctl' 'enable-linger' 'root'");
  // Again: the unit is unchanged (no reload) and its service runs.
  std::error_code ec;
  fs::remove(sshd_->remote_home() / "systemctl.log", ec);
  auto again = setup::setup(
      s, c, build(), std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->restarted);
  const std::string asked = vok_test::read_file(sshd_->remote_home() / "systemctl.log");
  EXPECT_EQ(asked.find("daemon-reload"), std::string::npos) << asked;
  EXPECT_NE(asked.find("is-active --quiet vok-stand-in.service"), std::string::npos) << asked;
  std::ifstream pid(paths.state + "/unit.pid");
  int p = 0;
  if (pid >> p && p > 0) ::kill(p, SIGKILL);
}

// A stand-in of loginctl there: the user's lingering reads "no" until enable-linger is asked;
// then it reads as the file "linger.after" there says: "yes", "no", or "255", a status ssh
// gives for its own failures.
constexpr std::string_view kLoginctl = R"SH(#!/bin/sh
case "$1" in
  enable-linger) touch "$HOME/linger.asked" ;;
  show-user)
    after="$(cat "$HOME/linger.after")"
    if [ ! -e "$HOME/linger.asked" ]; then echo "Linger=no"
    elif [ "$after" = 255 ]; then exit 255
    else echo "Linger=$after"; fi ;;
esac
)SH";

// Lingering turned on there needs nothing more; refused, the person is offered the command;
// a linger script that ssh could not run fails the start.
TEST_F(Reach, TheLingerStepOffersTheCommandOnlyWhenLingeringWasRefused) {
  struct Case {
    std::string after;
    bool offered;  // the command is offered
    bool fails;    // the setup fails at the start step
  };
  const fs::path bin = sshd_->remote_home() / ".fakebin";
  for (const Case& c :
       {Case{"yes", false, false}, Case{"no", true, false}, Case{"255", false, true}}) {
    fs::create_directories(bin);
    for (const auto& [name, text] : {std::pair{"systemctl", kSystemctl}, {"loginctl", kLoginctl}}) {
      std::ofstream(bin / name) << text;
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    std::error_code ec;
    fs::remove(sshd_->remote_home() / "linger.asked", ec);
    std::ofstream(sshd_->remote_home() / "linger.after") << c.after;
    auto s = session();
    Contract contract;
    auto started = setup::setup(
        s, contract, build(), std::nullopt, [](Step) {}, cancel_);
    EXPECT_TRUE(fs::exists(sshd_->remote_home() / "linger.asked")) << c.after;
    if (c.fails) {
      ASSERT_FALSE(started) << c.after;
      EXPECT_EQ(started.error().step, Step::start) << started.error().display();
      EXPECT_EQ(started.error().terminal, std::nullopt) << c.after;
    } else {
      ASSERT_TRUE(started) << c.after << ": " << started.error().display();
      EXPECT_EQ(started->facts.linger, setup::Tri::no) << c.after;
      EXPECT_EQ(started->linger_command.has_value(), c.offered) << c.after;
    }
    const auto paths = setup::Paths::make(sshd_->remote_home().string(), "vok-stand-in");
    std::ifstream pid(paths.state + "/unit.pid");
    int p = 0;
    if (pid >> p && p > 0) ::kill(p, SIGKILL);
    TearDown();  // each case on a computer where nothing is installed yet
  }
}

TEST_F(Reach, ALocalBuildThatDoesNotMatchItsDigestIsNotSent) {
  auto s = session();
  Contract c;
  // The program's digest wrong, then a companion's.
  for (const bool companion : {false, true}) {
    auto b = build_with_reader("#!/bin/sh\necho reader\n");
    (companion ? b.companions[0].sha256 : b.sha256) = std::string(64, 'f');
    auto r = setup::setup(
        s, c, b, std::nullopt, [](Step) {}, cancel_);
    ASSERT_FALSE(r) << companion;
    EXPECT_EQ(r.error().step, Step::install);
    EXPECT_EQ(r.error().message, "The build did not match; nothing was installed");
    EXPECT_FALSE(fs::exists(sshd_->remote_home() / ".local/share/vok-stand-in")) << companion;
  }
}

// The build here is read and checked even when the same build is already there: a damaged or
// missing file here fails the set-up, though nothing would be sent.
TEST_F(Reach, TheLocalBuildIsCheckedAlsoWhenTheSameOneIsThere) {
  auto s = session();
  Contract c;
  auto b = build_with_reader("#!/bin/sh\necho reader\n");
  auto first = setup::setup(
      s, c, b, std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(first) << first.error().display();
  fs::remove(b.path);
  auto again = setup::setup(
      s, c, b, std::nullopt, [](Step) {}, cancel_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().step, Step::install);
  EXPECT_TRUE(again.error().message.starts_with("Could not read the build " + b.path.string()))
      << again.error().message;
}

TEST_F(Reach, CompanionsAreInstalledBesideTheProgramAndReplacedWithIt) {
  auto s = session();
  Contract c;
  const auto paths = setup::Paths::make(sshd_->remote_home().string(), "vok-stand-in");
  const std::string reader_path = paths.dir + "/vok-stand-in-reader";
  // An install of the program alone, as made before it had companions: it starts.
  auto alone = setup::setup(
      s, c, build(), std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_EQ(installed(), (std::vector<std::string>{"vok-stand-in"}));

  // The same program with a companion: the install lacks it, so both are installed.
  auto first = setup::setup(
      s, c, build_with_reader("#!/bin/sh\necho reader 1\n"), std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->installed);
  EXPECT_EQ(vok_test::read_file(reader_path), "#!/bin/sh\necho reader 1\n");
  EXPECT_EQ(fs::status(reader_path).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(installed(), (std::vector<std::string>{"vok-stand-in", "vok-stand-in-reader",
                                                   "vok-stand-in.previous"}));

  // Everything there: nothing is copied.
  auto again = setup::setup(
      s, c, build_with_reader("#!/bin/sh\necho reader 1\n"), std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->installed);

  // A companion changed there (or another build's) is put back.
  std::ofstream(reader_path, std::ios::app) << "# changed there\n";
  auto mended = setup::setup(
      s, c, build_with_reader("#!/bin/sh\necho reader 1\n"), std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(mended) << mended.error().display();
  EXPECT_TRUE(mended->installed);
  EXPECT_EQ(vok_test::read_file(reader_path), "#!/bin/sh\necho reader 1\n");

  // A newer build replaces the program and its companion.
  auto newer = build_with_reader("#!/bin/sh\necho reader 2\n");
  std::ofstream(newer.path, std::ios::app) << "# a newer build\n";
  newer.sha256 = *setup::sha256_of(newer.path);
  auto updated = setup::setup(
      s, c, newer, std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_TRUE(updated->installed);
  EXPECT_EQ(vok_test::read_file(reader_path), "#!/bin/sh\necho reader 2\n");
  EXPECT_EQ(vok_test::read_file(paths.program_path), vok_test::read_file(newer.path));
}

TEST_F(Reach, ACompanionThatArrivesChangedIsRefusedAndReplacesNothing) {
  auto s = session();
  Contract c;
  auto first = setup::setup(
      s, c, build_with_reader("#!/bin/sh\necho reader 1\n"), std::nullopt, [](Step) {}, cancel_);
  ASSERT_TRUE(first) << first.error().display();
  const auto paths = setup::Paths::make(sshd_->remote_home().string(), "vok-stand-in");
  const std::string program_before = vok_test::read_file(paths.program_path);
  const auto before = installed();

  digests_differ_for("reader");
  auto newer = build_with_reader("#!/bin/sh\necho reader 2\n");
  std::ofstream(newer.path, std::ios::app) << "# a newer build\n";
  newer.sha256 = *setup::sha256_of(newer.path);
  auto copy = setup::setup(
      s, c, newer, std::nullopt, [](Step) {}, cancel_);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind, FailureKind::build_mismatch);
  EXPECT_EQ(copy.error().message, "The copy that reached box did not match; nothing was installed");
  EXPECT_EQ(vok_test::read_file(paths.program_path), program_before);
  EXPECT_EQ(vok_test::read_file(paths.dir + "/vok-stand-in-reader"), "#!/bin/sh\necho reader 1\n");
  EXPECT_EQ(installed(), before);  // no copy of this install left there

  // A program that arrives changed takes back the companion that arrived whole.
  digests_differ_for("vok-stand-in.new");
  auto program_changed = setup::setup(
      s, c, newer, std::nullopt, [](Step) {}, cancel_);
  ASSERT_FALSE(program_changed);
  EXPECT_EQ(program_changed.error().kind, FailureKind::build_mismatch);
  EXPECT_EQ(vok_test::read_file(paths.dir + "/vok-stand-in-reader"), "#!/bin/sh\necho reader 1\n");
  EXPECT_EQ(installed(), before);
}

TEST_F(Reach, ATunnelToNothingIsDownWithTheReasonAndKeepsTrying) {
  auto tunnel = tunnel::Tunnel::open(ssh(), *target::Target::parse("box"), local_ / "t",
                                     (sshd_->remote_home() / "none.sock").string());
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  const auto state = (*tunnel)->settled(20s, cancel_);
  ASSERT_TRUE(std::holds_alternative<tunnel::Down>(state));
  EXPECT_TRUE(std::get<tunnel::Down>(state).reason.starts_with("box is not answering"))
      << std::get<tunnel::Down>(state).reason;
}

TEST_F(Reach, ATunnelSocketPathIsChecked) {
  for (const std::string& bad :
       std::vector<std::string>{"relative.sock", "/a:b.sock", "/" + std::string(103, 'x')}) {
    auto t = tunnel::Tunnel::open(ssh(), *target::Target::parse("box"), local_ / "t", bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message(), "This path cannot be a socket for the tunnel: " + bad);
  }
}

}  // namespace
}  // namespace vok_reach
