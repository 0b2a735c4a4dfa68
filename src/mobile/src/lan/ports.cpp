// Remembered ports and the front door's listener (ports.hpp).
#include "vok_mobile/lan/ports.hpp"

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "server_error.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_mobile::lan {

std::optional<std::uint16_t> read_port(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The whole file is the number and the blanks around it: a longer one is no port.
  constexpr std::size_t kMostBytes = 256;
  std::string text(kMostBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMostBytes) return std::nullopt;
  std::string_view digits = vok_core::text::trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Leading zeros read as the number they pad; a value past the last port stops the reading.
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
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

MobileResult<vok_server::serve::Listener> bind(std::uint16_t port) {
  auto listener = vok_server::serve::Listener::bind(fmt::format("0.0.0.0:{}", port), false, false);
  if (!listener) return std::unexpected(detail::from_server(listener.error()));
  return std::move(*listener);
}

}  // namespace vok_mobile::lan
