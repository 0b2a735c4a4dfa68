// The connection check, the remote facts and the service's log (ssh.hpp, setup.hpp).
#include <fmt/format.h>

#include <algorithm>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_reach/setup.hpp"
#include "vok_reach/ssh.hpp"

namespace vok_reach {

namespace {

// The facts script. $1 is the program's path there; the rest is its version command. Every
// fact is one "key=value" line; the version command's output follows "version-follows". The
// program's digest is read from the program itself on every look. ldd's error output is kept:
// musl's ldd prints its version there (and exits 1).
constexpr std::string_view kFactsScript = R"SH(b=$1; shift
u=$(id -un 2>/dev/null)
printf 'user=%s\n' "$u"
printf 'uname=%s\n' "$(uname -sm 2>/dev/null)"
l=$(getconf GNU_LIBC_VERSION 2>/dev/null)
[ -n "$l" ] || l=$(ldd --version 2>&1 | head -n 1)
printf 'libc=%s\n' "$l"
printf 'disk=%s\n' "$(df -Pk "$HOME" 2>/dev/null | awk 'NR==2 {print $4}')"
if command -v systemctl >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1; then
  echo systemd=yes
fi
if [ -e "/var/lib/systemd/linger/$u" ]; then
  echo linger=yes
elif command -v loginctl >/dev/null 2>&1; then
  loginctl show-user "$u" -p Linger 2>/dev/null
fi
for d in /usr/sbin/sshd /usr/local/sbin/sshd; do
  if [ -x "$d" ]; then
    "$d" -T 2>/dev/null | grep -i -E '^(allowstreamlocalforwarding|disableforwarding) ' | sed 's/^/sshd=/'
    break
  fi
done
if [ -x "$b" ]; then
  echo installed=yes
  if command -v sha256sum >/dev/null 2>&1; then
    printf 'sha256=%s\n' "$(sha256sum "$b")"
  else
    printf 'sha256=%s\n' "$(shasum -a 256 "$b" 2>/dev/null)"
  fi
  echo version-follows
  "$@" 2>/dev/null
fi
exit 0
)SH";

// The words are views, so the string passed in must outlive them.
std::vector<std::string_view> words_of(std::string_view s) {
  return vok_core::text::split_white_space(s);
}

// Nineteen digits is the longest length that cannot overflow: 9999999999999999999 is below 2^64,
// about 1.8e19. Longer input is refused even where it would fit. Empty input, as when df printed
// nothing, gives nullopt.
std::optional<std::uint64_t> unsigned_of(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The tunnel needs sshd's local direction of stream forwarding, so `remote` refuses it as much as
// `no`, while `yes`, `all` and `local` pass. A line with fewer than two words refuses nothing.
bool forwarding_refused(std::string_view value) {
  const auto w = words_of(value);
  if (w.size() < 2) return false;
  const std::string key = vok_core::text::ascii_lower(w[0]);
  const std::string val = vok_core::text::ascii_lower(w[1]);
  return (key == "disableforwarding" && val == "yes") ||
         (key == "allowstreamlocalforwarding" && (val == "no" || val == "remote"));
}

}  // namespace

namespace setup {

// Parses the facts script's output. Lines without `=` and unknown keys are skipped, so stray text
// in the output does no harm. The operating system, architecture and support are worked out after
// the loop, from the last `uname` line.
Facts read_facts(const ServeContract& contract, std::string home, std::string_view output) {
  Facts f;
  f.home = std::move(home);
  std::string_view fact_lines = output;
  std::optional<std::string_view> version_output;
  // The newline in front makes the marker match only as a line of its own. The version output is
  // cut off before the loop, so a `key=value` line in it is not taken for a fact.
  constexpr std::string_view kMarker = "\nversion-follows\n";
  if (const auto at = output.find(kMarker); at != std::string_view::npos) {
    fact_lines = output.substr(0, at);
    version_output = output.substr(at + kMarker.size());
  } else if (output.ends_with("version-follows\n")) {
    // Reached only when no newline comes before the marker, for instance when it is the whole
    // output; no version is read then.
    fact_lines = output.substr(0, output.size() - std::string_view("version-follows\n").size());
  }
  bool any_sshd = false, refused = false;
  while (!fact_lines.empty()) {
    const std::size_t lf = fact_lines.find('\n');
    const std::string_view line = fact_lines.substr(0, lf);
    fact_lines = lf == std::string_view::npos ? std::string_view{} : fact_lines.substr(lf + 1);
    // Splits at the first `=`, so a value may itself contain one.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = vok_core::text::trim_white_space(line.substr(eq + 1));
    if (key == "user") {
      f.user = value;
    } else if (key == "uname") {
      f.uname = value;
    } else if (key == "systemd") {
      f.systemd = value == "yes";
    } else if (key == "installed") {
      f.installed = value == "yes";
    } else if (key == "disk") {
      // In units of 1024 bytes, from the fourth column of `df -Pk`.
      f.disk = unsigned_of(value);
    } else if (key == "linger" || key == "Linger") {
      // The script prints `linger=yes` itself when the linger file exists; `Linger=` is loginctl's
      // own spelling.
      f.linger = value == "yes" ? Tri::yes : value == "no" ? Tri::no : Tri::undetermined;
    } else if (key == "libc") {
      const std::string low = vok_core::text::ascii_lower(value);
      f.libc.reset();
      if (low.find("musl") != std::string::npos) {
        f.libc = "musl";
      } else if (low.find("glibc") != std::string::npos ||
                 low.find("gnu libc") != std::string::npos || low.starts_with("ldd")) {
        // The version is the last word that begins with a digit: `ldd (ubuntu glibc 2.35-0ubuntu3)
        // 2.35` gives `glibc 2.35`, as does getconf's `glibc 2.35`. Searching from the front would
        // find the package's version first.
        const auto w = words_of(low);
        for (auto it = w.rbegin(); it != w.rend(); ++it)
          if (!it->empty() && (*it)[0] >= '0' && (*it)[0] <= '9') {
            f.libc = "glibc " + std::string(*it);
            break;
          }
      }
    } else if (key == "sshd") {
      any_sshd = true;
      // The settings arrive on separate lines, and one refusal outweighs the others.
      refused = refused || forwarding_refused(value);
    } else if (key == "sha256") {
      // The digest tool prints the digest, then the path. Anything but 64 characters leaves no
      // digest, and `install_build` then compares versions instead.
      const auto w = words_of(value);
      if (!w.empty() && w[0].size() == 64)
        f.sha256 = vok_core::text::ascii_lower(w[0]);
      else
        f.sha256.reset();
    }
  }
  // Without an sshd line the field keeps its initial value, so silence from `sshd -T` is not read
  // as permission or refusal.
  if (any_sshd) f.forwarding = refused ? Tri::no : Tri::yes;
  if (f.installed && version_output) f.version = contract.version_of(*version_output);
  const auto w = words_of(f.uname);
  // `Linux amd64` becomes `linux` and `x86_64`; `Darwin arm64` becomes `macos` and `aarch64`.
  // Other names are kept as reported.
  if (!w.empty()) f.os = w[0] == "Linux" ? "linux" : w[0] == "Darwin" ? "macos" : std::string(w[0]);
  if (w.size() > 1)
    f.arch = (w[1] == "x86_64" || w[1] == "amd64")    ? "x86_64"
             : (w[1] == "aarch64" || w[1] == "arm64") ? "aarch64"
                                                      : std::string(w[1]);
  f.supported = (f.os == "linux" && (f.arch == "x86_64" || f.arch == "aarch64")) ||
                (f.os == "macos" && f.arch == "aarch64");
  return f;
}

}  // namespace setup

namespace ssh {

// Resolves the target's ssh settings first, then logs in once to prove that it can be reached. The
// settings are returned only if both succeed.
Reached<config::KnownHost> Session::connect(const CancelToken& cancel) const {
  auto known = ssh_.resolve(target_, cancel);
  if (!known)
    return std::unexpected(
        Failure::make(Step::connect, FailureKind::other,
                      fmt::format("ssh could not read its settings for {}", target_.host)));
  // `true` does nothing and succeeds, so a non-zero status points to the connection or login, not
  // to the command.
  const std::vector<std::string> words{"true"};
  auto ran = VOK_TRY(run_words(NoInput{}, std::chrono::seconds(45), words, Step::connect, cancel));
  if (ran.code != 0)
    return std::unexpected(
        Failure::make(Step::connect, FailureKind::unreachable,
                      fmt::format("Could not reach {}: {}", target_.host, ran.last_line())));
  return *known;
}

Reached<setup::Facts> Session::look(const setup::ServeContract& contract,
                                    const CancelToken& cancel) const {
  // The name becomes part of remote paths, so it is checked before any are built.
  const std::string name = VOK_TRY(setup::checked_name(contract, Step::look));
  const std::string home = VOK_TRY(this->home(Step::look, cancel));
  const auto paths = setup::Paths::make(home, name);
  // The script takes the program's path as `$1` and shifts it away; what remains in `$@` is the
  // complete version command.
  std::vector<std::string> args{paths.program_path};
  for (auto& w : setup::program(contract, paths, contract.version_args())) args.push_back(w);
  auto ran =
      VOK_TRY(script(NoInput{}, std::chrono::seconds(60), kFactsScript, args, Step::look, cancel));
  setup::Facts facts = setup::read_facts(contract, home, ran.out);
  // The script ends with `exit 0` whatever it finds, so a missing `uname` is the sign that it did
  // not run properly. This test must precede the support test, which an empty `uname` would also
  // fail, with a misleading message.
  if (facts.uname.empty())
    return std::unexpected(
        Failure::make(Step::look, FailureKind::other,
                      fmt::format("Could not look at {}: {}", target_.host, ran.last_line())));
  if (!facts.supported)
    return std::unexpected(
        Failure::make(Step::look, FailureKind::unsupported,
                      fmt::format("{} runs {}; VOK runs on Linux x86_64 and arm64, and macOS arm64",
                                  target_.host, facts.uname)));
  // Only a definite no stops here; an undetermined answer passes.
  if (facts.forwarding == setup::Tri::no)
    return std::unexpected(
        Failure::make(Step::look, FailureKind::no_forwarding,
                      fmt::format("{} does not allow forwarding (sshd_config)", target_.host)));
  return facts;
}

// Fetches about the last 20 lines to attach to a start failure. It is best effort: if the script
// cannot be run the list is empty, so the caller's own failure is still the one reported.
std::vector<std::string> Session::service_log(const setup::Paths& paths, bool systemd,
                                              const CancelToken& cancel) const {
  // The journal is looked up by unit name, the background log by file path.
  const std::vector<std::string> args{systemd ? paths.unit_name : paths.log_file};
  auto ran = script(
      NoInput{}, std::chrono::seconds(30),
      systemd
          ? std::string_view(
                R"SH(journalctl --user -u "$1" -n 20 --no-pager 2>/dev/null || systemctl --user status "$1" --no-pager 2>&1 | tail -n 20)SH")
          : std::string_view(R"SH(tail -n 20 "$1" 2>/dev/null)SH"),
      args, Step::start, cancel);
  if (!ran) return {};
  std::vector<std::string> out;
  std::string_view text = ran->out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    out.emplace_back(text.substr(0, lf));
    // Needed for a last line without a newline: `npos + 1` wraps to 0, so nothing would be removed
    // and the loop would not end. Text that ends in a newline adds no empty last line.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace ssh

}  // namespace vok_reach
