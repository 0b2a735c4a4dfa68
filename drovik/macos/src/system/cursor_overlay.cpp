// The overlay's endpoint, its sending side and the overlay process's control loop.
#include "drovik_macos/system/cursor_overlay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "drovik_core/session/session.hpp"
#include "drovik_core/storage/file_lock.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/system/roles.hpp"
#include "drovik_macos/system/subprocess.hpp"
#include "drovik_macos/x11/overlay_drawing.hpp"
#include "drovik_macos/x11/x_lost.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/command.hpp"

namespace drovik_macos::system::cursor_overlay {

using drovik_core::AdapterError;
using drovik_core::CursorOverlayControl;
using drovik_core::ErrorCode;
using drovik_core::Result;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPrefix = ".cursor-overlay-";
constexpr std::string_view kChildVariable = "DROVIK_CURSOR_OVERLAY_CHILD";
constexpr std::string_view kSocketVariable = "DROVIK_CURSOR_OVERLAY_SOCKET";
constexpr std::string_view kMarker = "v2";
constexpr std::size_t kLimit = drovik_core::cursor_overlay::kTransportLimit;

AdapterError internal(std::string message) {
  return AdapterError(ErrorCode::internal, std::move(message));
}

AdapterError os_error(std::string message, int error) {
  return internal(std::move(message)).with_platform_detail(std::generic_category().message(error));
}

// The control's bytes for the wire: a control the JSON writer cannot write is "Could not
// encode macOS cursor overlay control" with the writer's text; the transport limit's error
// is kept as it is.
Result<std::string> wire_bytes(const CursorOverlayControl& control) {
  auto bytes = drovik_core::cursor_overlay::encode(control);
  if (!bytes && bytes.error().code() == ErrorCode::internal)
    return std::unexpected(internal("Could not encode macOS cursor overlay control")
                               .with_platform_detail(bytes.error().message()));
  return bytes;
}

Result<fs::path> state_root() {
  auto root = drovik_core::session::drovik_dir();
  if (!root) return std::unexpected(AdapterError(ErrorCode::invalid_args, root.error().display()));
  return std::move(*root);
}

std::chrono::milliseconds left(Instant deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0ms;
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

bool set_timeout(int fd, int option, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A socket descriptor closed on every road.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool unix_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& bytes = path.native();
  if (bytes.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, bytes.data(), bytes.size());
  return true;
}

// A connected socket; none when nobody listens there (no file, or a stale one).
Result<std::optional<Socket>> connect_to(const fs::path& path) {
  sockaddr_un address;
  if (!unix_address(path, address))
    return std::unexpected(os_error("Could not connect to the macOS cursor overlay", ENAMETOOLONG));
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0)
    return std::unexpected(os_error("Could not connect to the macOS cursor overlay", errno));
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ECONNREFUSED) return std::optional<Socket>();
    return std::unexpected(os_error("Could not connect to the macOS cursor overlay", e));
  }
  return std::optional<Socket>(std::move(s));
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected(os_error("Could not send the cursor overlay control", errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

const drovik_core::CursorPhase* phase_of(const CursorOverlayControl& control) {
  if (const auto* p = std::get_if<CursorOverlayControl::Present>(&control.kind))
    return &p->instruction.phase;
  return nullptr;
}

bool is(const CursorOverlayControl& control, auto kind_tag) {
  return std::holds_alternative<decltype(kind_tag)>(control.kind);
}

// Whether the manifest lets an overlay of this session (and agent) run.
bool manifest_allows(std::string_view session_id, const std::optional<std::string>& agent_id) {
  auto manifest = drovik_core::session::read_manifest(session_id);
  if (!manifest || !*manifest) return false;
  const auto& m = **manifest;
  if (m.ended()) return false;
  if (!m.cursor_overlay.enabled) return false;
  return !m.cursor_overlay.multi_agent || agent_id.has_value();
}

}  // namespace

// ---- endpoint ----

namespace endpoint {

std::string key(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const auto part : parts)
    for (const char c : part) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
  return fmt::format("{:016x}", h);
}

fs::path socket_for_name(const fs::path& root, std::string_view name) {
  fs::path joined = root / std::string(name);
  if (joined.native().size() >= 100) return private_fallback_root() / std::string(name);
  return joined;
}

fs::path path_for_root(const fs::path& root, std::string_view session_id,
                       const std::optional<std::string>& agent_id) {
  const std::string session = key({root.native(), session_id, "v2"});
  std::string name = std::string(kPrefix) + session;
  if (agent_id) name += "-" + key({root.native(), *agent_id, "agent"});
  return socket_for_name(root, name + ".sock");
}

fs::path legacy_path_for_root(const fs::path& root, std::string_view session_id) {
  return socket_for_name(root, std::string(kPrefix) + key({root.native(), session_id}) + ".sock");
}

fs::path private_fallback_root() {
  return fs::path("/tmp") / fmt::format("drovik-{}", ::geteuid());
}

Result<bool> validate_private_directory(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error("Could not verify the cursor overlay socket directory", errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(
        internal("Cursor overlay socket directory is not private to the current user"));
  return true;
}

Result<void> ensure_socket_parent(const fs::path& socket) {
  const fs::path fallback = private_fallback_root();
  if (socket.parent_path().lexically_normal() != fallback.lexically_normal()) return {};
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(
        os_error("Could not create the private cursor overlay socket directory", errno));
  const bool present = VOK_TRY(validate_private_directory(fallback));
  if (!present) return std::unexpected(internal("Cursor overlay socket directory is missing"));
  return {};
}

Result<void> validate_socket_path(const fs::path& socket) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error("Could not verify the cursor overlay socket", errno));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(internal("Cursor overlay socket is not owned by the current user"));
  return {};
}

