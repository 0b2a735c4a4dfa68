// The game tool's file rules, the preview server's answers from a table of raw requests, and
// a live preview against a static web build fixture: its host rule, leases and limits.
#include "vok_games/files.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_games/meshy.hpp"
#include "vok_games/preview.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_games::Directory;
namespace files = vok_games::files;

// The whole refusal as it goes over the wire. It has no body, so the same text serves both as the
// expected head in AnswerTable and as the complete reply that fetch reads from the socket.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A row of AnswerTable. The head is kept without its closing blank line, which the loop appends;
// the tables in RelativePathTable and PublicAddressesAndTaskIds declare local types of the same
// name that hide this one.
struct Case {
  std::string head;
  bool served;
};

// Turns success into an empty string, so a table can hold accepted and refused rows in one message
// column and compare them the same way.
std::string error_of(const auto& result) {
  return result ? "" : result.error().message();
}

TEST(GameFiles, RelativePathTable) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string rel = "Use a relative project file path";
  const std::string hidden = "Hidden paths and parent paths are not supported";
  // The second row sits on both limits: 240 bytes split into parts of 100, 100 and 38. A part of
  // 101 gets the hidden-path message although nothing in it is hidden, while 241 bytes without a
  // slash break both limits and get the relative-path message, so the check of the whole path
  // wins.
  const Case cases[] = {{"scenes/main.tscn", ""},
                        {std::string(240, 'a').replace(100, 1, "/").replace(201, 1, "/"), ""},
                        {std::string(241, 'a'), rel},
                        {"/abs", rel},
                        {"a/", rel},
                        {"a//b", hidden},
                        {"a/.b", hidden},
                        {"a/../b", hidden},
                        {"a:b", rel},
                        {"a\\b", rel},
                        {std::string(101, 'a'), hidden},
                        {"", rel}};
  for (const auto& c : cases) EXPECT_EQ(error_of(files::relative(c.path)), c.message) << c.path;
}

TEST(GameFiles, SlugTokenAndWrites) {
  EXPECT_TRUE(vok_games::slug("a"));
  EXPECT_TRUE(vok_games::slug(std::string(60, 'x')));
  // These are the empty name, one character over the limit, and characters outside the set. The
  // accented letter counts as outside it, so "letters" here does not stretch to that one.
  for (const std::string& bad : {std::string(), std::string(61, 'x'), std::string("a b"),
                                 std::string("a.b"), std::string("é")})
    EXPECT_EQ(error_of(vok_games::slug(bad)),
              "Use a name with up to 60 letters, numbers, hyphens or underscores");
  const auto token = vok_games::token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 48u);
  // With the length above this fixes the form as 48 lowercase hex digits, enough to spell 24
  // bytes. An uppercase digit would fail too.
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);

  vok_test::TempDir tmp;
  fs::create_directories(tmp / "root");
  // Just root exists beforehand, so the write itself has to make a and a/b. The modes checked next
  // are therefore the ones it chose: owner-only for the folder and for the file.
  ASSERT_TRUE(files::write(tmp / "root", "a/b/c.gd", "x"));
  EXPECT_EQ(vok_test::mode_of(tmp / "root" / "a"), 0700);
  EXPECT_EQ(vok_test::mode_of(tmp / "root" / "a" / "b" / "c.gd"), 0600);
  // c.gd is already a regular file, so it cannot serve as a folder on the way to d.
  EXPECT_FALSE(files::write(tmp / "root", "a/b/c.gd/d", "x"));
  // 16777217 is 16 MiB plus one byte, and the read is given exactly 16 MiB as its limit, so a
  // single byte too many is enough for the refusal.
  tmp.write("root/big.png", std::string(16777217, 'p'));
  EXPECT_EQ(error_of(files::read(tmp / "root", "big.png", 16777216)), "Invalid CAD storage file");
  // The link points to a one-byte file inside the same root, well under the limit of 100. Neither
  // size nor a target outside the root can explain the refusal; the link itself does.
  fs::create_symlink(tmp / "root" / "a" / "b" / "c.gd", tmp / "root" / "link.gd");
  EXPECT_FALSE(files::read(tmp / "root", "link.gd", 100));
}

