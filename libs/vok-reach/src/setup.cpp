// The install driver (setup.hpp): the remote layout, the checks of names, the unit file and
// the scripts of each step.
#include "vok_reach/setup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "vok_core/hash.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_reach::setup {

namespace {

using ssh::NoInput;

// Writes standard input to a temporary file in the program's folder (".NAME.new") and checks
// its digest there: a copy that arrived short or changed is removed and never becomes a file
// the service runs. Status 3: the digest did not match (a computer without a digest tool skips
// the check).
constexpr std::string_view kStageScript = R"SH(set -e
d=$1; n=$2; want=$3
mkdir -p "$d"
chmod 700 "$d"
t="$d/.$n.new"
cat > "$t"
got=
if command -v sha256sum >/dev/null 2>&1; then
  got=$(sha256sum "$t" | cut -d ' ' -f 1)
elif command -v shasum >/dev/null 2>&1; then
  got=$(shasum -a 256 "$t" | cut -d ' ' -f 1)
fi
if [ -n "$got" ] && [ "$got" != "$want" ]; then
  rm -f "$t"
  echo "the copy that arrived does not match" >&2
  exit 3
fi
chmod 755 "$t"
)SH";

// Moves the checked copies in place once all of them arrived: the companions first, the
// program ($2) last (the one it replaces kept as ".previous").
constexpr std::string_view kPlaceScript = R"SH(set -e
d=$1; n=$2; shift 2
for c in "$@"; do mv -f "$d/.$c.new" "$d/$c"; done
if [ -e "$d/$n" ]; then mv -f "$d/$n" "$d/$n.previous"; fi
mv -f "$d/.$n.new" "$d/$n"
)SH";

// Removes the copies of an install that did not finish.
constexpr std::string_view kUnstageScript =
    R"SH(d=$1; shift; for c in "$@"; do rm -f "$d/.$c.new"; done)SH";

// The digest of each named file in the program's folder: "NAME DIGEST" per file, DIGEST "-"
// for a file that is not there and "present" where no digest tool is.
constexpr std::string_view kCompanionsScript = R"SH(d=$1; shift
for c in "$@"; do
  f="$d/$c"
  if [ ! -f "$f" ]; then h=-
  elif command -v sha256sum >/dev/null 2>&1; then h=$(sha256sum "$f" | cut -d ' ' -f 1)
  elif command -v shasum >/dev/null 2>&1; then h=$(shasum -a 256 "$f" | cut -d ' ' -f 1)
  else h=present
  fi
  printf '%s %s\n' "$c" "$h"
done
)SH";

constexpr std::string_view kFolderScript = R"SH(mkdir -p "$1" "$2" && chmod 700 "$1" "$2")SH";

// The unit file from standard input, replaced and the manager reloaded only when it changed;
// then enabled, and restarted when asked (or changed), else started unless it runs.
constexpr std::string_view kUnitScript = R"SH(set -e
dir=$1; f=$2; u=$3; r=$4
mkdir -p "$dir"
cat > "$f.new"
if [ -e "$f" ] && cmp -s "$f" "$f.new"; then
  rm -f "$f.new"
else
  mv -f "$f.new" "$f"
  r=1
  systemctl --user daemon-reload
fi
systemctl --user enable "$u" >/dev/null 2>&1 || true
if [ "$r" = 1 ]; then
  systemctl --user restart "$u"
  echo restarted
elif systemctl --user is-active --quiet "$u"; then
  echo running
else
  systemctl --user start "$u"
  echo restarted
fi
)SH";

// Without a user manager: the process of the pid file counts as alive only when it is this
// program (its command line holds the program's path), so a reused pid is never killed.
constexpr std::string_view kBackgroundScript = R"SH(pf=$1; log=$2; r=$3; b=$4; shift 4
alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  if [ -r "/proc/$1/cmdline" ] && grep -qaF -- "$b" "/proc/$1/cmdline"; then return 0; fi
  ps -o command= -p "$1" 2>/dev/null | grep -qF -- "$b"
}
p=
[ -r "$pf" ] && p=$(cat "$pf")
if alive "$p"; then
  if [ "$r" != 1 ]; then echo running; exit 0; fi
  kill "$p" 2>/dev/null || true
  i=0
  while alive "$p" && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
fi
cd "$HOME"
if command -v setsid >/dev/null 2>&1; then
  setsid nohup "$@" >> "$log" 2>&1 < /dev/null &
else
  nohup "$@" >> "$log" 2>&1 < /dev/null &
