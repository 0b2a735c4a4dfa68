// check_public: the system resolver on the lookup pool, then the
// address rule.
#include "vok_net/public_only.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "vok_net/url.hpp"
#include "vok_os/sync/blocking_pool.hpp"

namespace vok_net {

namespace {

using Found = PublicOnlyResult<std::vector<IpAddress>>;

Found getaddrinfo_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Both families are asked for, so that the address rule sees the IPv4 and the IPv6 answers of a
  // name.
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(PublicOnlyError::lookup_failed(gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next)
    if (auto ip = IpAddress::from_sockaddr(a->ai_addr)) out.push_back(*ip);
  ::freeaddrinfo(found);
  return out;
}

// getaddrinfo cannot be interrupted, so it runs on the lookup pool and the caller waits
// for its answer or its own cancellation, whichever comes first.
Found lookup(std::string_view host, std::uint16_t port, const vok_os::sync::CancelToken& cancel) {
  static vok_os::sync::BlockingPool pool("web-lookup", 4, 256);
  // The job owns copies of host and port, because it may still be running after a cancelled caller
  // has returned and its string_view has gone.
  auto job = pool.submit([host = std::string(host),
                          port = std::to_string(port)] { return getaddrinfo_lookup(host, port); },
                         cancel);
  if (!job) return std::unexpected(PublicOnlyError::cancelled());
  auto answer = job->recv(cancel);
  if (!answer) return std::unexpected(PublicOnlyError::cancelled());
  return std::move(*answer);
}

}  // namespace

Lookup system_lookup() {
  return lookup;
}

PublicOnlyResult<void> check_public(const Url& url, const vok_os::sync::CancelToken& cancel) {
  return check_public(url, cancel, lookup);
}

// The cheap test on the URL itself comes first, so a host refused there never reaches the
// resolver. Inside this overload the parameter hides the file's own lookup function, so the
// caller's resolver is the one used.
PublicOnlyResult<void> check_public(const Url& url, const vok_os::sync::CancelToken& cancel,
                                    const Lookup& lookup) {
  if (auto refused = local_host(url))
    return std::unexpected(PublicOnlyError::refused(std::move(*refused)));
  const std::string& host = url.host();
  std::string_view name = host;
  // Brackets belong to the URL syntax; the resolver wants the bare address, so "[2001:db8::1]" is
  // looked up as "2001:db8::1". Messages keep the bracketed host.
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  auto found = lookup(name, url.port_or_default(), cancel);
  if (!found) return std::unexpected(std::move(found.error()).led_by(fmt::format("{}: ", host)));
  // One private address among the answers refuses the whole host, even if the others are public.
  for (const IpAddress& ip : *found)
    if (private_ip(ip)) return std::unexpected(PublicOnlyError::refused(refusal_message(host)));
  return {};
}

}  // namespace vok_net