TEST(GameFiles, ExclusiveRenameAndWebExport) {
  vok_test::TempDir tmp;
  fs::create_directories(tmp / "g" / "one");
  fs::create_directories(tmp / "g" / "two");
  auto dir = Directory::root(tmp / "g", false);
  ASSERT_TRUE(dir);
  // The target folder is empty on purpose: a plain POSIX rename would replace an empty directory
  // without complaint. The refusal shows that an existing target is kept, and the source must
  // still be there afterwards.
  const auto refused = files::exclusive_rename(*dir, "one", "two");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Cannot publish game revision: File exists"));
  EXPECT_TRUE(fs::exists(tmp / "g" / "one"));

  for (const char* name : {"index.html", "index.js", "index.wasm"})
    tmp.write(std::string("rev/web/") + name, "x");
  auto rev = Directory::root(tmp / "rev", false);
  ASSERT_TRUE(rev);
  EXPECT_TRUE(files::web(*rev).error().not_found());  // index.pck is required
  tmp.write("rev/web/index.pck", "p");
  auto read = files::web(*rev);
  ASSERT_TRUE(read) << read.error().message();
  // Four entries are the four required files. The optional picture is left out of the map when it
  // is absent, not added as an empty entry.
  EXPECT_EQ(read->size(), 4u);
  EXPECT_FALSE(read->contains("index.png"));
  // 131073 is 128 KiB plus one byte. The page has a far lower ceiling than the 16 MiB used above,
  // and going over it gives the same message as any oversized read.
  tmp.write("rev/web/index.html", std::string(131073, 'h'));
  EXPECT_EQ(error_of(files::web(*rev)), "Invalid CAD storage file");
}

TEST(GamePreview, AnswerTable) {
  // The page is 9 bytes long, which is the Content-Length expected in the served head below.
  // Changing this text means changing that number.
  const std::map<std::string, std::string> web = {{"index.html", "<p>hi</p>"}, {"index.pck", "P"}};
  const std::string token(48, 'a');
  const std::string host = "127.0.0.1:5000";
  const std::string get = "GET /" + token + "/index.html HTTP/1.1";
  // The rows pin the host rule down from both sides: the header name matches in either case and
  // blanks around the value are dropped, but a blank before the colon or a longer name such as
  // X-Host does not count.
  const Case cases[] = {
      {get + "\r\nHost: 127.0.0.1:5000", true},
      {get + "\r\nhOsT:  127.0.0.1:5000 ", true},
      // Any line that names the host counts, not only the first.
      {get + "\r\nHost: localhost:5000\r\nHost: 127.0.0.1:5000", true},
      {get + "\r\nHost: localhost:5000", false},
      {get + "\r\nHost : 127.0.0.1:5000", false},
      {get + "\r\nX-Host: 127.0.0.1:5000", false},
      {get, false},
      // The target is a file name byte for byte: no query is taken off, not even an empty one.
      {"GET /" + token + "/index.html?x=1 HTTP/1.1\r\nHost: 127.0.0.1:5000", false},
      {"GET /" + token + "/index.html? HTTP/1.1\r\nHost: 127.0.0.1:5000", false},
      {"GET /" + token + "/index%2Ehtml HTTP/1.1\r\nHost: 127.0.0.1:5000", false},
      {"GET /" + token + "/ HTTP/1.1\r\nHost: 127.0.0.1:5000", false},
      {"GET /" + token + "/INDEX.HTML HTTP/1.1\r\nHost: 127.0.0.1:5000", false},
      // The request line is split at single blanks into exactly three parts.
      {"GET  /" + token + "/index.html HTTP/1.1\r\nHost: 127.0.0.1:5000", false},
      {"GET /" + token + "/index.html HTTP/1.1 x\r\nHost: 127.0.0.1:5000", false},
      {"HEAD /" + token + "/index.html HTTP/1.1\r\nHost: 127.0.0.1:5000", false},
      {"POST /" + token + "/index.html HTTP/1.1\r\nHost: 127.0.0.1:5000", false},
  };
  for (const auto& c : cases) {
    const auto reply = vok_games::preview::answer(c.head + "\r\n\r\n", web, token, host);
    if (c.served) {
      // This compares addresses, not text: the reply points into the map it was given. The map
      // must therefore outlive the reply, and a copied body would fail here even with equal bytes.
      EXPECT_EQ(reply.body, &web.at("index.html")) << c.head;
      EXPECT_EQ(reply.head,
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                "9\r\nConnection: close\r\nCache-Control: no-store\r\nReferrer-Policy: "
                "no-referrer\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: "
                "default-src 'none'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
                "style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src 'self' data: blob:; "
                "media-src 'self' blob:; worker-src 'self'; frame-src 'none'; object-src 'none'; "
                "base-uri 'none'; form-action 'none'; navigate-to 'none'\r\n\r\n")
          << c.head;
    } else {
      // A refusal carries a null body, so whoever sends a reply has to check the pointer before
      // following it.
      EXPECT_EQ(reply.body, nullptr) << c.head;
      EXPECT_EQ(reply.head, kNotFound) << c.head;
    }
  }
  EXPECT_EQ(vok_games::preview::mime("index.pck"), "application/octet-stream");
  // The extension is matched with its case: .JS falls back to the general type, while the live
  // test below sees index.js sent as application/javascript.
  EXPECT_EQ(vok_games::preview::mime("index.JS"), "application/octet-stream");
  EXPECT_EQ(vok_games::preview::mime("index.wasm"), "application/wasm");
}

