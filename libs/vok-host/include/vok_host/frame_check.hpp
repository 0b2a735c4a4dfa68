// Whether a web page may be shown in a frame of the window: the page's response headers are
// fetched once and read for a refusal, so the browser panel can offer to open a page that
// would stay blank in its frame.
//
// The check never fails and never reaches this computer or a private network: an address
// that does not parse, is not http or https, names a local host or resolves to any private
// address answers {"framable": true} without a request, as does a page that cannot be reached
// or whose head does not arrive within 5 seconds. Redirects are followed within those 5
// seconds, each hop under the same public-only rule, and the last page's headers decide. The
// status is not looked at and the body is never read.
//
// `refusal` reads the headers in order: a Content-Security-Policy "frame-ancestors"
// directive decides at once (a "*" source allows; anything else refuses with
// "Content-Security-Policy: " and the directive as sent, trimmed), else the X-Frame-Options
// entries refuse when one is "deny" or all are "sameorigin" ("X-Frame-Options: " and the
// entries joined with ", " in upper case). Headers whose value is not printable ASCII are
// left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_net/public_only.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_host::frame {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> refusal(const Headers& headers);

// {"framable": true} or {"framable": false, "reason": "..."}. `lookup`: how names are
// resolved (the system's when none).
vok_core::json::Value check(std::string_view url, const vok_os::sync::CancelToken& cancel,
                            const vok_net::Lookup& lookup = {});

}  // namespace vok_host::frame
