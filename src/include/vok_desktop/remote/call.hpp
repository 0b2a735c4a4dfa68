// Calls to another runtime beside the linked-runtime relay: `call` retries a call that another
// attempt can cure (the runtime out of reach, an HTTP 5xx) at most three times, 60 seconds an
// attempt, 1 and then 2 seconds apart; `plain_http_refused` is the rule for opening another
// runtime's page over plain http; `urlencode` encodes a value placed in such a page address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_client/client.hpp"
#include "vok_desktop/error.hpp"

namespace vok_desktop::remote {

// An attempt's limit and the first pause; the program keeps these, only tests shorten them.
struct CallTimingForTesting {
  std::chrono::milliseconds attempt{60'000};
  std::chrono::milliseconds first_pause{1000};
};

DesktopResult<vok_client::Value> call(const vok_client::Client& client, std::string_view method,
                                      const vok_client::Value& params,
                                      const vok_client::CancelToken& cancel,
                                      CallTimingForTesting timing = {});
// Whether a failed attempt may be repeated: its message begins "cannot reach the VOK runtime"
// or holds "answered HTTP 5".
bool retryable(std::string_view message);
// "{address} is plain http: open VOK there over https" for a plain-http address whose host is
// a dotted name (not an address, not ".local" or ".localhost"); none otherwise.
std::optional<std::string> plain_http_refused(std::string_view address);
// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX".
std::string urlencode(std::string_view text);

}  // namespace vok_desktop::remote
