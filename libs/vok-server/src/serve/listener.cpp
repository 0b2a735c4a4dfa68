// Binding the listening socket (listener.hpp) with Boost.Asio: TCP on an address the system
// resolver reads, or a private Unix socket whose file the listener deletes when it goes.
#include "vok_server/serve/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "listener_impl.hpp"
#include "vok_os/fs/private_dir.hpp"

namespace vok_server::serve {

namespace asio = boost::asio;

namespace {

// The prefix is stripped before the path reaches bind_unix and put back in the URL:
// "unix:/run/a.sock" binds "/run/a.sock" and is reported as "unix:/run/a.sock".
constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kLoopbackOnly =
    "a client listener must bind to loopback or a Unix socket behind HTTPS";

// On POSIX systems the values of Asio's system errors are errno numbers, so they convert directly.
vok_os::IoError io_error(const boost::system::error_code& ec) {
  return vok_os::IoError::from_errno(ec.value());
}

// "<host>:<port>" or "[<IPv6>]:<port>": the host part and the port, or none when the text is
// not of that form (no port, a port that is not a decimal number of 16 bits, no host).
struct HostPort {
  // Held without the brackets, since make_address_v6 and the resolver take the bare address.
  std::string host;
  std::uint16_t port = 0;
  // Remembers that brackets were there, which makes literal_address parse the host as IPv6 instead
  // of IPv4.
  bool bracketed = false;
};

// Only the form is judged here; whether the host exists is left to literal_address or resolved.
// "[::1]:8080" finds "]:" at 4, so the host is the 3 characters from 1, "::1", and the port text
// is "8080".
std::optional<HostPort> host_and_port(std::string_view text) {
  HostPort out;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    out.bracketed = true;
    port = text.substr(close + 2);
  } else {
    // Without brackets exactly one colon may appear: in "::1:80" nothing tells where the address
    // ends and the port begins, so such text is refused.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // The 16-bit target makes from_chars report 65536 as out of range, and the check of end refuses
  // trailing text such as "80x". Port 0 passes and lets the system choose a free port, which
  // bind_tcp reads back.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (out.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size())
    return std::nullopt;
  return out;
}

// The IP literal of "<IPv4>:<port>" or "[<IPv6>]:<port>".
std::optional<asio::ip::tcp::endpoint> literal_address(const HostPort& at) {
  boost::system::error_code parse_error;
  const auto address = at.bracketed
                           ? asio::ip::address(asio::ip::make_address_v6(at.host, parse_error))
                           : asio::ip::address(asio::ip::make_address_v4(at.host, parse_error));
  if (parse_error) return std::nullopt;
  return asio::ip::tcp::endpoint(address, at.port);
}

// The addresses the system resolver gives for the host, in its order.
ServerResult<std::vector<asio::ip::tcp::endpoint>> resolved(asio::io_context& io,
                                                            std::string_view text,
                                                            const HostPort& at) {
  // This lookup blocks the calling thread. The port is already a number, and numeric_service keeps
  // the resolver from looking it up as a service name.
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(at.host, std::to_string(at.port),
                                        asio::ip::resolver_base::numeric_service, ec);
  if (ec) return std::unexpected(ServerError::refused(fmt::format("{}: {}", text, ec.message())));
  std::vector<asio::ip::tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  // Bind relies on this list never being empty when it reports the first failure.
  if (out.empty()) return std::unexpected(ServerError::refused(std::string(text) + ": no address"));
  return out;
}

bool loopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// The steps run from folder to leftover file to bind to mode to listen, and each relies on the one
// before. The returned pointer is the caller's own impl, so ownership does not move.
ServerResult<Listener::Impl*> bind_unix(Listener::Impl& impl, const std::string& path) {
  const std::filesystem::path p(path);
  // A relative path would depend on the working directory, also later, when the destructor deletes
  // the file by the same path.
  if (!p.is_absolute())
    return std::unexpected(ServerError::refused(path + ": a Unix socket needs an absolute path"));
  if (!p.has_parent_path() || p.parent_path() == p)
    return std::unexpected(ServerError::refused(path + ": no folder"));
  VOK_TRY(vok_os::fs::private_dir(p.parent_path()));

  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
  // socket. When nothing can be found at the path, the bind below decides.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(ServerError::refused(path + ": a file that is not a socket is there"));
    // A socket file outlives a process that did not delete it, and bind fails while the path
    // exists. A connection that succeeds means a server is running there, so its file is left
    // alone; otherwise the file is removed.
    asio::local::stream_protocol::socket probe(impl.io);
    boost::system::error_code ec;
    probe.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) return std::unexpected(ServerError::refused(path + ": already serving"));
    if (::unlink(path.c_str()) != 0)
      return std::unexpected(ServerError(vok_os::IoError::last_os_error()));
  }

