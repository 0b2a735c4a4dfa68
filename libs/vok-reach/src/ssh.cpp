// The ssh client, sessions and their remote commands (ssh.hpp).
#include "vok_reach/ssh.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "run.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/find.hpp"
#include "vok_os/fs/private_dir.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_reach::ssh {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    out.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

std::string Ran::last_line() const {
  return ssh::last_line(err);
}

std::string last_line(std::string_view text) {
  auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view l = vok_core::text::trim_white_space(*it);
    if (l.empty()) continue;
    if (l.size() >= 26 && l.starts_with("Warning: Permanently added")) continue;
    return std::string(l);
  }
  return {};
}

std::optional<fs::path> vok_key() {
  auto home = vok_os::dirs::home();
  if (!home) return std::nullopt;
  return *home / ".ssh" / "vok_ed25519";
}

std::string short_hash(std::span<const std::string> texts) {
  std::string bytes;
  for (const auto& t : texts) {
    bytes += t;
    bytes.push_back('\0');
  }
  const auto digest = vok_core::hash::sha256(bytes);
  return vok_core::hash::to_hex(digest.data(), 8);
}

vok_os::IoResult<void> private_dir(const fs::path& folder) {
  VOK_TRY(vok_os::fs::private_dir(folder));
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(vok_os::IoError::last_os_error());
  return {};
}

// ---------------------------------------------------------------------------------------------

std::optional<Ssh> Ssh::system(std::optional<fs::path> config) {
  auto program = vok_os::find::program("ssh");
  if (!program) return std::nullopt;
  return Ssh(std::move(*program), std::move(config), vok_key());
}

vok_os::process::Command Ssh::command() const {
  auto cmd = vok_os::process::command(program_);
  cmd.env_public();
  if (config_) cmd.arg("-F").arg(config_->string());
  if (key_) {
    std::error_code ec;
    if (fs::is_regular_file(*key_, ec)) cmd.arg("-i").arg(key_->string());
  }
  cmd.streams({.input = vok_os::process::Stdio::null});
  return cmd;
}