Result<fs::path> path(std::string_view session_id, const std::optional<std::string>& agent_id) {
  const fs::path root = VOK_TRY(state_root());
  fs::path socket = path_for_root(root, session_id, agent_id);
  VOK_TRY(ensure_socket_parent(socket));
  VOK_TRY(validate_socket_path(socket));
  return socket;
}

Result<fs::path> legacy_path(std::string_view session_id) {
  const fs::path root = VOK_TRY(state_root());
  fs::path socket = legacy_path_for_root(root, session_id);
  VOK_TRY(ensure_socket_parent(socket));
  VOK_TRY(validate_socket_path(socket));
  return socket;
}

Result<fs::path> lock_path() {
  const fs::path root = VOK_TRY(state_root());
  return root / ".cursor-overlay-start.lock";
}

}  // namespace endpoint

// ---- spawn ----

namespace spawn {

namespace {

// The lock's folder (the state folder) is made by the private-file layer, private as every
// private file's parent must be.
Result<drovik_core::storage::FileLock> startup_lock(const fs::path& lock, Instant deadline) {
  const auto d = VOK_TRY(
      drovik_core::Deadline::detached_after(static_cast<std::uint64_t>(left(deadline).count())));
  return drovik_core::storage::FileLock::acquire(lock, d, "cursor overlay startup lock");
}

void retire_legacy(const CursorOverlayControl& control, Instant deadline) {
  auto legacy = endpoint::legacy_path(control.session_id());
  if (!legacy) return;
  (void)send_until(
      *legacy, CursorOverlayControl{CursorOverlayControl::Disable{control.session_id()}}, deadline);
}

// Kills the child and waits up to 2 s for it to be reaped.
bool terminate_child(vok_os::process::Child& child) {
  (void)child.kill();
  return drovik_macos::system::subprocess::poll_reap(child, std::chrono::steady_clock::now() + 2s);
}

void log_unconfirmed(std::string_view message, const CursorOverlayControl& control,
                     const std::string& error) {
  if (control.agent_id())
    vok_os::log::warn(
        "drovik_macos::system::cursor_overlay::spawn", message,
        {{"session", control.session_id()}, {"agent", *control.agent_id()}, {"error", error}});
  else
    vok_os::log::warn("drovik_macos::system::cursor_overlay::spawn", message,
                      {{"session", control.session_id()}, {"error", error}});
}

// The agent sockets of one session found in `folder`; a failure to list is recorded.
void scan(const fs::path& folder, std::string_view session_key, std::vector<fs::path>& found,
          std::optional<std::string>& failure) {
  const std::string prefix = std::string(kPrefix) + std::string(session_key) + "-";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    vok_os::log::warn("drovik_macos::system::cursor_overlay::spawn",
                      "cursor overlay sockets could not be listed");
    if (!failure) failure = ec.message();
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      vok_os::log::warn("drovik_macos::system::cursor_overlay::spawn",
                        "cursor overlay socket entry could not be read");
      if (!failure) failure = ec.message();
      break;
    }
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.size() != 21 || !rest.ends_with(".sock")) continue;
    if (!std::all_of(rest.begin(), rest.begin() + 16,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) continue;
    found.push_back(it->path());
  }
}

