// The listener owner check over /proc.
#include "drovik_macos/system/tcp_listener.hpp"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_macos/process/process_identity.hpp"

namespace drovik_macos::tcp_listener {

using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::Result;

namespace {

// The most descriptors looked at; a process with more is not read.
constexpr std::size_t kMaxDescriptors = 8191;
// The kernel's state number of a listening TCP socket in /proc/net/tcp.
constexpr unsigned kListening = 0x0A;

AdapterError unreadable_descriptors(int os_error) {
  return AdapterError(ErrorCode::internal, "macOS could not read the process descriptor list")
      .with_platform_detail(os_error != 0 ? std::strerror(os_error) : "too many descriptors");
}

bool parse_hex(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The address of a table's "ADDRESS:PORT" field as its bytes in network order: the kernel
// prints each 32-bit word of the address as the host reads it from memory.
bool parse_endpoint(std::string_view field, std::vector<unsigned char>& address,
                    std::uint32_t& port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos || !parse_hex(field.substr(colon + 1), port)) return false;
  const std::string_view hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  address.clear();
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(i, 8), word)) return false;
    unsigned char bytes[4];
    std::memcpy(bytes, &word, sizeof bytes);
    address.insert(address.end(), bytes, bytes + 4);
  }
  return true;
}

bool is_ipv4_loopback(const std::vector<unsigned char>& address) {
  static constexpr std::array<unsigned char, 4> kV4 = {127, 0, 0, 1};
  static constexpr std::array<unsigned char, 16> kMapped = {0, 0, 0,    0,    0,   0, 0, 0,
                                                            0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (address.size() == 4) return std::equal(kV4.begin(), kV4.end(), address.begin());
  return address.size() == 16 && std::equal(kMapped.begin(), kMapped.end(), address.begin());
}

// Adds the sockets a table lists as listening on 127.0.0.1 at the port. A table that cannot be
// read (no IPv6 in the kernel) adds none.
void add_listeners(const std::string& table, std::uint16_t port, std::set<std::uint64_t>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  std::vector<unsigned char> address;
  std::vector<std::string_view> fields;
  while (std::getline(in, line)) {
    fields.clear();
    std::string_view rest = line;
    while (fields.size() < 10) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find(' ');
      fields.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (fields.size() < 10) continue;
    std::uint32_t local_port = 0;
    std::uint32_t state = 0;
    std::uint64_t inode = 0;
    if (!parse_endpoint(fields[1], address, local_port) || local_port != port) continue;
    if (!parse_hex(fields[3], state) || state != kListening || !is_ipv4_loopback(address)) continue;
    const std::string_view node = fields[9];
    const auto [end, ec] = std::from_chars(node.data(), node.data() + node.size(), inode);
    if (ec == std::errc() && end == node.data() + node.size() && inode != 0) out.insert(inode);
  }
}

// The socket inode a descriptor link names ("socket:[<inode>]"), or none.
std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

}  // namespace

Result<bool> owns_listener(const drovik_core::ProcessIdentity& target, std::uint16_t port,
                           const drovik_core::Deadline& deadline) {
  if (target.pid > static_cast<drovik_core::ProcessId>(INT_MAX))
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Process id exceeds the macOS pid range"));
  const auto pid = static_cast<pid_t>(target.pid);
  const process::LiveIdentity wanted = VOK_TRY(process::parse_token(pid, target.instance));
  const std::optional<process::LiveIdentity> live = VOK_TRY(process::capture(pid));
  if (!live || *live != wanted) return false;

  const std::string base = "/proc/" + std::to_string(pid);
  std::vector<std::string> descriptors;
  {
    DIR* dir = ::opendir((base + "/fd").c_str());
    if (!dir) {
      // The instance ended since it was captured: it owns nothing.
      if (errno == ENOENT || errno == ESRCH) return false;
      return std::unexpected(unreadable_descriptors(errno));
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (descriptors.size() == kMaxDescriptors) {
        ::closedir(dir);
        return std::unexpected(unreadable_descriptors(0));
      }
      descriptors.emplace_back(name);
    }
    const int failed = errno;
    ::closedir(dir);
    if (failed != 0 && failed != ENOENT && failed != ESRCH)
      return std::unexpected(unreadable_descriptors(failed));
  }
  if (descriptors.empty()) return false;

  // The listening sockets are read once, at the first descriptor that is a socket.
  std::optional<std::set<std::uint64_t>> listeners;
  for (const std::string& fd : descriptors) {
    if (deadline.is_expired())
      return std::unexpected(drovik_core::errors::timeout("Checking the DevTools listener owner"));
    char link[64];
    const ssize_t n = ::readlink((base + "/fd/" + fd).c_str(), link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof link) continue;
    const auto inode = socket_inode(std::string_view(link, static_cast<std::size_t>(n)));
    if (!inode) continue;
    if (!listeners) {
      listeners.emplace();
      add_listeners(base + "/net/tcp", port, *listeners);
      add_listeners(base + "/net/tcp6", port, *listeners);
    }
    if (listeners->contains(*inode)) return true;
  }
  return false;
}

}  // namespace drovik_macos::tcp_listener
