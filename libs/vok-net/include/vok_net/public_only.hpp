// Host lookups under the public-only rule, for callers that connect by other means than
// the public-only client (the page-frame address check, the browser tool).
//
// Lookups run on a small pool of named threads ("web-lookup"), so a caller's cancellation
// returns at once; an abandoned lookup finishes on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_net/address.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_net {

class Url;

// The name resolver of the public-only rule.
struct PublicOnly {
  // The public addresses of `host`, in the order the system resolver gave them. Fails with
  // the resolver's error text, or with the refusal message when every address is private.
  static vok_core::Expected<std::vector<IpAddress>, std::string> resolve(
      std::string_view host, const vok_os::sync::CancelToken& cancel);
};

// A name lookup: the addresses of (host, port), or the resolver's error text.
using Lookup = std::function<vok_core::Expected<std::vector<IpAddress>, std::string>(
    std::string_view host, std::uint16_t port, const vok_os::sync::CancelToken& cancel)>;

// The system resolver on the lookup pool.
Lookup system_lookup();

// A one-shot check of a URL before it is used: the `local_host` refusal; else "{host}:
// {error}" when the lookup of host and port fails; else the refusal message when any of
// its addresses is private (one is enough). Success means every address was public.
vok_core::Expected<void, std::string> check_public(const Url& url,
                                                   const vok_os::sync::CancelToken& cancel);
// The same check with the names looked up by `lookup` (a test's own resolver).
vok_core::Expected<void, std::string> check_public(const Url& url,
                                                   const vok_os::sync::CancelToken& cancel,
                                                   const Lookup& lookup);

}  // namespace vok_net