// Every overlay of the session: its own socket, the legacy one and every agent's.
Result<void> stop_all(const CursorOverlayControl& control) {
  const fs::path lock = VOK_TRY(endpoint::lock_path());
  const Instant deadline = std::chrono::steady_clock::now() + 4s;
  const auto held = VOK_TRY(startup_lock(lock, deadline));
  const fs::path root = VOK_TRY(state_root());
  std::vector<fs::path> candidates;
  fs::path session = endpoint::path_for_root(root, control.session_id(), std::nullopt);
  VOK_TRY(endpoint::ensure_socket_parent(session));
  candidates.push_back(std::move(session));
  candidates.push_back(VOK_TRY(endpoint::legacy_path(control.session_id())));
  std::vector<fs::path> folders{root};
  const fs::path sample = endpoint::path_for_root(root, control.session_id(), "agent");
  if (sample.parent_path() == endpoint::private_fallback_root() &&
      VOK_TRY(endpoint::validate_private_directory(endpoint::private_fallback_root())))
    folders.push_back(endpoint::private_fallback_root());
  std::optional<std::string> failure;
  const std::string session_key = endpoint::key({root.native(), control.session_id(), "v2"});
  for (const auto& folder : folders) scan(folder, session_key, candidates, failure);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::optional<AdapterError> pending;
  if (failure)
    pending = internal(
                  "Cursor overlay socket directory could not be fully listed; teardown was not "
                  "confirmed")
                  .with_platform_detail(*failure);
  for (const auto& socket : candidates) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(internal("Timed out stopping macOS cursor overlays"));
    auto sent = send_until(socket, control, deadline);
    if (!sent && !pending) pending = std::move(sent.error());
  }
  (void)held;
  if (pending) return std::unexpected(std::move(*pending));
  return {};
}

Result<void> spawn_self(const fs::path& socket, const CursorOverlayControl& control,
                        Instant deadline) {
  if (std::chrono::steady_clock::now() >= deadline)
    return std::unexpected(internal("Cursor overlay startup deadline elapsed"));
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(internal("Could not locate the cursor overlay executable")
                               .with_platform_detail(ec.message()));
  if (!roles::served_here()) return {};
  return spawn_program(exe, socket, control, deadline);
}

}  // namespace

Result<bool> send_until(const fs::path& socket, const CursorOverlayControl& control,
                        Instant deadline) {
  auto connected = VOK_TRY(connect_to(socket));
  if (!connected) return false;
  const int fd = connected->fd();
  auto time_left = left(deadline);
  if (time_left == 0ms) return std::unexpected(internal("Cursor overlay control deadline elapsed"));
  if (!set_timeout(fd, SO_SNDTIMEO, std::min<std::chrono::milliseconds>(time_left, 1000ms)))
    return std::unexpected(os_error("Could not bound the cursor overlay control write", errno));
  const std::string bytes = VOK_TRY(wire_bytes(control));
  VOK_TRY(write_all(fd, bytes));
  if (is(control, CursorOverlayControl::Enable{})) return true;
  if (::shutdown(fd, SHUT_WR) != 0)
    return std::unexpected(os_error("Could not finish the cursor overlay control", errno));
  time_left = left(deadline);
  if (time_left == 0ms)
    return std::unexpected(internal("Timed out stopping macOS cursor overlays"));
  const auto* phase = phase_of(control);
  const bool moving = phase && (*phase == drovik_core::CursorPhase::travel ||
                                *phase == drovik_core::CursorPhase::drag);
  if (!set_timeout(fd, SO_RCVTIMEO,
                   moving ? std::min<std::chrono::milliseconds>(time_left, 900ms) : time_left))
    return std::unexpected(os_error("Could not bound the cursor overlay acknowledgement", errno));
  char ack = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return true;
  const std::string why =
      n == 0 ? std::string("end of stream") : std::generic_category().message(errno);
  if (phase && *phase == drovik_core::CursorPhase::travel) {
    log_unconfirmed(
        "cursor overlay travel was not acknowledged; continuing without cursor confirmation",
        control, why);
    return std::unexpected(
        internal("macOS cursor overlay did not confirm cursor arrival").with_platform_detail(why));
  }
  if (phase && *phase == drovik_core::CursorPhase::effect) {
    log_unconfirmed(
        "cursor overlay effect was not acknowledged; continuing without effect confirmation",
        control, why);
    return std::unexpected(
        internal("macOS cursor overlay did not confirm cursor effect").with_platform_detail(why));
  }
  return std::unexpected(
      internal("macOS cursor overlay did not acknowledge the control").with_platform_detail(why));
}

