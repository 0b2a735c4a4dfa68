// The Unix-socket tunnel and its keep-alive thread (tunnel.hpp).
//
// One attempt runs one "ssh -N -L local:remote": it counts as up once a connection to the
// local socket reaches the other side (the remote server accepts and waits for the request,
// so a read of one second runs out). A forwarded connection that is closed at once was refused
// there: when the remote socket answers a direct probe, the ssh server forbids forwarding.
#include "vok_reach/tunnel.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>

#include "run.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_reach::tunnel {

namespace {

namespace fs = std::filesystem;
using vok_os::sync::CancelToken;
using Clock = vok_os::sync::Clock;
using namespace std::chrono_literals;

// Checks a path when the socket may be made, exits 0 when the remote server answers at it.
constexpr std::string_view kProbeScript = R"SH(s=$1
[ -S "$s" ] || exit 1
command -v curl >/dev/null 2>&1 || exit 0
curl -s -o /dev/null --max-time 3 --unix-socket "$s" http://localhost/
)SH";

// The last 20 lines ssh wrote to its error output, read on a thread of its own.
class ErrLines {
 public:
  explicit ErrLines(std::optional<vok_os::fs::File> stream) {
    if (!stream) return;
    reader_ = vok_os::sync::spawn_named("vok-tunnel-err", [this, f = std::move(*stream)]() mutable {
      std::string partial;
      char buf[4096];
      while (true) {
        auto ready = vok_os::sync::wait_readable(f.fd(), stop_);
        if (!ready || *ready != vok_os::sync::FdWait::ready) break;
        const ssize_t n = ::read(f.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t lf;
        while ((lf = partial.find('\n')) != std::string::npos) {
          add(partial.substr(0, lf));
          partial.erase(0, lf + 1);
        }
        if (partial.size() > 64 * 1024) partial.clear();
      }
      if (!partial.empty()) add(partial);
    });
  }
  ~ErrLines() {
    stop_.cancel();
    if (reader_.joinable()) reader_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(vok_core::text::lossy_utf8(line));
    while (lines_.size() > 20) lines_.pop_front();
  }
  CancelToken stop_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::jthread reader_;
};

enum class Reached { up, refused, none };

// Connects to the local socket and reads for a second, sending nothing: up when data comes or
// the read runs out (the server took the connection and waits for the client to speak);
// refused when the connection ends at once (nothing there took it); none when nothing accepts
// yet.
Reached try_local(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reached::none;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  p.copy(addr.sun_path, sizeof addr.sun_path - 1);
  Reached out = Reached::none;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, 1000);
    if (r == 0) {
      out = Reached::up;
    } else {
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      out = n > 0 ? Reached::up : Reached::refused;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

bool socket_path_ok(std::string_view path) {
  return path.size() <= 103 && path.starts_with('/') && path.find(':') == std::string_view::npos;
}

struct Tunnel::Impl {
  ssh::Ssh ssh;
  target::Target target;
  fs::path local;
  std::string remote;
  vok_os::sync::Watch<TunnelState>::Sender state;
  vok_os::sync::Watch<TunnelState>::Receiver seen;
  CancelToken stop;
  std::jthread keeper;

  // What ssh said before it ended, after a moment for its last lines.
  Down ended_reason(ErrLines& err) {
    stop.sleep_for(100ms);
    return Down{reason(err.lines())};
  }

  std::string reason(const std::vector<std::string>& lines) const {
    std::string joined;
    for (const auto& l : lines) {
      if (!joined.empty()) joined += '\n';
      joined += l;
    }
    if (vok_core::text::ascii_lower(joined).find("administratively prohibited") !=
        std::string::npos)
      return fmt::format("{} does not allow forwarding (sshd_config)", target.host);
    const std::string line = ssh::last_line(joined);
    return line.empty() ? fmt::format("{} is not answering", target.host)
                        : fmt::format("{} is not answering: {}", target.host, line);
  }

  bool probe() const {
    auto cmd = ssh.command();
    cmd.arg("-T");
    for (const char* o : {"BatchMode=yes", "ConnectTimeout=15", "ControlMaster=no",
                          "ControlPath=none", "RemoteCommand=none", "ClearAllForwardings=yes"})
      cmd.arg("-o").arg(o);
    const std::vector<std::string> words{"sh", "-c", std::string(kProbeScript), "sh", remote};
    cmd.arg("--").arg(target.text()).arg(target::command_line(words));
    auto ran = detail::run_collect(std::move(cmd), ssh::NoInput{}, 20s, stop);
    return ran && ran->code == 0;
  }

  // One attempt: whether it came up, and the state it ended in.
  std::pair<bool, Down> once() {
    std::error_code ec;
    fs::remove(local, ec);
    auto cmd = ssh.command();
    cmd.arg("-N").arg("-T");
    for (const char* o :
         {"BatchMode=yes", "ConnectTimeout=15", "ControlMaster=no", "ControlPath=none",
          "ExitOnForwardFailure=yes", "StreamLocalBindUnlink=yes", "ServerAliveInterval=15",
          "ServerAliveCountMax=3", "RemoteCommand=none"})
      cmd.arg("-o").arg(o);
    cmd.arg("-L").arg(local.string() + ":" + remote).arg("--").arg(target.text());
    cmd.streams({.output = vok_os::process::Stdio::null, .error = vok_os::process::Stdio::piped});
    // Tied to this process: a program killed outright leaves no forward behind.
    auto child = vok_os::process::spawn_tied(std::move(cmd), SIGKILL);
    if (!child) return {false, Down{"Could not start ssh: " + child.error().message()}};
    vok_os::process::Tree tree(*child);
    ErrLines err(child->take_stderr());
    const auto deadline = Clock::now() + 40s;
    while (!stop.cancelled()) {
      auto exited = child->wait_until(stop, Clock::now() + 50ms);
      if (exited) return {false, ended_reason(err)};
      if (exited.error().kind() == vok_os::IoErrorKind::interrupted) break;
      if (fs::exists(local, ec)) {
        const Reached r = try_local(local);
        if (r == Reached::up) {
          state.send(Up{});
          (void)child->wait(stop);
          if (stop.cancelled()) break;
          return {true, ended_reason(err)};
        }
        if (r == Reached::refused) {
          stop.sleep_for(100ms);
          std::string why = reason(err.lines());
          if (why.find("forwarding") == std::string::npos && probe())
            why = fmt::format("{} does not allow forwarding (sshd_config)", target.host);
          return {false, Down{why}};
        }
      }
      if (Clock::now() >= deadline)
        return {false, Down{fmt::format("{} did not answer", target.host)}};
    }
    return {false, Down{"stopped"}};
  }

  void keep() {
    auto pause = 1s;
    while (!stop.cancelled()) {
      auto [came_up, down] = once();
      if (stop.cancelled()) break;
      if (came_up) pause = 1s;
      state.send(std::move(down));
      if (stop.sleep_for(pause)) break;
      pause = std::min<std::chrono::seconds>(pause * 2, 60s);
    }
  }
};

bool Tunnel::folder_fits(const fs::path& folder) {
  // A local socket is named by 16 hexadecimal digits and ".sock".
  return socket_path_ok((folder / "0000000000000000.sock").string());
}

vok_os::IoResult<std::unique_ptr<Tunnel>> Tunnel::open(ssh::Ssh ssh, target::Target target,
                                                       const fs::path& folder,
                                                       std::string remote_socket) {
  VOK_TRY(ssh::private_dir(folder));
  const std::vector<std::string> texts{ssh.config() ? ssh.config()->string() : std::string(),
                                       target.text(), remote_socket};
  fs::path local = folder / (ssh::short_hash(texts) + ".sock");
  for (const std::string& p : {local.string(), remote_socket})
    if (!socket_path_ok(p))
      return std::unexpected(
          vok_os::IoError(vok_os::IoErrorKind::invalid_input,
                          fmt::format("This path cannot be a socket for the tunnel: {}", p)));
  auto [tx, rx] = vok_os::sync::Watch<TunnelState>::channel(Opening{});
  auto impl = std::make_unique<Impl>(Impl{.ssh = std::move(ssh),
                                          .target = std::move(target),
                                          .local = std::move(local),
                                          .remote = std::move(remote_socket),
                                          .state = std::move(tx),
                                          .seen = std::move(rx),
                                          .stop = CancelToken(),
                                          .keeper = {}});
  Impl* raw = impl.get();
  impl->keeper = vok_os::sync::spawn_named("vok-tunnel", [raw] { raw->keep(); });
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(impl)));
}

Tunnel::Tunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tunnel::~Tunnel() {
  impl_->stop.cancel();
  if (impl_->keeper.joinable()) impl_->keeper.join();
  std::error_code ec;
  fs::remove(impl_->local, ec);
}

const fs::path& Tunnel::path() const {
  return impl_->local;
}

TunnelState Tunnel::state() const {
  return impl_->seen.borrow();
}

vok_os::sync::Watch<TunnelState>::Receiver Tunnel::watch() const {
  return impl_->state.subscribe();
}

TunnelState Tunnel::settled(std::chrono::milliseconds limit, const CancelToken& cancel) const {
  auto rx = impl_->state.subscribe();
  const auto deadline = Clock::now() + limit;
  while (true) {
    TunnelState now = rx.borrow_and_update();
    if (!std::holds_alternative<Opening>(now)) return now;
    if (!rx.changed_until(cancel, deadline)) return rx.borrow();
  }
}

}  // namespace vok_reach::tunnel
