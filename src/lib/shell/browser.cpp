// The Browser panel's view without GTK (browser.hpp).
#include "vok_desktop/shell/browser.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/shell/bridge.hpp"
#include "vok_desktop/shell/own_page.hpp"
#include "vok_net/address.hpp"
#include "vok_net/url.hpp"

namespace vok_desktop::shell {

namespace json = vok_core::json;

namespace {

// The shell's own schemes: the page's, and those a webview shell keeps for its bridge and
// assets; with local files, none of them is the web.
constexpr std::array<std::string_view, 4> kBrowserShellSchemes{"vok", "ipc", "asset", "file"};
// A "javascript:" address runs its script in the page the view shows, which is another site's:
// an address the program's page or a model hands over, or one a framed page of a third site
// asks a new window for, would act there as that site, with its cookies.
constexpr std::string_view kBrowserScriptScheme = "javascript";
// The schemes whose addresses always have a host (the URL standard's special schemes, "file"
// apart): the URL parser reads every one of them that is an address.
constexpr std::array<std::string_view, 5> kBrowserHostSchemes{"http", "https", "ws", "wss", "ftp"};
// The hosts of the two sentinel addresses.
constexpr std::array<std::string_view, 2> kBrowserSentinelHosts{"own-page.vok.invalid",
                                                                "open-full.vok.invalid"};

std::string browser_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint16_t> browser_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A file descriptor closed on scope exit.
struct BrowserSocket {
  int fd = -1;
  ~BrowserSocket() {
    if (fd >= 0) ::close(fd);
  }
};

enum class ReachAttempt { connected, refused, timed_out };

ReachAttempt reach_connect(const SocketAddress& to, std::chrono::milliseconds limit) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const auto ip = vok_net::IpAddress::parse(to.ip);
  if (!ip) return ReachAttempt::refused;
  if (ip->family == vok_net::IpAddress::Family::v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(to.port);
    std::memcpy(&in->sin_addr, ip->bytes.data(), 4);
    size = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(to.port);
    std::memcpy(&in6->sin6_addr, ip->bytes.data(), 16);
    size = sizeof(sockaddr_in6);
  }
  BrowserSocket socket{::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return ReachAttempt::refused;
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&storage), size) == 0)
    return ReachAttempt::connected;
  if (errno != EINPROGRESS) return ReachAttempt::refused;
  pollfd wait{.fd = socket.fd, .events = POLLOUT, .revents = 0};
  const int ready = ::poll(&wait, 1, static_cast<int>(limit.count()));
  if (ready == 0) return ReachAttempt::timed_out;
  if (ready < 0) return ReachAttempt::refused;
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
    return ReachAttempt::refused;
  return ReachAttempt::connected;
}

enum class ReachResolved { some, none, late };

// Resolves on a thread of its own, so a slow resolver costs the caller `limit` at most; the
// thread finishes the lookup on its own after a late answer.
ReachResolved reach_resolve(const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    std::optional<bool> found;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    const bool found = rc == 0 && list != nullptr;
    if (list) ::freeaddrinfo(list);
    std::lock_guard hold(shared->lock);
    shared->found = found;
    shared->done.notify_all();
  }).detach();
  std::unique_lock hold(shared->lock);
  if (!shared->done.wait_for(hold, limit, [&] { return shared->found.has_value(); }))
    return ReachResolved::late;
  return *shared->found ? ReachResolved::some : ReachResolved::none;
}

}  // namespace

std::string browser_label(std::string_view owner) {
  if (owner == "main") return "vok-browser";
  return "vok-browser-" + std::string(owner);
}