Result<void> spawn_program(const fs::path& program, const fs::path& socket,
                           const CursorOverlayControl& control, Instant deadline) {
  if (std::chrono::steady_clock::now() >= deadline)
    return std::unexpected(internal("Cursor overlay startup deadline elapsed"));
  const std::string bytes = VOK_TRY(wire_bytes(control));
  vok_os::process::Command command(program);
  command.env(std::string(kChildVariable), std::string(kMarker))
      .env(std::string(kSocketVariable), socket.native())
      .process_group(0)
      .streams({.input = vok_os::process::Stdio::piped,
                .output = vok_os::process::Stdio::null,
                .error = vok_os::process::Stdio::null});
  auto started = command.spawn();
  if (!started)
    return std::unexpected(internal("Could not start the macOS cursor overlay")
                               .with_platform_detail(started.error().message()));
  vok_os::process::Child child = std::move(*started);
  auto input = child.take_stdin();
  if (!input) {
    return std::unexpected(internal(
        terminate_child(child) ? "Cursor overlay child did not expose its input pipe"
                               : "Cursor overlay child could not be reaped after startup failure"));
  }
  if (auto wrote = input->write_all(bytes); !wrote) {
    const std::string why = wrote.error().message();
    input.reset();
    return std::unexpected(
        (terminate_child(child)
             ? internal("Could not send the cursor overlay control")
             : internal("Cursor overlay child did not exit after startup failure"))
            .with_platform_detail(why));
  }
  input.reset();  // the end of input ends the first control
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(internal(
          terminate_child(child) ? "macOS cursor overlay did not become ready"
                                 : "Cursor overlay child did not exit after startup failure"));
    }
    auto probe = connect_to(socket);
    if (probe && *probe) break;  // the probe closes at once: the overlay reads an empty stream
    std::this_thread::sleep_for(10ms);
  }
  // A finished overlay never lingers unreaped.
  std::thread([child = std::move(child)]() mutable {
    (void)child.wait(vok_os::sync::CancelToken::never());
  }).detach();
  return {};
}

Result<void> update(const CursorOverlayControl& control) {
  VOK_TRY(control.validate());
  const bool starts =
      is(control, CursorOverlayControl::Enable{}) || is(control, CursorOverlayControl::Present{});
  if (starts) {
    if (!manifest_allows(control.session_id(), control.agent_id())) return {};
  } else if (is(control, CursorOverlayControl::Disable{}) || !control.agent_id()) {
    return stop_all(control);
  }
  const auto budget = is(control, CursorOverlayControl::Present{}) ? 900u : 4000u;
  const auto made = VOK_TRY(drovik_core::Deadline::after(budget));
  const Instant deadline = std::chrono::steady_clock::now() + made.remaining();
  const fs::path socket = VOK_TRY(endpoint::path(control.session_id(), control.agent_id()));
  if (VOK_TRY(send_until(socket, control, deadline))) return {};
  if (!control.agent_id()) retire_legacy(control, deadline);
  if (!starts) return {};
  const fs::path lock = VOK_TRY(endpoint::lock_path());
  const auto held = VOK_TRY(startup_lock(lock, deadline));
  if (VOK_TRY(send_until(socket, control, deadline))) return {};
  if (!child::session_active(control.session_id(), control.agent_id())) return {};
  auto started = spawn_self(socket, control, deadline);
  (void)held;
  return started;
}

}  // namespace spawn

// ---- child ----

