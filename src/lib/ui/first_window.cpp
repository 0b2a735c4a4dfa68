// The one window program of a store (first_window.hpp).
#include "vok_desktop/ui/first_window.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_desktop/error.hpp"
#include "vok_os/env.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/private_dir.hpp"
#include "vok_os/log.hpp"

namespace vok_desktop::ui {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShown = "shown\n";
// How often a later launch tries again to reach a first one that holds the lock but does not
// listen yet (it binds its socket right after taking the lock).
constexpr std::chrono::milliseconds kRetry{25};

std::string errno_text(int error) {
  return std::strerror(error);
}

// Where the first window listens: the store's "window.sock", else the runtime folder's file
// named by the store's digest; none when neither fits a socket's address.
std::optional<fs::path> socket_path(const fs::path& store) {
  const auto fits = [](const fs::path& p) {
    return p.native().size() < sizeof(sockaddr_un{}.sun_path);
  };
  if (fs::path in_store = store / "window.sock"; fits(in_store)) return in_store;
  const auto runtime = vok_os::env::get("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  const auto digest = vok_core::hash::sha256(fs::absolute(store).string());
  const fs::path named = fs::path(*runtime) / ("vok-desktop-window-" +
                                               vok_core::hash::to_hex(digest.data(), 8) + ".sock");
  if (fits(named)) return named;
  return std::nullopt;
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path, path.c_str(), path.native().size());
  return at;
}

// A listening socket at `path` (a stale file there removed first: the lock is ours).
std::optional<vok_os::fs::File> listen_at(const fs::path& path) {
  vok_os::fs::File s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.is_open()) return std::nullopt;
  ::unlink(path.c_str());
  const sockaddr_un at = address_of(path);
  const mode_t before = ::umask(0077);  // the socket file is the user's alone
  const bool bound = ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::umask(before);
  if (!bound || ::listen(s.fd(), 16) != 0) return std::nullopt;
  return s;
}

// Asks the first window to come forward and waits for its answer until `until`.
DesktopResult<void> ask_forward(const std::optional<fs::path>& path,
                                std::chrono::steady_clock::time_point until) {
  if (!path) return std::unexpected(DesktopError("VOK is already open on this store"));
  std::string why;
  for (;;) {
    vok_os::fs::File s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.is_open()) return std::unexpected(DesktopError(errno_text(errno)));
    const sockaddr_un at = address_of(*path);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
      std::string answer;
      char buffer[16];
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{s.fd(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const auto n = ::read(s.fd(), buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() >= kShown.size()) break;
      }
      if (answer == kShown) return {};
      return std::unexpected(DesktopError("VOK is already open on this store and did not answer"));
    }
    why = errno_text(errno);
    if (std::chrono::steady_clock::now() + kRetry >= until) break;
    std::this_thread::sleep_for(kRetry);
  }
  return std::unexpected(DesktopError(fmt::format("VOK is already open on this store: {}", why)));
}

}  // namespace

struct FirstWindow::State {
  vok_os::fs::File lock;
  std::optional<vok_os::fs::File> socket;
  std::optional<fs::path> socket_file;
};

FirstWindow::FirstWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

FirstWindow::~FirstWindow() {
  if (state_ && state_->socket_file) ::unlink(state_->socket_file->c_str());
}

DesktopResult<FirstWindow::Claimed> FirstWindow::claim(const fs::path& store,
                                                       std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // A new store is made the user's alone; an existing one is left as it is (its own checks
  // come with what reads it).
  std::error_code missing;
  if (!fs::exists(store, missing))
    if (auto made = vok_os::fs::private_dir(store); !made)
      return std::unexpected(DesktopError(made.error().message()));
  auto lock = vok_os::fs::File::open(store / "window.lock", O_RDWR | O_CREAT, 0600);
  if (!lock) return std::unexpected(DesktopError(lock.error().message()));
  const auto path = socket_path(store);
  if (::flock(lock->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return std::unexpected(
          DesktopError(fmt::format("{}: {}", (store / "window.lock").string(), errno_text(errno))));
    VOK_TRY(ask_forward(path, until));
    return Claimed(Forwarded{});
  }
  auto state = std::make_unique<State>();
  state->lock = std::move(*lock);
  if (path) {
    state->socket = listen_at(*path);
    if (state->socket) state->socket_file = *path;
  }
  if (!state->socket)
    vok_os::log::warn("vok_desktop", "a later start cannot bring this window forward",
                      {{"error", path ? errno_text(errno) : std::string("no socket fits")}});
  return Claimed(std::shared_ptr<FirstWindow>(new FirstWindow(std::move(state))));
}

int FirstWindow::listener() const {
  return state_->socket ? state_->socket->fd() : -1;
}

std::size_t FirstWindow::answer(const std::function<void()>& come_forward) const {
  if (!state_->socket) return 0;
  std::vector<vok_os::fs::File> waiting;
  for (;;) {
    vok_os::fs::File c(
        ::accept4(state_->socket->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c.is_open()) break;
    waiting.push_back(std::move(c));
  }
  if (waiting.empty()) return 0;
  if (come_forward) come_forward();
  for (const auto& c : waiting)
    (void)!::send(c.fd(), kShown.data(), kShown.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return waiting.size();
}

}  // namespace vok_desktop::ui