fi
echo $! > "$pf"
echo restarted
)SH";

constexpr std::string_view kSocketWaitScript = R"SH(s=$1; i=0
while [ $i -lt 100 ]; do
  if [ -S "$s" ]; then
    if ! command -v curl >/dev/null 2>&1 || curl -s -o /dev/null --max-time 2 --unix-socket "$s" http://localhost/; then
      if [ "$(uname -s)" = Darwin ]; then m=$(stat -f %Lp "$s" 2>/dev/null); else m=$(stat -c %a "$s" 2>/dev/null); fi
      echo "up $m"
      exit 0
    fi
  fi
  sleep 0.2
  i=$((i + 1))
done
echo down
)SH";

constexpr std::string_view kLingerScript =
    R"SH(loginctl enable-linger "$1" >/dev/null 2>&1; loginctl show-user "$1" -p Linger 2>/dev/null)SH";

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// 1 to 40 of [A-Za-z0-9._-], beginning with a letter or digit.
bool file_name_there(std::string_view name) {
  return !name.empty() && name.size() <= 40 &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') ||
          (name[0] >= '0' && name[0] <= '9')) &&
         std::ranges::all_of(name, name_char);
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    out.emplace_back(vok_core::text::trim_white_space(text.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

bool has_line(std::string_view text, std::string_view want) {
  for (const auto& l : trimmed_lines(text))
    if (l == want) return true;
  return false;
}

std::string last_output_line(std::string_view text) {
  const auto lines = trimmed_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->empty()) return *it;
  return {};
}

}  // namespace

Paths Paths::make(std::string_view home, std::string_view name) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  const std::string h(home), n(name);
  Paths p;
  p.dir = h + "/.local/share/" + n;
  p.program_path = p.dir + "/" + n;
  p.state = h + "/.local/state/" + n;
  p.sock_dir = p.state + "/sock";
  p.socket = p.sock_dir + "/serve.sock";
  p.pid_file = p.state + "/serve.pid";
  p.log_file = p.state + "/serve.log";
  p.unit_dir = h + "/.config/systemd/user";
  p.unit_file = p.unit_dir + "/" + n + ".service";
  p.unit_name = n + ".service";
  return p;
}

Reached<std::string> checked_name(const ServeContract& contract, Step step) {
  const std::string name = contract.name();
  if (!file_name_there(name))
    return std::unexpected(Failure::make(
        step, FailureKind::other, fmt::format("`{}` cannot be a program's name there", name)));
  for (const auto& [key, value] : contract.env()) {
    const bool key_ok =
        !key.empty() &&
        ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z') || key[0] == '_') &&
        std::ranges::all_of(key, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_';
        });
    const bool value_ok = value.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
    if (!key_ok || !value_ok)
      return std::unexpected(
          Failure::make(step, FailureKind::other,
                        fmt::format("`{}` cannot be set in the program's environment", key)));
  }
  return name;
}

