// Removing a computer: the keys sent there forgotten there, the server uninstalled there
// (its token revoked first), then every trace of it forgotten here (computers.hpp).
#include <fmt/format.h>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/computers/computers.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_reach/setup.hpp"
#include "vok_reach/ssh.hpp"
#include "vok_reach/tunnel.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_desktop::computers {

namespace {

using vok_host::HostError;
using Value = vok_core::json::Value;
using vok_reach::Step;
using namespace std::chrono_literals;

// Runs the server's revoke command when the program is still there; a server removed by hand
// is no error.
constexpr std::string_view kRevokeScript = R"SH([ -x "$1" ] || exit 0; shift; exec "$@")SH";

// Stops and removes the service (its unit, or the process of its pid file when that process is
// this server), its socket, pid file, log, program (with the digest file an install by an
// earlier version of this program kept beside it) and the companions named after the store,
// the folders when empty, and the store when one is named. Every step tolerates what is gone
// already.
constexpr std::string_view kUninstallScript =
    R"SH(u=$1; f=$2; pf=$3; b=$4; s=$5; st=$6; d=$7; store=$8; shift 8
if command -v systemctl >/dev/null 2>&1 && [ -e "$f" ]; then
  systemctl --user disable --now "$u" >/dev/null 2>&1
  rm -f "$f"
  systemctl --user daemon-reload >/dev/null 2>&1
fi
if [ -e "$pf" ]; then
  p=$(cat "$pf")
  if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
    if { [ -r "/proc/$p/cmdline" ] && grep -qaF -- "$b" "/proc/$p/cmdline"; } || ps -o command= -p "$p" 2>/dev/null | grep -qF -- "$b"; then
      kill "$p"
    fi
  fi
fi
rm -rf "$s"
rm -f "$pf" "$st/serve.log" "$b" "$b.previous" "$b.sha256"
for c in "$@"; do rm -f "$d/$c"; done
rmdir "$st/sock" "$st" "$d" 2>/dev/null
if [ -n "$store" ]; then rm -rf -- "$store"; fi
exit 0
)SH";

}  // namespace

vok_host::Status Computers::remove(std::string_view name, bool delete_store, bool here_only,
                                   const vok_os::sync::CancelToken& cancel) {
  namespace held = vok_interact::held;
  auto r = record(name);
  if (!r) return std::unexpected(HostError(fmt::format("{} is not added here", name)));
  if (!here_only) {
    const auto keys = held::keys_sent(*parts_.engine, name);
    if (!keys.empty()) {
      if (parts_.links->state(name) != vok_interact::links::State::Ok)
        return std::unexpected(HostError(fmt::format(
            "{} is not answering, so the keys this computer sent there cannot be forgotten "
            "there. Remove it here only, and they stay on {}",
            name, name)));
      Value forget = Value::object();
      for (const auto& [provider, digest] : keys) forget[provider] = digest;
      auto answered = parts_.links->chat(name, "chat_key", Value{{"forget", std::move(forget)}});
      if (!answered) return std::unexpected(answered.error());
    }
  }
  if (!here_only && !r->url) {
    auto ssh = vok_reach::ssh::Ssh::system(parts_.setup.ssh_config);
    if (!ssh) return std::unexpected(HostError("this computer has no ssh"));
    auto target = vok_reach::target::Target::parse(r->target);
    if (!target) return std::unexpected(HostError(target.error()));
    const auto folder = VOK_TRY(private_folder("ssh"));
    auto session = vok_reach::ssh::Session::make(*ssh, *target, folder);
    if (!session) return std::unexpected(HostError(session.error().message()));
    const auto uninstall = [&]() -> vok_reach::Reached<void> {
      const auto& contract = *parts_.setup.contract;
      const std::string program_name =
          VOK_TRY(vok_reach::setup::checked_name(contract, Step::remove));
      auto home = session->run(vok_reach::ssh::NoInput{}, 30s, R"(printf '%s\n' "$HOME")",
                               Step::remove, cancel);
      if (!home) return std::unexpected(home.error());
      // The last line it printed, white space trimmed.
      const std::string last = vok_reach::ssh::last_line(home->out);
      if (home->code != 0 || !last.starts_with('/'))
        return std::unexpected(vok_reach::Failure::make(
            Step::remove, vok_reach::FailureKind::other,
            fmt::format("{} did not say where its home folder is", target->text())));
      const auto paths = vok_reach::setup::Paths::make(last, program_name);
      std::vector<std::string> revoke{paths.program_path};
      for (auto& w : vok_reach::setup::program(contract, paths, contract.revoke_args(r->token)))
        revoke.push_back(std::move(w));
      auto revoked = VOK_TRY(session->script(vok_reach::ssh::NoInput{}, 60s, kRevokeScript, revoke,
                                             Step::remove, cancel));
      if (revoked.code != 0)
        return std::unexpected(
            vok_reach::Failure::make(Step::remove, vok_reach::FailureKind::other,
                                     fmt::format("Could not revoke the token on {}: {}",
                                                 target->text(), revoked.last_line())));
      std::string store;
      if (delete_store && contract.store())
        store = VOK_TRY(vok_reach::setup::checked_store(*contract.store(), Step::remove));
      std::vector<std::string> args{paths.unit_name, paths.unit_file,
                                    paths.pid_file,  paths.program_path,
                                    paths.socket,    paths.state,
                                    paths.dir,       store.empty() ? "" : last + "/" + store};
      for (auto& c : companions()) args.push_back(std::move(c));
      auto removed = VOK_TRY(session->script(vok_reach::ssh::NoInput{}, 60s, kUninstallScript, args,
                                             Step::remove, cancel));
      if (removed.code != 0)
        return std::unexpected(vok_reach::Failure::make(
            Step::remove, vok_reach::FailureKind::other,
            fmt::format("Could not remove from {}: {}", target->text(), removed.last_line())));
      return {};
    };
    const auto done = uninstall();
    session->close_master(cancel);
    if (!done) return std::unexpected(HostError(done.error().message));
  }
  held::forget_keys_sent(*parts_.engine, name);
  (void)parts_.engine->store()->records().put("computer_removed", name, "",
                                              Value{{"name", std::string(name)}});  // a marker only
  std::shared_ptr<vok_reach::tunnel::Tunnel> closed;
  {
    std::lock_guard lock(mutex_);
    if (auto it = tunnels_.find(name); it != tunnels_.end()) {
      closed = std::move(it->second);
      tunnels_.erase(it);
    }
  }
  closed.reset();  // the tunnel's ssh and local socket end here
  parts_.links->remove(name);
  (void)parts_.setup.secrets->remove(secret_name(name));  // a failure leaves only a secret
  if (auto deleted = parts_.engine->store()->records().remove("computer", name); !deleted)
    return std::unexpected(HostError(deleted.error()));
  for (const auto& chat : held::list(*parts_.engine, std::nullopt))
    if (chat.place == name) (void)held::forget(*parts_.engine, chat.session);  // best effort
  return {};
}

}  // namespace vok_desktop::computers
