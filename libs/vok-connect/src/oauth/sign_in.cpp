// The loopback sign-in (see sign_in.hpp). One thread waits for everything at once: the
// listener, the connections whose request heads are being read, the cancellation eventfd and
// the deadline, in one poll. A connection's head is read until its blank line, its end of
// input, 8192 bytes or its 2 seconds, whichever comes first, and taken as it came (bytes that
// are not UTF-8 replaced); its answer is written there and then, so nothing queues between
// reading and answering. Only the head's second word, the request target, is looked at.
#include "vok_connect/oauth/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "vok_core/ids.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_net/base64.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/url.hpp"

namespace vok_connect::oauth {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kHeadBytes = 8192;
constexpr auto kHeadTime = std::chrono::seconds(2);
constexpr std::size_t kMostReading = 16;
constexpr auto kWriteTime = std::chrono::seconds(1);

std::string page_reply(std::uint16_t status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: {}\r\n"
      "connection: close\r\n\r\n{}",
      status, body.size(), body);
}

std::string redirect_reply(std::string_view location) {
  return fmt::format(
      "HTTP/1.1 303 See Other\r\nlocation: {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
      location);
}

// Writes the whole answer to a non-blocking socket, giving up after a second; a connection
// that takes no more bytes is the browser's loss, not the sign-in's.
void write_answer(int fd, std::string_view bytes) {
  const auto until = Steady::now() + kWriteTime;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      continue;
    }
    return;
  }
}

struct Query {
  std::optional<std::string> code, error, state;
};

// The first value of each of the three names in the URL's query.
Query read_query(const std::string& href) {
  Query q;
  auto start = href.find('?');
  if (start == std::string::npos) return q;
  std::string_view rest = std::string_view(href).substr(start + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string name = vok_net::form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : vok_net::form_decode(pair.substr(eq + 1));
    std::optional<std::string>* slot = name == "code"    ? &q.code
                                       : name == "error" ? &q.error
                                       : name == "state" ? &q.state
                                                         : nullptr;
    if (slot && !*slot) *slot = std::move(value);
  }
  return q;
}

struct Reading {
  vok_os::fs::File socket;
  Steady::time_point until;
  std::string head;  // the bytes read so far, at most kHeadBytes
};

// Whether the head is all there: its blank line has come, or it fills kHeadBytes. Only the
// bytes `added` last and the three before them are searched, so a head sent in pieces costs
// its length.
bool head_complete(const Reading& r, std::size_t added) {
  if (r.head.size() >= kHeadBytes) return true;
  const std::size_t from = r.head.size() - added;
  return r.head.find("\r\n\r\n", from < 3 ? 0 : from - 3) != std::string::npos;
}

// The request target: the second word of the head (split at white space), "/" when it has
// none. The method and everything after the target are not looked at.
std::string target_of(std::string_view head) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto method = head.find_first_not_of(kBlanks);
  if (method == std::string_view::npos) return "/";
  const auto gap = head.find_first_of(kBlanks, method);
  if (gap == std::string_view::npos) return "/";
  const auto start = head.find_first_not_of(kBlanks, gap);
  if (start == std::string_view::npos) return "/";
  const auto stop = head.find_first_of(kBlanks, start);
  return std::string(head.substr(start, stop == std::string_view::npos ? stop : stop - start));
}

// Milliseconds until `when` for poll, rounded up so a wait never ends early.
int poll_ms(Steady::time_point when) {
  const auto left = when - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

std::string token() {
  std::string id = vok_core::ids::random_uuid();
  std::erase(id, '-');
  return id;
}

std::string b64(std::string_view bytes) {
  return vok_net::base64url(bytes);
}

std::string page(std::string_view message) {
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>VOK</title><body "
      "style=\"font:16px system-ui;margin:4em auto;max-width:32em\"><p>{}</p></body>",
      message);
}

ConnectResult<SignIn> begin(const catalog::Provider& provider,
                            const std::vector<std::string>& scopes) {
  auto client_id = provider.oauth.client_id_now();
  if (!client_id)
    return std::unexpected(ConnectError::NotSetUp{
        fmt::format("this build of VOK has no sign-in for {}", provider.label)});

  SignIn s;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(vok_os::IoError::last_os_error());
  s.listener_ = vok_os::fs::File(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0)
    return std::unexpected(vok_os::IoError::last_os_error());
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(vok_os::IoError::last_os_error());
  s.port_ = ntohs(address.sin_port);
  s.redirect_uri_ = fmt::format("http://127.0.0.1:{}/", s.port_);
  s.state_ = token();
  s.verifier_ = token() + token();

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.verifier_.data()), s.verifier_.size(), digest);
  const std::string challenge =
      b64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));

  std::vector<std::string> wanted = provider.oauth.identity_scopes;
  for (const auto& scope : scopes)
    if (std::ranges::find(wanted, scope) == wanted.end()) wanted.push_back(scope);
  std::string scope_text;
  for (const auto& scope : wanted) {
    if (!scope_text.empty()) scope_text.push_back(' ');
    scope_text += scope;
  }

  auto url = vok_net::Url::parse(provider.oauth.auth_url);
  if (!url)
    return std::unexpected(ConnectError::Provider{fmt::format("auth_url: {}", url.error())});
  std::vector<std::pair<std::string, std::string>> query{{"response_type", "code"},
                                                         {"client_id", *client_id},
                                                         {"redirect_uri", s.redirect_uri_},
                                                         {"scope", scope_text},
                                                         {"state", s.state_},
                                                         {"code_challenge", challenge},
                                                         {"code_challenge_method", "S256"}};
  for (const auto& [key, value] : provider.oauth.params) query.emplace_back(key, value);
  std::string href = url->href();
  std::string fragment;
  if (auto hash = href.find('#'); hash != std::string::npos) {
    fragment = href.substr(hash);
    href.resize(hash);
  }
  href.push_back(href.find('?') == std::string::npos ? '?' : '&');
  href += vok_net::form_urlencode(query);
  s.url_ = href + fragment;
  s.provider_ = provider;
  s.client_id_ = std::move(*client_id);
  return s;
}