std::vector<std::string> program(const ServeContract& contract, const Paths& paths,
                                 std::span<const std::string> args) {
  std::vector<std::string> out;
  const auto env = contract.env();
  if (!env.empty()) {
    out.emplace_back("env");
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  }
  out.push_back(paths.program_path);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Reached<std::string> checked_store(std::string_view store, Step step) {
  const std::string given(store);
  std::string_view t = store;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  bool ok = !store.starts_with('/') && !t.empty();
  std::string_view rest = t;
  while (ok) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") ok = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!ok)
    return std::unexpected(
        Failure::make(step, FailureKind::other,
                      fmt::format("`{}` cannot be deleted as the program's store", given)));
  return std::string(t);
}

std::string unit_quote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string unit_text(const ServeContract& contract, const Paths& paths) {
  std::string words = unit_quote(paths.program_path);
  for (const auto& a : contract.serve_args(paths.socket)) words += " " + unit_quote(a);
  std::string out;
  out +=
      "# Written by the app that set this computer up. Removing the app's computer removes it.\n";
  out += "[Unit]\n";
  out += "Description=" + contract.name() + " on a Unix socket\n";
  out += "\n";
  out += "[Service]\n";
  out += "ExecStart=" + words + "\n";
  for (const auto& [k, v] : contract.env()) out += "Environment=" + unit_quote(k + "=" + v) + "\n";
  out += "Restart=on-failure\n";
  out += "RestartSec=2\n";
  out += "\n";
  out += "[Install]\n";
  out += "WantedBy=default.target\n";
  return out;
}

vok_os::IoResult<std::string> sha256_of(const std::filesystem::path& file) {
  auto f = VOK_TRY(vok_os::fs::File::open(file, O_RDONLY));
  vok_core::hash::Sha256 hash;
  std::string buf(65536, '\0');
  while (true) {
    const ssize_t n = ::read(f.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(vok_os::IoError::last_os_error());
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  return hash.finalize_hex();
}

namespace {

// What every step of one set-up shares: the session, the contract, the program's checked name
// and the cancel token.
struct SetUp {
  const ssh::Session& session;
  const ServeContract& contract;
  const std::string& name;
  const ssh::CancelToken& cancel;

  const std::string& host() const { return session.target().host; }
};

// Whether every companion of the build is in the program's folder there with its digest (or,
// where no digest tool is, there at all).
Reached<bool> companions_there(const SetUp& s, const Build& build, const Paths& paths,
                               std::span<const std::string> wanted) {
  std::vector<std::string> args{paths.dir};
  for (const auto& c : build.companions) args.push_back(c.name);
  auto ran = VOK_TRY(s.session.script(NoInput{}, std::chrono::seconds(60), kCompanionsScript, args,
                                      Step::install, s.cancel));
  if (ran.code != 0)
    return std::unexpected(
        Failure::make(Step::install, FailureKind::other,
                      fmt::format("Could not look at {}: {}", s.host(), ran.last_line())));
  const auto lines = trimmed_lines(ran.out);
  for (std::size_t i = 0; i < build.companions.size(); ++i) {
    const std::string& name = build.companions[i].name;
    const bool found = std::ranges::any_of(lines, [&](const std::string& line) {
      return line == name + " " + wanted[i] || line == name + " present";
    });
    if (!found) return false;
  }
  return true;
}

// Sends one file to its checked temporary copy there.
Reached<void> stage(const SetUp& s, const Paths& paths, const std::filesystem::path& file,
                    const std::string& name, const std::string& want) {
  const std::vector<std::string> args{paths.dir, name, want};
  auto ran = VOK_TRY(s.session.script(file, std::chrono::seconds(600), kStageScript, args,
                                      Step::install, s.cancel));
  if (ran.code == 3)
    return std::unexpected(Failure::make(
        Step::install, FailureKind::build_mismatch,
        fmt::format("The copy that reached {} did not match; nothing was installed", s.host())));
  if (ran.code != 0)
    return std::unexpected(
        Failure::make(Step::install, FailureKind::other,
                      fmt::format("Could not install on {}: {}", s.host(), ran.last_line())));
  return {};
}

// Copies the build there unless the same one is installed (the program and every companion):
// each file here is checked against its digest first, whether or not it is then sent, each
// copy there again before any of them replaces a file, and the installed program must say the
// build's version. Whether it copied.
Reached<bool> install_build(const SetUp& s, const Build& build, const Facts& facts) {
  using std::chrono::seconds;
  const Paths paths = Paths::make(facts.home, s.name);
  const auto lower = [](std::string_view digest) {
    return vok_core::text::ascii_lower(vok_core::text::trim_white_space(digest));
  };
  const std::string want = lower(build.sha256);
  std::vector<std::string> wanted;
  for (const auto& c : build.companions) {
    if (!file_name_there(c.name) || c.name == s.name ||
        std::ranges::count(build.companions, c.name, &Companion::name) > 1)
      return std::unexpected(
          Failure::make(Step::install, FailureKind::other,
                        fmt::format("`{}` cannot be a file's name beside the program", c.name)));
    wanted.push_back(lower(c.sha256));
  }
  const auto checked_here = [&](const std::filesystem::path& file,
                                const std::string& digest) -> Reached<void> {
    auto local = sha256_of(file);
    if (!local)
      return std::unexpected(Failure::make(
          Step::install, FailureKind::other,
          fmt::format("Could not read the build {}: {}", file.string(), local.error().message())));
    if (*local != digest)
      return std::unexpected(Failure::make(Step::install, FailureKind::build_mismatch,
                                           "The build did not match; nothing was installed"));
    return {};
  };
  VOK_TRY(checked_here(build.path, want));
  for (std::size_t i = 0; i < build.companions.size(); ++i)
    VOK_TRY(checked_here(build.companions[i].path, wanted[i]));
  const bool same =
      facts.sha256 ? *facts.sha256 == want : facts.installed && facts.version == build.version;
  if (same) {
    if (build.companions.empty()) return false;
    // The same program without its companions there (installed before it had them, or one
    // changed there) is installed again, whole.
    if (VOK_TRY(companions_there(s, build, paths, wanted))) return false;
  }
  std::vector<std::string> names{paths.dir};
  const auto staged = [&]() -> Reached<void> {
    for (std::size_t i = 0; i < build.companions.size(); ++i) {
      names.push_back(build.companions[i].name);
      VOK_TRY(stage(s, paths, build.companions[i].path, build.companions[i].name, wanted[i]));
    }
    names.push_back(s.name);
    return stage(s, paths, build.path, s.name, want);
  }();
  if (!staged) {
    // The copies of this install that arrived go; none of them is placed.
    (void)s.session.script(NoInput{}, seconds(30), kUnstageScript, names, Step::install, s.cancel);
    return std::unexpected(staged.error());
  }
  std::vector<std::string> place{paths.dir, s.name};
  for (const auto& c : build.companions) place.push_back(c.name);
  auto placed = VOK_TRY(
      s.session.script(NoInput{}, seconds(30), kPlaceScript, place, Step::install, s.cancel));
  if (placed.code != 0)
    return std::unexpected(
        Failure::make(Step::install, FailureKind::other,
                      fmt::format("Could not install on {}: {}", s.host(), placed.last_line())));
  auto version = VOK_TRY(s.session.run_words(NoInput{}, seconds(30),
                                             program(s.contract, paths, s.contract.version_args()),
                                             Step::install, s.cancel));
  const auto said = s.contract.version_of(version.out);
  if (!said || (!build.version.empty() && *said != build.version))
    return std::unexpected(
        Failure::make(Step::install, FailureKind::other,
                      fmt::format("The program on {} says it is {}, not {}", s.host(),
                                  said.value_or("no version"), build.version)));
  return true;
}

// Starts the service (through the user manager's unit, else in the background), restarted
// when `restart`; its folders made first. Whether it was restarted.
Reached<bool> start_service(const SetUp& s, const Paths& paths, bool systemd, bool restart) {
  using std::chrono::seconds;
  if (paths.socket.size() > 103 || paths.socket.find(':') != std::string::npos)
    return std::unexpected(Failure::make(
        Step::start, FailureKind::other,
        fmt::format("The home folder on {} is too long for a socket: {}", s.host(), paths.socket)));
  {
    const std::vector<std::string> args{paths.state, paths.sock_dir};
    auto ran = VOK_TRY(
        s.session.script(NoInput{}, seconds(30), kFolderScript, args, Step::start, s.cancel));
    if (ran.code != 0)
      return std::unexpected(s.session.failed(Step::start, "Could not start on", ran));
  }
  const std::string r = restart ? "1" : "0";
  ssh::Ran started;
  if (systemd) {
    const std::vector<std::string> words{"sh",
                                         "-c",
                                         std::string(kUnitScript),
                                         "sh",
                                         paths.unit_dir,
                                         paths.unit_file,
                                         paths.unit_name,
                                         r};
    started = VOK_TRY(s.session.run_words(unit_text(s.contract, paths), seconds(60), words,
                                          Step::start, s.cancel));
  } else {
    std::vector<std::string> args{paths.pid_file, paths.log_file, r, paths.program_path};
    for (auto& w : program(s.contract, paths, s.contract.serve_args(paths.socket)))
      args.push_back(w);
    started = VOK_TRY(
        s.session.script(NoInput{}, seconds(30), kBackgroundScript, args, Step::start, s.cancel));
  }
  if (started.code != 0) {
    Failure f = s.session.failed(Step::start, "Could not start on", started);
    f.lines = s.session.service_log(paths, systemd, s.cancel);
    return std::unexpected(std::move(f));
  }
  return has_line(started.out, "restarted");
}

// Waits for the service's socket to answer; a socket others may open fails the start.
Reached<void> wait_for_socket(const SetUp& s, const Paths& paths, bool systemd) {
  const std::vector<std::string> args{paths.socket};
  auto ran = VOK_TRY(s.session.script(NoInput{}, std::chrono::seconds(60), kSocketWaitScript, args,
                                      Step::start, s.cancel));
  const std::string line = last_output_line(ran.out);
  if (!line.starts_with("up")) {
    Failure f = Failure::make(Step::start, FailureKind::not_started,
                              fmt::format("The service on {} did not start", s.host()));
    f.lines = s.session.service_log(paths, systemd, s.cancel);
    return std::unexpected(std::move(f));
  }
  const std::string mode(vok_core::text::trim_white_space(std::string_view(line).substr(2)));
  if (!mode.empty() && mode != "600")
    return std::unexpected(Failure::make(
        Step::start, FailureKind::other,
        fmt::format("The service on {} left its socket open to others (mode {})", s.host(), mode)));
  return {};
}

// The user manager's lingering, so that the service outlives the person's sessions there:
// turned on where it can be; else the command for a terminal there, which needs the
// administrator. A script that could not run (ssh's own failure, the time limit, a cancel)
// is the session's failure, not a refusal to linger.
Reached<std::optional<std::vector<std::string>>> keep_lingering(const SetUp& s,
                                                                const Facts& facts) {
  using Command = std::optional<std::vector<std::string>>;
  if (!facts.systemd || facts.linger == Tri::yes) return Command{};
  const std::vector<std::string> args{facts.user};
  const auto ran = VOK_TRY(s.session.script(NoInput{}, std::chrono::seconds(30), kLingerScript,
                                            args, Step::start, s.cancel));
  if (has_line(ran.out, "Linger=yes")) return Command{};
  return Command{s.session.terminal_run(
      std::vector<std::string>{"sudo", "loginctl", "enable-linger", facts.user})};
}

// A token's name: not blank, without C0 or C1 controls (C1, U+0080 to U+009F, is two bytes in
// UTF-8: C2 80 to C2 9F).
bool plain_token_name(std::string_view name) {
  const bool control = std::ranges::any_of(name,
                                           [](char c) {
                                             const auto u = static_cast<unsigned char>(c);
                                             return u < 32 || u == 127;
                                           }) ||
                       vok_core::text::trim_white_space(name).empty();
  bool c1 = false;
  for (std::size_t i = 0; i + 1 < name.size(); ++i)
    if (static_cast<unsigned char>(name[i]) == 0xC2 &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      c1 = true;
  return !control && !c1;
}

// A device token named `token_name` from the program there, an earlier one of that name
// revoked first.
Reached<std::string> pair_token(const SetUp& s, const std::string& token_name) {
  using std::chrono::seconds;
  if (!plain_token_name(token_name))
    return std::unexpected(
        Failure::make(Step::pair, FailureKind::other, "A token needs a name without line breaks"));
  const std::string home = VOK_TRY(s.session.home(Step::pair, s.cancel));
  const Paths paths = Paths::make(home, s.name);
  (void)VOK_TRY(s.session.run_words(NoInput{}, seconds(30),
                                    program(s.contract, paths, s.contract.revoke_args(token_name)),
                                    Step::pair, s.cancel));
  auto made = VOK_TRY(s.session.run_words(
      NoInput{}, seconds(30), program(s.contract, paths, s.contract.token_args(token_name)),
      Step::pair, s.cancel));
  if (made.code != 0)
    return std::unexpected(
        Failure::make(Step::pair, FailureKind::other,
                      fmt::format("Could not pair with {}: {}", s.host(), made.last_line())));
  auto token = s.contract.token_of(made.out);
  if (!token)
    return std::unexpected(Failure::make(Step::pair, FailureKind::other,
                                         fmt::format("{} did not answer with a token", s.host())));
  return std::move(*token);
}

}  // namespace

Reached<Started> setup(const ssh::Session& session, const ServeContract& contract,
                       const Build& build, const std::optional<std::string>& token_name,
                       const std::function<void(Step)>& progress, const ssh::CancelToken& cancel) {
  progress(Step::connect);
  VOK_TRY(session.connect(cancel));
  progress(Step::look);
  const Facts facts = VOK_TRY(session.look(contract, cancel));

  progress(Step::install);
  const std::string name = VOK_TRY(checked_name(contract, Step::install));
  const SetUp s{.session = session, .contract = contract, .name = name, .cancel = cancel};
  const bool copied = VOK_TRY(install_build(s, build, facts));

  progress(Step::start);
  VOK_TRY(checked_name(contract, Step::start));
  const Paths paths = Paths::make(facts.home, name);
  const bool restarted = VOK_TRY(start_service(s, paths, facts.systemd, copied));
  VOK_TRY(wait_for_socket(s, paths, facts.systemd));
  Started out{.facts = facts, .socket = paths.socket, .installed = copied, .restarted = restarted};
  out.linger_command = VOK_TRY(keep_lingering(s, facts));

  if (token_name) {
    progress(Step::pair);
    VOK_TRY(checked_name(contract, Step::pair));
    out.token = VOK_TRY(pair_token(s, *token_name));
  }
  return out;
}

}  // namespace vok_reach::setup
