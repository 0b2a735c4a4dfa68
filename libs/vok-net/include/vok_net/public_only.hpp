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

// Why a name lookup or the public-only check failed, with the text the person and the model
// read.
class PublicOnlyError {
 public:
  enum class Kind : std::uint8_t {
    lookup_failed,  // the resolver found nothing (its error text)
    cancelled,      // the caller's cancellation ended the wait ("lookup cancelled")
    refused,        // the host is this machine or has a private address (the refusal)
  };

  static PublicOnlyError lookup_failed(std::string text) {
    return {Kind::lookup_failed, std::move(text)};
  }
  static PublicOnlyError cancelled() { return {Kind::cancelled, "lookup cancelled"}; }
  static PublicOnlyError refused(std::string text) { return {Kind::refused, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The same failure with its text led by `prefix` ("{host}: ").
  PublicOnlyError led_by(std::string_view prefix) && {
    message_.insert(0, prefix);
    return std::move(*this);
  }

  friend bool operator==(const PublicOnlyError&, const PublicOnlyError&) = default;

 private:
  PublicOnlyError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

template <class T>
using PublicOnlyResult = vok_core::Expected<T, PublicOnlyError>;

// A name lookup: the addresses of (host, port), or why there are none.
using Lookup = std::function<PublicOnlyResult<std::vector<IpAddress>>(
    std::string_view host, std::uint16_t port, const vok_os::sync::CancelToken& cancel)>;

// The system resolver on the lookup pool.
Lookup system_lookup();

// A one-shot check of a URL before it is used: the `local_host` refusal; else the lookup's
// failure of host and port, its text led by "{host}: "; else refused when any of its
// addresses is private (one is enough). Success means every address was public.
PublicOnlyResult<void> check_public(const Url& url, const vok_os::sync::CancelToken& cancel);
// The same check with the names looked up by `lookup` (a test's own resolver).
PublicOnlyResult<void> check_public(const Url& url, const vok_os::sync::CancelToken& cancel,
                                    const Lookup& lookup);

}  // namespace vok_net