// One raw request to 127.0.0.1:port (then our side ended, with `half_close`); the whole
// answer.
// A connection to 127.0.0.1:port, -1 when none.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call needs no branch of its own, because connecting on descriptor -1 fails as
  // well and ends in the same -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request and collects bytes until the server closes, so it relies on the server ending
// each connection. An empty result can mean no connection or a close without an answer; the
// callers treat both alike.
std::string fetch(int port, const std::string& request, bool half_close = false) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Ending just the sending side tells the server that no more input will come while leaving this
  // side able to read an answer.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is the server's orderly close and a negative value an error such as a reset. Either way
    // the bytes received so far are returned.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(GamePreview, ServesTheWebBuildFixtureUnderItsLease) {
  vok_test::TempDir tmp;
  for (const char* name : {"index.html", "index.js", "index.wasm", "index.pck"})
    tmp.write(std::string("rev/web/") + name, std::string("fixture ") + name);
  auto rev = Directory::root(tmp / "rev", false);
  ASSERT_TRUE(rev);
  // The 400 ms lease is the one the test waits out further down. Its polling lasts about 100 times
  // 20 ms, so the 60 seconds cannot be what ends the preview.
  vok_games::Previews previews(std::chrono::milliseconds(400), std::chrono::seconds(60));
  auto opened = previews.start("project-1", *rev);
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string url = (*opened)["url"];
  const std::string lease = (*opened)["lease"];
  const std::string host = url.substr(7, url.find('/', 7) - 7);
  const int port = std::stoi(host.substr(host.find(':') + 1));
  const std::string get = "GET /" + lease + "/index.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const std::string reply = fetch(port, get);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"))
      << reply;
  EXPECT_TRUE(reply.ends_with("fixture index.js"));
  // What the preview cannot take is closed without an answer: a head over 8192 bytes, one
  // the peer ends early, one that is not UTF-8.
  const std::string too_long[] = {
      std::string(8193, 'x'),
      "GET /" + lease + "/index.js HTTP/1.1\r\nHost: " + host +
          "\r\nX-Pad: " + std::string(8193 - (lease.size() + host.size() + 40), 'x') + "\r\n\r\n",
  };
  // The first text has no line end at all. The second is well formed: 40 fixed bytes, the lease,
  // the host and the padding make 8193, and the closing blank line brings it to 8197.
  for (const auto& request : too_long) EXPECT_EQ(fetch(port, request), "") << request.size();
  // The head stops before its blank line. The half-close is what makes it final; without it the
  // server could still expect the rest.
  EXPECT_EQ(fetch(port, "GET /" + lease + "/index.js HTTP/1.1\r\n", true), "");
  // The byte 0xff occurs nowhere in valid UTF-8. The dot after it also ends the hex escape, so the
  // literal holds just that one odd byte.
  EXPECT_EQ(fetch(port, "GET /" + lease + "/index\xff.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n"),
            "");
  // A refusal is the bare 404; lengths play no part in a GET's answer.
  EXPECT_EQ(fetch(port, "GET /" + lease + "/index.js? HTTP/1.1\r\nHost: " + host + "\r\n\r\n"),
            kNotFound);
  EXPECT_TRUE(fetch(port, "GET /" + lease + "/index.js HTTP/1.1\r\nHost: " + host +
                              "\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
                  .ends_with("fixture index.js"));
  // A connection arriving while 16 are held is closed at once; once they go, it is served.
  ASSERT_TRUE(previews.lease("project-1", lease, false));
  {
    // These connections send nothing, so each one keeps its place until it is closed here.
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) held.push_back(connect_to(port));
    EXPECT_EQ(fetch(port, get), "");
    for (const int fd : held) ::close(fd);
  }
  std::string after;
  // The server notices the closed connections in its own time, so the request is repeated for
  // about two seconds instead of being expected to work at once.
  for (int i = 0; i < 100 && after.empty(); ++i) {
    after = fetch(port, get);
    if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(after.ends_with("fixture index.js")) << after;

  // The project is checked even when the call asks to stop. The renewal right after shows that the
  // refused call left the preview running.
  EXPECT_EQ(previews.lease("project-2", lease, true).error().message(),
            "This game belongs to another project");
  const auto renewed = previews.lease("project-1", lease, false);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(*renewed, (nlohmann::ordered_json{{"playing", true}}));
  // A lease that was never given out answers that nothing is playing, whereas one that has run out
  // is an error, as the check after the wait shows.
  EXPECT_EQ(*previews.lease("project-1", std::string(48, 'f'), false),
            (nlohmann::ordered_json{{"playing", false}}));
  // Without renewals the server ends after its lease; a renewal then says so.
  for (int i = 0; i < 100 && !fetch(port, get).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fetch(port, get).empty());
  EXPECT_EQ(previews.lease("project-1", lease, false).error().message(),
            "Game preview ended. Choose Play again");

  // At most four at once; an ended one is swept by the next start.
  std::vector<std::string> leases;
  for (int i = 0; i < 4; ++i) {
    auto more = previews.start("project-1", *rev);
    ASSERT_TRUE(more) << i << more.error().message();
    leases.push_back((*more)["lease"]);
  }
  // The four before it must still be within their 400 ms leases here, since nothing renews them
  // and an ended one would give up its place to this start.
  EXPECT_EQ(previews.start("project-1", *rev).error().message(),
            "Stop another game preview before opening this one");
  EXPECT_EQ(*previews.lease("project-1", leases[0], true),
            (nlohmann::ordered_json{{"playing", false}}));
  // Stopping the first of the four freed one place, so the same call that was refused a moment ago
  // now succeeds.
  EXPECT_TRUE(previews.start("project-1", *rev));
}

TEST(MeshyRules, PublicAddressesAndTaskIds) {
  struct Case {
    const char* address;
    bool public_one;
  };
  const Case cases[] = {{"8.8.8.8", true},       {"10.0.0.1", false},
                        {"127.0.0.1", false},    {"100.64.0.1", false},
                        {"172.16.5.4", false},   {"192.168.1.1", false},
                        {"169.254.1.1", false},  {"224.0.0.1", false},
                        {"0.1.2.3", false},      {"2001:4860::1", true},
                        {"::1", false},          {"fe80::1", false},
                        {"fc00::1", false},      {"::ffff:10.0.0.1", false},
                        {"::ffff:8.8.8.8", true}};
  for (const auto& c : cases)
    EXPECT_EQ(vok_games::meshy::public_ip(c.address), c.public_one) << c.address;
  EXPECT_TRUE(vok_games::meshy::slug_task(std::string(128, 'a')));
  EXPECT_FALSE(vok_games::meshy::slug_task(std::string(129, 'a')));
  EXPECT_FALSE(vok_games::meshy::slug_task("a/b"));
  EXPECT_FALSE(vok_games::meshy::slug_task(""));
}

}  // namespace