namespace child {

namespace {

bool same_image(const std::optional<drovik_core::CursorImage>& a,
                const std::optional<drovik_core::CursorImage>& b) {
  if (!a || !b) return !a && !b;
  return a->path == b->path && a->hotspot.x == b->hotspot.x && a->hotspot.y == b->hotspot.y;
}

void apply_look(const drovik_core::CursorOverlayStyle& style,
                const drovik_core::CursorMotionProfile& motion, bool enable, OverlayState& state,
                OverlayDrawing& drawing) {
  state.motion = motion;
  if (enable) state.travel_count = 0;
  const bool changed = !same_image(state.style.images.arrow, style.images.arrow) ||
                       !same_image(state.style.images.pointer, style.images.pointer);
  state.style = style;
  drawing.style(style.fill_rgb(), style.rim_rgb(), style.accent_rgb(), style.size);
  if (changed) {
    drawing.apply_image(0, style.images.arrow);
    drawing.apply_image(1, style.images.pointer);
  }
}

Result<void> present_travel(const drovik_core::CursorOverlayInstruction& instruction,
                            OverlayState& state, OverlayDrawing& drawing) {
  const drovik_core::Point d = instruction.destination;
  if (instruction.phase == drovik_core::CursorPhase::effect)
    drawing.drag_end(instruction.drag_from.has_value(), d);
  const OverlayScreen screen = VOK_TRY(drawing.screen_at(d));
  const int rate = std::clamp(screen.frame_rate, 60, 120);
  const drovik_core::Rect label =
      drovik_core::cursor_overlay::layout::place_label(d, screen.visible, 232, 38);
  drovik_core::CursorOverlayInstruction drawn = instruction;
  if (!state.style.highlight) drawn = std::move(drawn).with_target(std::nullopt);
  std::vector<drovik_core::CursorPose> poses;
  if (screen.reduce_motion) {
    poses.push_back({d.x, d.y, 0});
  } else if (instruction.phase == drovik_core::CursorPhase::effect) {
    poses.push_back({d.x, d.y, 0});
    if (instruction.click && state.style.ripple) poses.push_back({d.x, d.y, 1});
  } else {
    drovik_core::Point start;
    if (state.position) {
      start = *state.position;
    } else {
      const auto& v = screen.visible;
      start = {std::clamp(d.x - 180, v.x, v.x + v.width),
               std::clamp(d.y + 108, v.y, v.y + v.height)};
    }
    auto motion = drovik_core::CursorMotion::shaped(state.motion, state.travel_count, start.x,
                                                    start.y, d.x, d.y);
    motion.click = instruction.click;
    motion.ripple = state.style.ripple;
    poses = motion_frames(motion, rate);
  }
  return drawing.run(poses, rate, drawn, screen.reduce_motion, label);
}

Result<void> present_drag(const drovik_core::CursorOverlayInstruction& instruction,
                          OverlayState& state, OverlayDrawing& drawing) {
  const drovik_core::Point o = instruction.drag_from.value_or(instruction.destination);
  const OverlayScreen screen = VOK_TRY(drawing.screen_at(o));
  const drovik_core::Rect label =
      drovik_core::cursor_overlay::layout::place_label(o, screen.visible, 232, 38);
  VOK_TRY(drawing.run({{o.x, o.y, 0}}, std::clamp(screen.frame_rate, 60, 120), instruction,
                      screen.reduce_motion, label));
  drawing.drag_begin(state.style.ripple && !screen.reduce_motion, o);
  return {};
}

Result<void> present(const drovik_core::CursorOverlayInstruction& instruction, bool counts,
                     OverlayState& state, OverlayDrawing& drawing) {
  if (instruction.phase == drovik_core::CursorPhase::drag)
    VOK_TRY(present_drag(instruction, state, drawing));
  else
    VOK_TRY(present_travel(instruction, state, drawing));
  state.position = instruction.phase == drovik_core::CursorPhase::drag && instruction.drag_from
                       ? *instruction.drag_from
                       : instruction.destination;
  if (counts && instruction.phase == drovik_core::CursorPhase::travel) ++state.travel_count;
  return {};
}

Result<void> cleanup(const fs::path& socket, OverlayDrawing& drawing) {
  drawing.stop();
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(os_error("Could not remove cursor overlay socket", errno));
  return {};
}

// Equal bytes, or equal component by component: doubled and trailing separators and "."
// components after the first do not count; ".." is a component like any other.
bool same_path(const std::string& given, const fs::path& expected) {
  if (given == expected.native()) return true;
  const auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    const bool absolute = p.starts_with('/');
    std::size_t at = 0;
    while (at <= p.size()) {
      const std::size_t end = std::min(p.find('/', at), p.size());
      const std::string_view part = p.substr(at, end - at);
      if (!part.empty() && (part != "." || (out.empty() && !absolute && at == 0)))
        out.push_back(part);
      at = end + 1;
    }
    return std::pair{absolute, out};
  };
  return components(given) == components(expected.native());
}

Result<std::unique_ptr<OverlayDrawing>> drawing_or_x11(std::unique_ptr<OverlayDrawing> given) {
  if (given) return given;
  return x11::open_overlay_drawing();
}

void acknowledge(int fd) {
  const char ack = 0x01;
  (void)::send(fd, &ack, 1, MSG_NOSIGNAL);
}

}  // namespace

