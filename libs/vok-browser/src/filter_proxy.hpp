// A loopback HTTP proxy that lets one owner's fresh-browser context reach public addresses
// only. Each name is looked up once, here; the connection goes to an address that was
// checked, so a name that answers differently the second time (DNS rebinding) cannot lead
// the browser to this computer or a private network, and sub-resources are held to the same
// rule as the page. An address on this computer passes only on a port the owner's project
// serves.
//
// Plain http requests are forwarded with "Connection: close"; CONNECT (https, WebSocket)
// is tunnelled. A refusal is a 403 answer whose body is the refusal text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vok_browser/dial.hpp"
#include "vok_browser/result.hpp"
#include "vok_net/address.hpp"
#include "vok_net/public_only.hpp"

namespace vok_browser {

struct ProxyPolicy {
  vok_net::Lookup lookup;
  // Whether this port on this computer is served by the owner's project.
  std::function<bool(std::uint16_t port)> local_port;
  Dial dial;
};

class FilterProxy {
 public:
  static Result<std::unique_ptr<FilterProxy>> start(ProxyPolicy policy);
  ~FilterProxy();
  FilterProxy(const FilterProxy&) = delete;
  FilterProxy& operator=(const FilterProxy&) = delete;

  std::uint16_t port() const;

  struct Inner;

 private:
  explicit FilterProxy(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace vok_browser
