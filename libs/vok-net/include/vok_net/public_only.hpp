// Host lookups under the public-only rule, for callers that connect by other means than
// the public-only client (the page-frame address check, the browser tool).
//
// Lookups run on a small pool of named threads ("web-lookup"), so a caller's cancellation
// returns at once; an abandoned lookup finishes on its own.
#pragma once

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

// A one-shot check of a URL before it is used: the `local_host` refusal; else "{host}:
// {error}" when the lookup of host and port fails; else the refusal message when any of
// its addresses is private (one is enough). Success means every address was public.
vok_core::Expected<void, std::string> check_public(const Url& url,
                                                   const vok_os::sync::CancelToken& cancel);

}  // namespace vok_net