Result<CursorOverlayControl> read_control(int fd, std::optional<Instant> deadline) {
  std::string bytes;
  char buffer[1024];
  while (bytes.size() <= kLimit) {
    if (deadline) {
      // Each read waits at most what is left of the budget, so a trickle cannot stretch it.
      const auto wait = left(*deadline);
      if (wait == 0ms)
        return std::unexpected(os_error("Could not read cursor overlay control", ETIMEDOUT));
      pollfd ready{fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0)
        return std::unexpected(os_error("Could not read cursor overlay control", errno));
      if (polled == 0) continue;
    }
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kLimit + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("Could not read cursor overlay control", errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kLimit)
    return std::unexpected(internal("Cursor overlay instruction exceeds the transport limit"));
  auto control = drovik_core::cursor_overlay::decode(bytes);
  if (!control)
    return std::unexpected(internal("Could not decode cursor overlay control")
                               .with_platform_detail(control.error().message()));
  VOK_TRY(control->validate());
  return std::move(*control);
}

std::vector<drovik_core::CursorPose> motion_frames(const drovik_core::CursorMotion& motion,
                                                   int frame_rate) {
  const double frame = 1000.0 / frame_rate;
  double total = static_cast<double>(motion.duration_ms + motion.dwell_ms);
  if (motion.click && motion.ripple) total += 300;
  std::vector<drovik_core::CursorPose> out;
  if (total <= 0) {
    out.push_back(motion.pose(0));
    return out;
  }
  const auto n = static_cast<std::uint64_t>(std::ceil(total / frame));
  out.reserve(n + 1);
  for (std::uint64_t i = 0; i <= n; ++i)
    out.push_back(motion.pose(std::min(std::round(static_cast<double>(i) * frame), total)));
  return out;
}

bool session_active(std::string_view session_id, const std::optional<std::string>& agent_id) {
  return manifest_allows(session_id, agent_id);
}

Result<bool> handle(const CursorOverlayControl& control, OverlayState& state,
                    OverlayDrawing& drawing) {
  VOK_TRY(control.validate());
  return std::visit(
      [&](const auto& k) -> Result<bool> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, CursorOverlayControl::Disable>) {
          return false;
        } else if constexpr (std::is_same_v<K, CursorOverlayControl::Show>) {
          drawing.show();
          return true;
        } else if constexpr (std::is_same_v<K, CursorOverlayControl::Hide>) {
          drawing.hide();
          state.position.reset();
          return true;
        } else if constexpr (std::is_same_v<K, CursorOverlayControl::Enable>) {
          apply_look(k.style, k.motion, true, state, drawing);
          const auto config = VOK_TRY(drovik_core::CursorOverlayConfig::enabled_with(
              k.label, drovik_core::kCursorLabelMaxWords));
          const drovik_core::Point start = VOK_TRY(drawing.initial_point());
          const auto instruction =
              VOK_TRY(drovik_core::CursorOverlayInstruction::make(config, false, start.x, start.y));
          VOK_TRY(present(instruction, false, state, drawing));
          return true;
        } else {
          apply_look(k.style, k.motion, false, state, drawing);
          VOK_TRY(present(k.instruction, true, state, drawing));
          return true;
        }
      },
      control.kind);
}

