// Reach and Pinned: how a phone reaches this computer's runtime, as the phone listener answers
// it for the route registration and the pairing code.
//
//   first    the address a phone uses first
//   pinned   the local TLS front door's addresses ("https://<IPv4>:<port>", `first` is the
//            first of them) and the fingerprint of its key: standard base64 (padded, 44
//            characters) of the SHA-256 digest of the key's raw public key; none when the
//            runtime is published behind a public HTTPS origin
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vok_mobile {

struct Pinned {
  std::vector<std::string> urls{};
  std::string tls_key_sha256{};

  friend bool operator==(const Pinned&, const Pinned&) = default;
};

struct Reach {
  std::string first{};
  std::optional<Pinned> pinned{};

  friend bool operator==(const Reach&, const Reach&) = default;
};

}  // namespace vok_mobile
