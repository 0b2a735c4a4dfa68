// Tunnel: a local Unix socket that the system ssh client forwards to the runtime server's
// socket on another computer, kept open for as long as the Tunnel lives. A keep-alive thread
// runs one ssh at a time; when it ends, the next starts after a pause that doubles from 1 to
// 60 seconds (back to 1 second after a connection that had come up). Its state (Opening, Up,
// Down with a reason for the person) is published on a watch; a client simply connects to
// `path()`.
//
// Releasing the Tunnel stops the thread, kills the running ssh's process group and deletes
// the local socket file.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vok_os/io_error.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/watch.hpp"
#include "vok_reach/ssh.hpp"

namespace vok_reach::tunnel {

struct Opening {
  friend bool operator==(const Opening&, const Opening&) = default;
};
struct Up {
  friend bool operator==(const Up&, const Up&) = default;
};
struct Down {
  std::string reason;
  friend bool operator==(const Down&, const Down&) = default;
};
using TunnelState = std::variant<Opening, Up, Down>;

// A path that can be a socket of the tunnel: at most 103 bytes, absolute, no ":".
bool socket_path_ok(std::string_view path);

class Tunnel {
 public:
  // Makes `folder` private and starts keeping the forward of the local socket (named by the
  // short hash of the configuration, the target and `remote_socket`) to `remote_socket`.
  // Does not wait for it: the state starts as Opening.
  static vok_os::IoResult<std::unique_ptr<Tunnel>> open(ssh::Ssh ssh, target::Target target,
                                                        const std::filesystem::path& folder,
                                                        std::string remote_socket);
  // Whether the local sockets of tunnels opened in `folder` can be sockets (socket_path_ok).
  static bool folder_fits(const std::filesystem::path& folder);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::filesystem::path& path() const;
  TunnelState state() const;
  // Waits until the state is no longer Opening, or until `limit` passes; the state then.
  TunnelState settled(std::chrono::milliseconds limit,
                      const vok_os::sync::CancelToken& cancel) const;
  // A receiver of the state's changes (for watchers and tests).
  vok_os::sync::Watch<TunnelState>::Receiver watch() const;

  struct Impl;

 private:
  explicit Tunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vok_reach::tunnel