ConnectResult<std::string> SignIn::wait_for_code(const vok_os::sync::CancelToken& cancel) {
  return wait(cancel, std::nullopt);
}

ConnectResult<std::string> SignIn::wait(const vok_os::sync::CancelToken& cancel,
                                        std::optional<Steady::time_point> deadline) {
  vok_os::fs::File wake;
  vok_os::sync::Waker waker;
  if (cancel.stop_token().stop_possible()) {
    const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return std::unexpected(vok_os::IoError::last_os_error());
    wake = vok_os::fs::File(efd);
    waker = cancel.on_cancel([efd] {
      std::uint64_t one = 1;
      // A full counter (EAGAIN) already wakes the poll; nothing else can fail here.
      (void)!::write(efd, &one, sizeof one);
    });
  }
  std::vector<Reading> reading;
  std::vector<pollfd> fds;
  for (;;) {
    if (cancel.cancelled())
      return std::unexpected(ConnectError::Cancelled{"the sign-in was cancelled"});
    if (deadline && Steady::now() >= *deadline)
      return std::unexpected(ConnectError::Cancelled{"the sign-in was not finished in time"});

    fds.clear();
    const bool accepting = reading.size() < kMostReading;
    fds.push_back({wake.is_open() ? wake.fd() : -1, POLLIN, 0});
    fds.push_back({accepting ? listener_.fd() : -1, POLLIN, 0});
    std::optional<Steady::time_point> next = deadline;
    for (const auto& r : reading) {
      fds.push_back({r.socket.fd(), POLLIN, 0});
      if (!next || r.until < *next) next = r.until;
    }
    const int n = ::poll(fds.data(), fds.size(), next ? poll_ms(*next) : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vok_os::IoError::last_os_error());
    }

    // Heads read so far, then the connections that are done.
    std::vector<std::pair<Reading, std::string>> done;
    for (std::size_t k = 0; k < reading.size(); ++k) {
      Reading& r = reading[k];
      bool settled = Steady::now() >= r.until;
      if (fds[k + 2].revents != 0) {
        char buffer[kHeadBytes];
        const ssize_t got = ::recv(r.socket.fd(), buffer, kHeadBytes - r.head.size(), 0);
        if (got > 0) {
          r.head.append(buffer, static_cast<std::size_t>(got));
          settled = settled || head_complete(r, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          settled = true;  // end of input, or a read error (dropped)
        }
      }
      if (!settled) continue;
      std::string target = target_of(vok_core::text::lossy_utf8(r.head));
      done.emplace_back(std::move(r), std::move(target));
    }
    // What moved to `done` left a closed socket behind.
    std::erase_if(reading, [](const Reading& r) { return !r.socket.is_open(); });

    for (auto& [r, target] : done) {
      auto url = vok_net::Url::parse("http://127.0.0.1" + target);
      // A target that makes no address ends the wait; its connection closes unanswered.
      if (!url) return std::unexpected(ConnectError::Provider{url.error()});
      const Query q = read_query(url->href());
      if (!q.code && !q.error) {
        write_answer(r.socket.fd(), page_reply(404, ""));
        continue;
      }
      if (!q.state || *q.state != state_) {
        write_answer(r.socket.fd(), page_reply(400, page(kForeignLinkPage)));
        return std::unexpected(
            ConnectError::Provider{std::string("the sign-in came back with another state")});
      }
      if (q.error) {
        write_answer(r.socket.fd(), page_reply(200, page(kNotConnectedPage)));
        return std::unexpected(ConnectError::Cancelled{
            fmt::format("the sign-in was not allowed ({})", vok_core::text::lossy_utf8(*q.error))});
      }
      write_answer(r.socket.fd(),
                   done_url_ ? redirect_reply(*done_url_) : page_reply(200, page(kConnectedPage)));
      return *q.code;
    }

    if (accepting && fds[1].revents != 0) {
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        reading.push_back({vok_os::fs::File(client), Steady::now() + kHeadTime, {}});
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED && errno != EPROTO) {
        return std::unexpected(vok_os::IoError::last_os_error());
      }
    }
  }
}

ConnectResult<Tokens> SignIn::finish(std::chrono::nanoseconds limit,
                                     const vok_net::http::Client& client,
                                     const vok_os::sync::CancelToken& cancel) && {
  // The sign-in (and its listener) ends with this call, whichever way it returns.
  SignIn self = std::move(*this);
  std::optional<Steady::time_point> deadline;
  const auto now = Steady::now();
  if (limit < Steady::time_point::max() - now)
    deadline = now + std::chrono::duration_cast<Steady::duration>(limit);
  const std::string code = VOK_TRY(self.wait(cancel, deadline));
  Form form{{"grant_type", "authorization_code"},
            {"code", code},
            {"redirect_uri", self.redirect_uri_},
            {"client_id", self.client_id_},
            {"code_verifier", self.verifier_}};
  if (auto secret = self.provider_.oauth.client_secret_now())
    form.emplace_back("client_secret", std::move(*secret));
  self.listener_ = vok_os::fs::File();
  return token_request(client, self.provider_, form, cancel);
}

}  // namespace vok_connect::oauth