std::vector<std::string> Ssh::argv(std::span<const std::string> extra) const {
  std::vector<std::string> out{program_.string()};
  if (config_) {
    out.emplace_back("-F");
    out.push_back(config_->string());
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::optional<config::KnownHost> Ssh::resolve(const Target& target,
                                              const CancelToken& cancel) const {
  auto cmd = command();
  cmd.arg("-G").arg("--").arg(target.text());
  auto ran = detail::run_collect(std::move(cmd), NoInput{}, std::chrono::seconds(10), cancel);
  if (!ran || ran->code != 0) return std::nullopt;
  return config::parse_resolved(target.host, ran->out);
}

std::vector<config::KnownHost> Ssh::hosts(const CancelToken& cancel) const {
  auto home = vok_os::dirs::home();
  if (!home) return {};
  const fs::path file = config_ ? *config_ : *home / ".ssh" / "config";
  std::vector<config::KnownHost> out;
  for (const auto& name : config::host_names(file, *home / ".ssh")) {
    auto target = Target::parse(name);
    if (!target) continue;
    if (auto known = resolve(*target, cancel)) out.push_back(std::move(*known));
    if (cancel.cancelled()) break;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

struct Session::Home {
  vok_os::sync::Mutex<std::string> home{std::string()};
};

Session::Session(Ssh ssh, Target target, fs::path control)
    : ssh_(std::move(ssh)),
      target_(std::move(target)),
      control_(std::move(control)),
      home_(std::make_shared<Home>()) {}

bool Session::folder_fits(const fs::path& folder) {
  // A control socket is named by 16 hexadecimal digits in "c".
  return (folder / "c" / "0000000000000000").string().size() <= kControlPathLimit;
}

vok_os::IoResult<Session> Session::make(Ssh ssh, Target target, const fs::path& folder) {
  const fs::path connections = folder / "c";
  VOK_TRY(private_dir(connections));
  const std::vector<std::string> texts{target.text(),
                                       ssh.config() ? ssh.config()->string() : std::string()};
  fs::path control = connections / short_hash(texts);
  const std::string text = control.string();
  if (text.size() > kControlPathLimit)
    return std::unexpected(vok_os::IoError(
        vok_os::IoErrorKind::invalid_input,
        fmt::format(
            "The folder for connections is too long for a socket ({} bytes, at most {}): {}",
            text.size(), kControlPathLimit, text)));
  return Session(std::move(ssh), std::move(target), std::move(control));
}

std::vector<std::string> Session::control_options() const {
  return {"-o", "ControlMaster=auto", "-o", "ControlPath=" + control_.string(),
          "-o", "ControlPersist=60"};
}

Reached<Ran> Session::run(const Input& input, Seconds limit, std::string_view command, Step step,
                          const CancelToken& cancel) const {
  auto cmd = ssh_.command();
  cmd.arg("-T");
  for (const char* o : {"BatchMode=yes", "ConnectTimeout=15", "RemoteCommand=none",
                        "ClearAllForwardings=yes", "ServerAliveInterval=15"})
    cmd.arg("-o").arg(o);
  cmd.args(control_options());
  cmd.arg("--").arg(target_.text()).arg(std::string(command));
  auto ran = detail::run_collect(std::move(cmd), input, limit, cancel);
  if (!ran) {
    switch (ran.error().end) {
      case detail::RunEnd::started_not:
        return std::unexpected(
            Failure::make(step, FailureKind::other, "Could not start ssh: " + ran.error().error));
      case detail::RunEnd::timed_out:
        return std::unexpected(Failure::make(
            step, FailureKind::unreachable,
            fmt::format("{} did not answer within {} s", target_.host, limit.count())));
      case detail::RunEnd::cancelled:
        return std::unexpected(Failure::make(step, FailureKind::other, "stopped"));
      case detail::RunEnd::wait_failed:
        return std::unexpected(
            Failure::make(step, FailureKind::other, "ssh failed: " + ran.error().error));
    }
  }
  if (ran->code == 255) return std::unexpected(ssh_failure(step, ran->err));
  return Ran{.out = std::move(ran->out), .err = std::move(ran->err), .code = ran->code};
}

Reached<Ran> Session::run_words(const Input& input, Seconds limit,
                                std::span<const std::string> words, Step step,
                                const CancelToken& cancel) const {
  return run(input, limit, target::command_line(words), step, cancel);
}

Reached<Ran> Session::script(const Input& input, Seconds limit, std::string_view script,
                             std::span<const std::string> args, Step step,
                             const CancelToken& cancel) const {
  std::vector<std::string> words{"sh", "-c", std::string(script), "sh"};
  words.insert(words.end(), args.begin(), args.end());
  return run_words(input, limit, words, step, cancel);
}

Reached<std::string> Session::home(Step step, const CancelToken& cancel) const {
  auto guard = home_->home.lock(cancel);
  if (!guard) return std::unexpected(Failure::make(step, FailureKind::other, "stopped"));
  std::string& home = **guard;
  if (!home.empty()) return home;
  auto ran =
      VOK_TRY(run(NoInput{}, std::chrono::seconds(30), R"(printf '%s\n' "$HOME")", step, cancel));
  const auto lines = lines_of(ran.out);
  std::string last;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->empty()) {
      last = std::string(vok_core::text::trim_white_space(*it));
      break;
    }
  if (ran.code != 0 || !last.starts_with('/'))
    return std::unexpected(
        Failure::make(step, FailureKind::other,
                      fmt::format("{} did not say where its home folder is", target_.host)));
  home = last;
  return home;
}

Failure Session::ssh_failure(Step step, std::string_view err) const {
  const std::string line = last_line(err);
  Failure f =
      Failure::make(step, FailureKind::unreachable,
                    line.empty() ? fmt::format("Could not reach {}", target_.host)
                                 : fmt::format("Could not reach {}: {}", target_.host, line));
  const std::string low = vok_core::text::ascii_lower(err);
  if (contains(low, "remote host identification has changed") ||
      (contains(low, "host key for") && contains(low, "has changed")) ||
      contains(low, "offending")) {
    f.kind = FailureKind::host_changed;
  } else if (contains(low, "host key verification failed") ||
             (contains(low, "no ") && contains(low, "host key is known"))) {
    f.kind = FailureKind::new_host;
    f.terminal = terminal_connect();
  } else if (contains(low, "permission denied") ||
             contains(low, "too many authentication failures") ||
             contains(low, "no supported authentication methods")) {
    f.kind = FailureKind::refused;
    f.terminal = terminal_authorize();
  }
  return f;
}

Failure Session::failed(Step step, std::string_view what, const Ran& ran) const {
  return Failure::make(step, FailureKind::other,
                       fmt::format("{} {}: {}", what, target_.host, ran.last_line()));
}

void Session::close_master(const CancelToken& cancel) const {
  auto cmd = ssh_.command();
  cmd.args(control_options());
  cmd.arg("-O").arg("exit").arg("--").arg(target_.text());
  (void)detail::run_collect(std::move(cmd), NoInput{}, std::chrono::seconds(5), cancel);
}

// ---------------------------------------------------------------------------------------------
// Command lines for the person's terminal.

std::vector<std::string> Session::terminal_run(std::span<const std::string> words) const {
  const std::vector<std::string> extra{"-t", "--", target_.text(), target::command_line(words)};
  return ssh_.argv(extra);
}

std::vector<std::string> Session::terminal_connect() const {
  auto extra = control_options();
  extra.insert(extra.end(), {"--", target_.text(), "true"});
  return ssh_.argv(extra);
}

namespace {

// Runs on this computer in the person's terminal: makes the program's own key when it is
// missing, adds it to the other computer's authorized keys over one password prompt (a line
// added only once, under umask 077), then proves the key alone is taken.
constexpr std::string_view kKeyScript = R"SH(t=$1; k=$2; cp=$3; shift 3
if [ ! -e "$k" ]; then
  echo "VOK makes its own key for your computers: $k (no passphrase, only VOK uses it)."
  mkdir -p "${k%/*}" && chmod 700 "${k%/*}" || exit 1
  ssh-keygen -q -t ed25519 -N '' -C VOK -f "$k" || exit 1
elif [ ! -e "$k.pub" ]; then
  ssh-keygen -y -f "$k" > "$k.pub" || exit 1
fi
echo "Adding VOK's key to $t. ssh asks for the password there once."
r='umask 077; mkdir -p ~/.ssh && f=~/.ssh/authorized_keys && k=$(cat) && { grep -qxF "$k" "$f" 2>/dev/null || { if [ -s "$f" ] && [ -n "$(tail -c 1 "$f")" ]; then echo >> "$f"; fi; printf "%s
" "$k" >> "$f"; }; }'
"$@" -T -o RemoteCommand=none -o ControlMaster=auto -o "ControlPath=$cp" -o ControlPersist=60 -- "$t" "sh -c '$r'" < "$k.pub" || exit 1
if "$@" -T -o BatchMode=yes -o ControlMaster=no -o ControlPath=none -o RemoteCommand=none -o IdentitiesOnly=yes -i "$k" -- "$t" true; then
  echo "Done. Go back to VOK and try again."
else
  echo "$t still does not take VOK's key. Its sshd may read keys from elsewhere (AuthorizedKeysFile)."
  exit 1
fi
)SH";

}  // namespace

std::vector<std::string> Session::terminal_authorize() const {
  if (!ssh_.key()) return terminal_connect();
  std::vector<std::string> out{
      "/bin/sh",        "-c", std::string(kKeyScript), "sh", target_.text(), ssh_.key()->string(),
      control_.string()};
  for (auto& w : ssh_.argv()) out.push_back(std::move(w));
  return out;
}

}  // namespace vok_reach::ssh