  // The generic endpoint lets one acceptor type serve both Unix sockets and TCP.
  const asio::generic::stream_protocol::endpoint endpoint{
      asio::local::stream_protocol::endpoint(path)};
  boost::system::error_code ec;
  if (impl.acceptor.open(endpoint.protocol(), ec); !ec) impl.acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(ServerError::io(path, io_error(ec)));
  // Set only after the bind succeeded, so an earlier failure never makes the destructor delete a
  // file this listener did not create. A failure of chmod or listen below does remove it.
  impl.socket_file = p;  // from here on the file goes with the listener
  // The mode is narrowed to the owner before listen, because a client cannot connect to a socket
  // that is bound but not yet listening.
  if (::chmod(path.c_str(), 0600) != 0) {
    auto error = vok_os::IoError::last_os_error();
    return std::unexpected(ServerError(std::move(error)));
  }
  if (impl.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(ServerError::io(path, io_error(ec)));
  impl.url = "unix:" + path;
  return &impl;
}

// A failure can leave the acceptor open; the caller must close it before trying another address
// with the same impl.
ServerResult<Listener::Impl*> bind_tcp(Listener::Impl& impl, const asio::ip::tcp::endpoint& at) {
  const asio::generic::stream_protocol::endpoint endpoint{at};
  boost::system::error_code ec;
  if (impl.acceptor.open(endpoint.protocol(), ec); ec)
    return std::unexpected(ServerError(io_error(ec)));
  // Lets a restarted server take its port again while old connections are still in TIME_WAIT. A
  // failure to set it is not fatal: the bind below overwrites ec and decides.
  impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (impl.acceptor.bind(endpoint, ec); ec) return std::unexpected(ServerError(io_error(ec)));
  if (impl.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(ServerError(io_error(ec)));
  // The address is read back from the socket because the requested port may have been 0. The
  // capacity check keeps the copy within the TCP endpoint, and resize then tells it how many bytes
  // are valid.
  asio::ip::tcp::endpoint local;
  const auto generic_local = impl.acceptor.local_endpoint(ec);
  if (!ec && generic_local.size() <= local.capacity()) {
    std::memcpy(local.data(), generic_local.data(), generic_local.size());
    local.resize(generic_local.size());
    impl.port = local.port();
    // IPv6 gets its brackets back, so that host and port can be joined with a colon in the URL and
    // compared with a Host header.
    impl.host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                        : local.address().to_string();
    impl.url = "http://" + impl.host + ":" + std::to_string(local.port()) + "/";
  }
  return &impl;
}

}  // namespace

// The text has no port, so all connections from one address give the same name. A peer that is
// already gone gives "unknown" rather than an error.
std::string peer_of(const Socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  const auto* addr = endpoint.data();
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return text;
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return text;
  } else if (addr->sa_family == AF_UNIX) {
    return "unix";
  }
  return "unknown";
}

std::optional<std::uint16_t> loopback_port_of(const Socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec || endpoint.data()->sa_family != AF_INET) return std::nullopt;
  const auto* in = reinterpret_cast<const sockaddr_in*>(endpoint.data());
  if (ntohl(in->sin_addr.s_addr) != INADDR_LOOPBACK) return std::nullopt;
  return ntohs(in->sin_port);
}

void send_at_once(Socket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return;
  // TCP_NODELAY exists for TCP only, so other families return first. A failure to set it is
  // ignored, since it costs delay and not correctness.
  const int family = local.data()->sa_family;
  if (family != AF_INET && family != AF_INET6) return;
  const int on = 1;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The error_code form of close keeps the destructor from throwing. Accepting stops before the file
// is deleted.
Listener::Impl::~Impl() {
  boost::system::error_code ec;
  acceptor.close(ec);
  if (socket_file) (void)::unlink(socket_file->c_str());  // a failure to delete is ignored
}

// On each failure path impl is destroyed on return, which closes the acceptor and deletes a socket
// file already made. A Unix address is handled before loopback_only is looked at, so a client
// listener may use one too.
ServerResult<Listener> Listener::bind(std::string_view address, bool token_file,
                                      bool loopback_only) {
  auto impl = std::make_unique<Impl>();
  if (address.size() >= kUnixPrefix.size() && address.starts_with(kUnixPrefix)) {
    if (!token_file)
      return std::unexpected(
          ServerError::refused("a Unix socket serves with saved access tokens only"));
    VOK_TRY(bind_unix(*impl, std::string(address.substr(kUnixPrefix.size()))));
    return Listener(std::move(impl));
  }
  const auto at = host_and_port(address);
  // Text of the wrong form, a host name and an address outside loopback all get the same refusal.
  // "localhost:80" is refused too, so the result never depends on what the resolver says.
  if (loopback_only) {
    // The client listener takes a loopback IP literal only.
    const auto literal = at ? literal_address(*at) : std::nullopt;
    if (!literal || !loopback(literal->address()))
      return std::unexpected(ServerError::refused(std::string(kLoopbackOnly)));
    VOK_TRY(bind_tcp(*impl, *literal));
    return Listener(std::move(impl));
  }
  if (!at)
    return std::unexpected(ServerError::refused(std::string(address) + ": not a socket address"));
  // A host name or an IP literal, as the system resolver reads it: the first of its addresses
  // that binds is served, and the first one's failure is said when none does.
  const auto candidates = VOK_TRY(resolved(impl->io, address, *at));
  std::optional<ServerError> first_failure;
  for (const auto& candidate : candidates) {
    auto bound = bind_tcp(*impl, candidate);
    if (bound) return Listener(std::move(impl));
    if (!first_failure) first_failure = std::move(bound).error();
    // The next candidate may be of another address family and needs a newly opened acceptor;
    // opening one that is still open fails.
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  }
  // The dereference holds because the list has at least one entry and every pass that does not
  // return leaves a failure stored.
  return std::unexpected(std::move(*first_failure));
}

// These members are defined here, where Impl is a complete type, as unique_ptr needs that to
// destroy it.
Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// A listener that was moved from or released has no impl; the getters then answer 0 or an empty
// string.
std::uint16_t Listener::port() const {
  return impl_ ? impl_->port : 0;
}
std::string Listener::url() const {
  return impl_ ? impl_->url : std::string();
}
std::string Listener::host() const {
  return impl_ ? impl_->host : std::string();
}
// Callable only on an rvalue, as in std::move(listener).release(). The new owner then decides when
// the socket closes and its file is deleted.
std::unique_ptr<Listener::Impl> Listener::release() && {
  return std::move(impl_);
}

}  // namespace vok_server::serve
