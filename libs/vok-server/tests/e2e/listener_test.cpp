// Binding listeners: the loopback rule, Unix sockets in a private folder, and the client
// listener's generated token.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <thread>

#include "server_fixture.hpp"

namespace vok_server::testing {
namespace {

using serve::Listener;

TEST(Listener, LoopbackOnlyForTheClientListener) {
  struct Case {
    std::string address;
    bool binds;
  };
  const Case cases[] = {
      {"127.0.0.2:0", true},    {"127.0.0.1:0", true},           {"0.0.0.0:0", false},
      {"192.168.1.2:0", false}, {"[::ffff:127.0.0.1]:0", false}, {"localhost:0", false},
      {"127.0.0.1", false},     {"127.0.0.1:99999", false}};
  for (const auto& c : cases) {
    const auto l = Listener::bind(c.address, true, true);
    EXPECT_EQ(l.has_value(), c.binds) << c.address;
    if (!l) {
      EXPECT_EQ(l.error().message(),
                "a client listener must bind to loopback or a Unix socket behind HTTPS");
    } else {
      EXPECT_TRUE(std::regex_match(l->url(), std::regex(R"(http://127\.0\.0\.[12]:\d+/)")))
          << l->url();
      EXPECT_NE(l->port(), 0);
    }
  }
  // The headless mode binds any address it is given.
  EXPECT_TRUE(Listener::bind("0.0.0.0:0", false, false));
}

// Beside the client listener a host is a name or an IP literal, as the system resolver reads
// it, and the first of its addresses that binds is served.
TEST(Listener, AHostNameIsResolved) {
  const auto named = Listener::bind("localhost:0", false, false);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(named->host() == "127.0.0.1" || named->host() == "[::1]") << named->host();
  EXPECT_EQ(named->url(), "http://" + named->host() + ":" + std::to_string(named->port()) + "/");
  EXPECT_NE(named->port(), 0);
  const auto literal = Listener::bind("127.0.0.2:0", false, false);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->host(), "127.0.0.2");
  for (const std::string text : {"localhost", ":0", "localhost:", "localhost:65536", "a:b:0"}) {
    const auto refused = Listener::bind(text, false, false);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message(), text + ": not a socket address");
  }
}

// A port another server holds: the failure is the system's error as it is.
TEST(Listener, AnAddressInUseIsTheSystemsError) {
  const auto first = Listener::bind("127.0.0.1:0", false, true);
  ASSERT_TRUE(first);
  const std::string at = "127.0.0.1:" + std::to_string(first->port());
  const auto second = Listener::bind(at, false, true);
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().io_error().has_value());
  EXPECT_EQ(second.error().io_error()->os_error(), std::optional<int>(EADDRINUSE));
  EXPECT_EQ(second.error().message(), second.error().io_error()->message());
  EXPECT_EQ(second.error().message().find("Another program"), std::string::npos);
}

// The port of a TCP socket's own end (`peer` false) or of its other end.
int port_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (got != 0 || address.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The server's end of the connection `client` opened to `port`: the descriptor of this
// process whose own port is `port` and whose other end is `client`'s; -1 while none is.
int accepted_end(int client, std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    if (fd != client && port_of(fd, false) == port && port_of(fd, true) == port_of(client, false))
      return fd;
  }
  return -1;
}

// Both ends of a served TCP connection send each piece at once: the server sets TCP_NODELAY
// on every connection it accepts, so an answer never waits for the acknowledgement of the
// piece before it.
TEST(Listener, AcceptedConnectionsSendWithoutDelay) {
  auto t = start_server();
  RawSocket client = RawSocket::tcp(t->port());
  client.send("GET /health HTTP/1.1\r\n");  // the server holds the connection for its head
  int accepted = -1;
  for (int i = 0; i < 500 && accepted < 0; ++i) {
    accepted = accepted_end(client.fd(), t->port());
    if (accepted < 0) std::this_thread::sleep_for(10ms);  // accepting is the event loop's
  }
  ASSERT_GE(accepted, 0);
  int on = 0;
  socklen_t size = sizeof on;
  ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
  EXPECT_EQ(on, 1);
  client.send(t->host_header() + "\r\n");
  EXPECT_EQ(parse_response(client.read_all()).status, "200 OK");
}

TEST(Listener, UnixSocketRules) {
  vok_test::TempDir dir;
  const std::string path = (dir / "run" / "vok.sock").string();
  EXPECT_EQ(Listener::bind("unix:" + path, false, true).error().message(),
            "a Unix socket serves with saved access tokens only");
  EXPECT_EQ(Listener::bind("unix:relative.sock", true, true).error().message(),
            "relative.sock: a Unix socket needs an absolute path");

  {
    auto l = Listener::bind("unix:" + path, true, true);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->url(), "unix:" + path);
    EXPECT_EQ(l->port(), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    // A live server on the path is left alone.
    EXPECT_EQ(Listener::bind("unix:" + path, true, true).error().message(),
              path + ": already serving");
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // released with its listener

  // A dead socket file is replaced; a regular file is never deleted.
  {
    // A socket bound and closed without removing its file, as a crashed server leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(Listener::bind("unix:" + path, true, true));
  const std::string file = dir.write("plain", "data").string();
  EXPECT_EQ(Listener::bind("unix:" + file, true, true).error().message(),
            file + ": a file that is not a socket is there");
  EXPECT_EQ(vok_test::read_file(file), "data");
}

TEST(ClientListener, GeneratesItsOwnToken) {
  auto host = std::make_shared<FakeHost>();
  auto server =
      serve::ClientListener{"127.0.0.1:0", std::nullopt}.serve(host->served(), std::nullopt);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE(std::regex_match(server->token(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(server->url(),
            "http://127.0.0.1:" + std::to_string(server->port()) + "/?token=" + server->token());
  // Only its client paths are served.
  const auto page = curl_request(
      {"GET", "http://127.0.0.1:" + std::to_string(server->port()) + "/", {}, std::nullopt, {}});
  EXPECT_EQ(page.status, 404);
  auto unix_without_file =
      serve::ClientListener{"unix:/tmp/x.sock", std::nullopt}.serve(host->served(), std::nullopt);
  ASSERT_FALSE(unix_without_file);
  EXPECT_EQ(unix_without_file.error().message(),
            "a Unix socket serves with saved access tokens only");
}

// The address line names the address as bound, and that address reaches the server; other
// loopback addresses still do not pass the single-token host rule.
TEST(ClientListener, TheAddressAsBoundReachesTheServer) {
  auto host = std::make_shared<FakeHost>();
  for (const std::string bound : {"127.0.0.2", "[::1]"}) {
    auto server =
        serve::ClientListener{bound + ":0", std::nullopt}.serve(host->served(), std::nullopt);
    ASSERT_TRUE(server) << bound << ": " << server.error().message();
    const std::string port = std::to_string(server->port());
    EXPECT_EQ(server->url(), "http://" + bound + ":" + port + "/?token=" + server->token());
    const auto health =
        curl_request({"GET", "http://" + bound + ":" + port + "/health", {}, std::nullopt, {}});
    EXPECT_EQ(health.status, 200) << bound;
    const auto other = curl_request({"GET",
                                     "http://" + bound + ":" + port + "/health",
                                     {"Host: 127.0.0.3:" + port},
                                     std::nullopt,
                                     {}});
    EXPECT_EQ(other.status, 421) << bound;
    EXPECT_FALSE(server->ended().cancelled());
  }
}

}  // namespace
}  // namespace vok_server::testing
