// Readiness detection (see ready.hpp).
#include "vok_proc/ready.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_proc::ready {

std::string plain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = vok_core::text::decode_at(text, i);
    const char32_t c = d.valid ? d.value : 0xFFFD;
    const std::size_t len = d.length ? d.length : 1;
    if (c == 0x1B) {
      i += len;
      if (i >= text.size()) break;
      const char next = text[i];
      const auto nd = vok_core::text::decode_at(text, i);
      i += nd.length ? nd.length : 1;
      if (next == ']') {
        // An operating-system command: up to BEL, or up to the next escape and its character.
        while (i < text.size()) {
          if (text[i] == 0x07) {
            ++i;
            break;
          }
          if (text[i] == 0x1B) {
            i += 1;
            if (i < text.size()) {
              const auto ed = vok_core::text::decode_at(text, i);
              i += ed.length ? ed.length : 1;
            }
            break;
          }
          ++i;
        }
      } else if (next == '[') {
        while (i < text.size()) {
          const unsigned char b = static_cast<unsigned char>(text[i++]);
          if (b >= 0x40 && b <= 0x7E) break;
        }
      }
      continue;
    }
    i += len;
    if (c == '\t' || c == '\n') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c < 32 || c == 127 || (c >= 128 && c <= 159)) continue;
    vok_core::text::append_utf8(out, c);
  }
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> local_address(std::string_view text) {
  static constexpr std::string_view kHosts[] = {"localhost", "127.0.0.1", "0.0.0.0", "[::1]",
                                                "[::]"};
  for (auto at = text.find("http"); at != std::string_view::npos; at = text.find("http", at + 1)) {
    std::string_view rest = text.substr(at);
    std::string_view scheme;
    if (rest.starts_with("http://")) {
      scheme = "http";
      rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
      scheme = "https";
      rest.remove_prefix(8);
    } else {
      continue;
    }
    std::size_t end = 0;
    while (end < rest.size()) {
      const auto d = vok_core::text::decode_at(rest, end);
      const char32_t c = d.valid ? d.value : 0xFFFD;
      if (vok_core::text::is_white_space(c) || c == '"' || c == '\'' || c == ')' || c == ',' ||
          c == '>')
        break;
      end += d.length ? d.length : 1;
    }
    std::string_view token = rest.substr(0, end);
    while (!token.empty() && (token.back() == ';' || token.back() == '.')) token.remove_suffix(1);
    const auto slash = token.find('/');
    const std::string_view authority = token.substr(0, slash);
    const std::string path =
        slash == std::string_view::npos ? "/" : std::string(token.substr(slash));
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto host = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    if (std::find(std::begin(kHosts), std::end(kHosts), host) == std::end(kHosts)) continue;
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    // Leading zeros do not count; past five digits the value is above 65535.
    port_text.remove_prefix(std::min(port_text.find_first_not_of('0'), port_text.size()));
    if (port_text.empty() || port_text.size() > 5) continue;
    const auto port = std::stoul(std::string(port_text));
    if (port > 65535) continue;
    return std::pair{fmt::format("{}://localhost:{}{}", scheme, port, path),
                     static_cast<std::uint16_t>(port)};
  }
  return std::nullopt;
}

std::string with_path(std::string_view url, std::string_view path) {
  const std::string_view p = vok_core::text::trim_white_space(path);
  if (p.starts_with("http://") || p.starts_with("https://")) return std::string(p);
  std::string_view origin = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    if (const auto slash = url.find('/', sep + 3); slash != std::string_view::npos)
      origin = url.substr(0, slash);
  }
  if (p.empty()) return std::string(origin) + "/";
  if (p.starts_with('/')) return std::string(origin) + std::string(p);
  return std::string(origin) + "/" + std::string(p);
}

bool answers(const std::string& host, std::uint16_t port, std::chrono::milliseconds within) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return false;
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) == 1) {
      int err = 0;
      socklen_t elen = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

void watch_ready(Processes::Events::Sender events, std::shared_ptr<Proc> proc) {
  using namespace std::chrono_literals;
  while (true) {
    auto waiter = proc->notifier();
    auto [state, address] = proc->with_state([](ProcState& s) {
      return std::pair{s.state, s.address};
    });
    if (state != State::running) return;
    std::optional<std::uint16_t> port;
    if (address)
      port = address->second;
    else if (proc->port)
      port = proc->port;
    if (port && (answers("127.0.0.1", *port) || answers("::1", *port))) {
      std::optional<std::string> page;
      const bool marked = proc->with_state([&](ProcState& s) {
        if (s.state != State::running) return false;
        s.state = State::ready;
        if (!s.address) s.address = std::pair{fmt::format("http://localhost:{}/", *port), *port};
        if (proc->open) page = with_path(s.address->first, *proc->open);
        return true;
      });
      if (!marked) return;
      proc->wake();
      events.send(Event{Event::Changed{proc->info(), std::move(page)}});
      return;
    }
    (void)waiter.changed_until(vok_os::sync::CancelToken::never(),
                               vok_os::sync::Clock::now() + 250ms);
  }
}

}  // namespace vok_proc::ready
