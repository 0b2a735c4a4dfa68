// Remembered ports and the front door's listening socket (ports.hpp).
#include "vok_mobile/lan/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"

namespace vok_mobile::lan {

std::optional<std::uint16_t> read_port(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string_view digits = vok_core::text::trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

MobileResult<void> remember_port(const std::filesystem::path& file, std::uint16_t port) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(MobileError(vok_os::IoError::from_errno(ec.value())));
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << port;
    out.flush();
    if (!out) return std::unexpected(MobileError(vok_os::IoError::last_os_error()));
  }
  std::filesystem::rename(temporary, file, ec);
  if (ec) return std::unexpected(MobileError(vok_os::IoError::from_errno(ec.value())));
  return {};
}

std::string no_free_port(std::uint16_t first, std::uint16_t last) {
  return fmt::format("no free port for iPhone access from {} to {}", first, last);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

MobileResult<std::uint16_t> Socket::port() const {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    return std::unexpected(MobileError(vok_os::IoError::last_os_error()));
  return ntohs(at.sin_port);
}

MobileResult<Socket> bind(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(MobileError(vok_os::IoError::last_os_error()));
  // A port a previous run left in TIME_WAIT is free again; one that something listens on is not.
  const int on = 1;
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(socket.fd(), 128) != 0)
    return std::unexpected(MobileError(vok_os::IoError::last_os_error()));
  return socket;
}

}  // namespace vok_mobile::lan