Result<Outcome> entry_from_env(std::unique_ptr<OverlayDrawing> given) {
  const char* marker = std::getenv(std::string(kChildVariable).c_str());
  if (marker == nullptr || !vok_core::text::valid_utf8(marker)) return Outcome::not_a_child;
  if (std::string_view(marker) != kMarker)
    return std::unexpected(internal("Invalid cursor overlay child protocol marker"));
  x11::block_broken_pipe_signal();
  // The overlay draws UTF-8 labels: its character type is UTF-8 unless the session set one.
  if (const char* ctype = std::setlocale(LC_CTYPE, "");
      ctype == nullptr || std::string_view(ctype) == "C" || std::string_view(ctype) == "POSIX")
    std::setlocale(LC_CTYPE, "C.UTF-8");
  const CursorOverlayControl first = VOK_TRY(read_control(STDIN_FILENO));
  const std::string session = first.session_id();
  const std::optional<std::string> agent = first.agent_id();
  if (!manifest_allows(session, agent)) return Outcome::finished;
  const fs::path socket = VOK_TRY(endpoint::path(session, agent));
  const char* given_socket = std::getenv(std::string(kSocketVariable).c_str());
  if (given_socket == nullptr)
    return std::unexpected(internal("Cursor overlay child socket is missing"));
  if (!same_path(given_socket, socket))
    return std::unexpected(AdapterError(ErrorCode::invalid_args,
                                        "Cursor overlay child socket does not match its session"));
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(os_error("Could not replace stale cursor overlay socket", errno));
  if (is(first, CursorOverlayControl::Disable{})) {
    // Nothing is on the screen yet: a first disable only removes the socket.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(os_error("Could not remove cursor overlay socket", errno));
    return Outcome::finished;
  }
  auto drawing = VOK_TRY(drawing_or_x11(std::move(given)));
  OverlayState state;
  VOK_TRY(handle(first, state, *drawing));
  sockaddr_un address;
  Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0 || !unix_address(socket, address))
    return std::unexpected(os_error("Could not bind the cursor overlay session socket", errno));
  // Bound private at once: a stop before its mode is set leaves a socket the next start may
  // replace, where a wider one would be refused as not the user's own.
  const mode_t mask = ::umask(0177);
  const bool bound =
      ::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int bind_error = errno;
  ::umask(mask);
  if (!bound || ::listen(listener.fd(), 16) != 0)
    return std::unexpected(
        os_error("Could not bind the cursor overlay session socket", bound ? errno : bind_error));
  if (::chmod(socket.c_str(), 0600) != 0)
    return std::unexpected(os_error("Could not protect the cursor overlay session socket", errno));
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(
        os_error("Could not configure the cursor overlay session socket", errno));

  auto last_check = std::chrono::steady_clock::now();
  auto last_activity = last_check;
  bool resting = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check >= 1s) {
      if (!session_active(session, agent)) {
        listener.reset();
        VOK_TRY(cleanup(socket, *drawing));
        return Outcome::finished;
      }
      last_check = now;
    }
    Socket connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.fd() < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
        drawing->idle();
        if (!resting && !drawing->drag_active() &&
            std::chrono::steady_clock::now() - last_activity >= 6000ms) {
          drawing->rest();
          resting = true;
        }
        std::this_thread::sleep_for(8ms);
        continue;
      }
      listener.reset();
      (void)cleanup(socket, *drawing);
      return std::unexpected(os_error("Cursor overlay session socket failed", e));
    }
    if (!set_timeout(connection.fd(), SO_RCVTIMEO, 1000ms) ||
        !set_timeout(connection.fd(), SO_SNDTIMEO, 1000ms))
      continue;
    auto control = read_control(connection.fd(), std::chrono::steady_clock::now() + 1000ms);
    if (!control || control->session_id() != session) continue;
    const bool disable = is(*control, CursorOverlayControl::Disable{});
    if (control->agent_id() != agent) {
      const bool session_wide = disable || ((is(*control, CursorOverlayControl::Hide{}) ||
                                             is(*control, CursorOverlayControl::Show{})) &&
                                            !control->agent_id());
      if (!session_wide) continue;
    }
    if (disable) {
      listener.reset();
      VOK_TRY(cleanup(socket, *drawing));
      acknowledge(connection.fd());
      return Outcome::finished;
    }
    last_activity = std::chrono::steady_clock::now();
    if (resting) {
      drawing->show();
      resting = false;
    }
    auto handled = handle(*control, state, *drawing);
    if (!handled) continue;
    if (!is(*control, CursorOverlayControl::Enable{})) acknowledge(connection.fd());
  }
}

}  // namespace child

}  // namespace drovik_macos::system::cursor_overlay
