// The remembered port of a listener that phones find again after a restart, kept as decimal
// text in a file of the store folder ("mobile-lan-port" for the front door, "mobile-client-port"
// for the loopback client server).
//
// `saved_port` binds the remembered port, trying up to 20 times 25 ms apart while it is in use;
// failing that (or with nothing remembered) it scans from the first port to 63 above it (65535
// at most) and remembers the port it bound, through "<file>.tmp" renamed over the file. Any
// error but "address in use" ends it at once; every port taken gives "no free port for iPhone
// access from {first} to {last}". When remembering fails, what was bound is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "vok_mobile/error.hpp"
#include "vok_server/serve/listener.hpp"

namespace vok_mobile::lan {

inline constexpr const char* kLanPortFile = "mobile-lan-port";
inline constexpr const char* kClientPortFile = "mobile-client-port";
inline constexpr std::uint16_t kFirstLanPort = 8423;
inline constexpr std::uint16_t kFirstClientPort = 8421;

// The port in a port file: trimmed decimal with an optional leading "+", 1 to 65535; none when
// the file is missing, unreadable or holds anything else.
std::optional<std::uint16_t> read_port(const std::filesystem::path& file);
// Writes `port` to `file` through "<file>.tmp" renamed over it (folders made).
MobileResult<void> remember_port(const std::filesystem::path& file, std::uint16_t port);
std::string no_free_port(std::uint16_t first, std::uint16_t last);

// The front door's listener: the client server's (vok_server::serve::Listener) on 0.0.0.0 at
// a port (0: one the system chooses). A port a previous run left in TIME_WAIT is free again;
// one that something listens on is "address in use".
MobileResult<vok_server::serve::Listener> bind(std::uint16_t port);

template <class Bound>
MobileResult<Bound> saved_port(const std::filesystem::path& store, const char* file_name,
                               std::uint16_t first,
                               const std::function<MobileResult<Bound>(std::uint16_t)>& bind_one) {
  const std::filesystem::path file = store / file_name;
  if (const auto remembered = read_port(file)) {
    for (int attempt = 1; attempt <= 20; ++attempt) {
      auto bound = bind_one(*remembered);
      if (bound) return bound;
      if (!bound.error().address_in_use() || attempt == 20) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  const unsigned last_wide = first + 63U > 65535U ? 65535U : first + 63U;
  const auto last = static_cast<std::uint16_t>(last_wide);
  for (unsigned port = first; port <= last_wide; ++port) {
    auto bound = bind_one(static_cast<std::uint16_t>(port));
    if (!bound) {
      if (bound.error().address_in_use()) continue;
      return bound;
    }
    if (auto kept = remember_port(file, static_cast<std::uint16_t>(port)); !kept)
      return std::unexpected(std::move(kept).error());  // `bound` is released on return
    return bound;
  }
  return std::unexpected(MobileError(no_free_port(first, last)));
}

}  // namespace vok_mobile::lan