std::optional<std::string> browser_address(std::string_view text) {
  if (auto url = vok_net::Url::parse(text)) return url->href();
  // The URL parser reads addresses with a host only; an address of another scheme without one
  // ("about:blank", "data:text/html,hi", "x:/y") is read here, as the URL standard reads it:
  // blanks and controls around it and tabs and line breaks inside it dropped, the scheme in
  // lower case, and in the rest controls, bytes past ASCII and, in the query and fragment, the
  // characters those leave out percent-encoded.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string clean;
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') clean.push_back(c);
  const auto scheme = vok_net::scheme_prefix(clean);
  if (!scheme || *scheme == "file" ||
      std::ranges::find(kBrowserHostSchemes, *scheme) != kBrowserHostSchemes.end())
    return std::nullopt;
  const std::string_view rest = std::string_view(clean).substr(scheme->size() + 1);
  // An authority the parser did not read is no address.
  if (rest.starts_with("//")) return std::nullopt;
  enum class Part { path, query, fragment } part = Part::path;
  std::string out = *scheme + ":";
  for (const char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '?' && part == Part::path) {
      part = Part::query;
    } else if (c == '#' && part != Part::fragment) {
      part = Part::fragment;
    } else {
      bool encode = byte < 0x20 || byte > 0x7e;
      if (part == Part::query) encode = encode || c == ' ' || c == '"' || c == '<' || c == '>';
      if (part == Part::fragment)
        encode = encode || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
      if (encode) {
        out += fmt::format("%{:02X}", byte);
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

bool browser_may_open(std::string_view address) {
  if (address == kOwnPageSentinel || own_page(address)) return false;
  if (const auto scheme = vok_net::scheme_prefix(address);
      scheme && (std::ranges::find(kBrowserShellSchemes, *scheme) != kBrowserShellSchemes.end() ||
                 *scheme == kBrowserScriptScheme))
    return false;
  const auto url = vok_net::Url::parse(address);
  if (!url) return true;  // no host of its own
  const std::string host = browser_lower(url->host());
  return std::ranges::find(kBrowserSentinelHosts, host) == kBrowserSentinelHosts.end();
}

std::optional<std::vector<SocketAddress>> this_computer(std::string_view address) {
  const auto url = vok_net::Url::parse(address);
  if (!url) return std::nullopt;
  const auto port = url->port() ? url->port() : browser_default_port(url->scheme());
  if (!port) return std::nullopt;
  std::string_view host = url->host();
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  const std::string name = browser_lower(host);
  if (name == "localhost" || name.ends_with(".localhost"))
    return std::vector<SocketAddress>{{"127.0.0.1", *port}, {"::1", *port}};
  const auto ip = vok_net::IpAddress::parse(name);
  if (!ip) return std::nullopt;
  const auto& b = ip->bytes;
  bool here = false;
  if (ip->family == vok_net::IpAddress::Family::v4) {
    here = b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  } else {
    const bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](auto v) { return v == 0; });
    here = zero_head && (b[15] == 0 || b[15] == 1);
  }
  if (!here) return std::nullopt;
  return std::vector<SocketAddress>{{ip->text(), *port}};
}

bool reach(std::string_view text, std::chrono::milliseconds limit) {
  const auto url = vok_net::Url::parse(text);
  if (!url) return true;
  if (url->scheme() != "http" && url->scheme() != "https") return true;
  if (const auto here = this_computer(text)) {
    for (const SocketAddress& to : *here) {
      switch (reach_connect(to, limit)) {
        case ReachAttempt::connected:
        case ReachAttempt::timed_out:
          return true;
        case ReachAttempt::refused:
          break;
      }
    }
    return false;
  }
  const std::string& host = url->host();
  if (host.empty() || host.starts_with('[') || vok_net::IpAddress::parse(host)) return true;
  return reach_resolve(host, url->port_or_default(), limit) != ReachResolved::none;
}

BrowserRect browser_rect(const nlohmann::ordered_json& args) {
  const auto number = [&](const char* key, double bound) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return bound;
    const double value = it->get<double>();
    return std::isnan(value) ? bound : std::max(value, bound);
  };
  return {.x = number("x", 0),
          .y = number("y", 0),
          .width = number("width", 1),
          .height = number("height", 1)};
}

std::uint64_t epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool DownloadGate::take(std::uint64_t now_ms) {
  std::uint64_t last = last_.load();
  const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
  if (elapsed <= kDownloadSpacingMs) return false;
  return last_.compare_exchange_strong(last, now_ms);
}

void BrowserEvents::listen(const std::string& owner, std::shared_ptr<PageChannel> page,
                           std::int32_t channel) {
  std::lock_guard hold(lock_);
  listeners_.insert_or_assign(owner, Listener{std::move(page), channel});
}

void BrowserEvents::send(std::string_view owner, std::string_view url, bool loading) {
  std::lock_guard hold(lock_);
  const auto it = listeners_.find(owner);
  if (it == listeners_.end()) return;
  it->second.page->send(it->second.channel, json::dump(browser_event(url, loading)), [](bool) {});
}

nlohmann::ordered_json browser_event(std::string_view url, bool loading) {
  return json::Value{{"url", std::string(url)}, {"loading", loading}};
}

std::optional<BrowserAction> browser_action(std::string_view text) {
  if (text == "hide") return BrowserAction::hide;
  if (text == "back") return BrowserAction::back;
  if (text == "forward") return BrowserAction::forward;
  if (text == "reload") return BrowserAction::reload;
  if (text == "close") return BrowserAction::close;
  return std::nullopt;
}

}  // namespace vok_desktop::shell
