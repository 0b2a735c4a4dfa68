// The road of a phone pairing: a signed-in presence with the real listener behind the real
// front door registers with a loopback route directory, makes the pairing QR code; the code,
// drawn by rsvg-convert and read by zbarimg, is the pairing text, and a phone that pins the key
// it names pairs at one of its addresses with its code and says hello.
#include <httplib.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pinned_client.hpp"
#include "quiet_host.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_mobile/pairing.hpp"
#include "vok_mobile/presence.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_test/serving.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_mobile;
namespace json = vok_core::json;

// Stands in for a signed-in account: the subject and token are fixed, so no call here can fail or
// wait, and the cancel token is ignored.
class SignedIn final : public Credentials {
 public:
  std::optional<std::string> subject() const override { return "acct_7f3a"; }
  MobileResult<std::string> access_token(const vok_os::sync::CancelToken&) override {
    return std::string("token");
  }
};

// A route directory that accepts every registration.
class AcceptingDirectory {
 public:
  // Binding happens before the thread starts, so the port is known and origin() is usable as soon
  // as the constructor returns.
  AcceptingDirectory() {
    auto ok = [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 204;
    };
    // The pattern takes whatever route id follows the prefix, so the directory needs no knowledge
    // of the id the test settles on.
    server_.Put(R"(/v1/runtime-routes/.*)", ok);
    server_.Post(R"(/v1/runtime-routes/.*)", ok);
    server_.Delete(R"(/v1/runtime-routes/.*)", ok);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The order matters: join() returns only once listen_after_bind() has, and destroying a thread
  // that is still joinable would end the process.
  ~AcceptingDirectory() {
    vok_test::stop_serving(server_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Atomic because the server's threads count while the test's thread reads.
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Returns an empty string when drawing fails or the decoder cannot be started; the caller's line
// count then fails the test.
std::string read_back(const vok_test::TempDir& dir, const std::string& svg) {
  dir.write("qr.svg", svg);
  const std::string png = (dir / "qr.png").string();
  if (std::system(("rsvg-convert -o '" + png + "' '" + (dir / "qr.svg").string() + "'").c_str()) !=
      0)
    return {};
  // The raw and binary options keep zbarimg from adding a symbology prefix or converting the
  // bytes, so the output can be compared as it is.
  FILE* p = ::popen(("zbarimg --raw -q -Sbinary '" + png + "' 2>/dev/null").c_str(), "r");
  if (!p) return {};
  std::string out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  ::pclose(p);
  return out;
}

TEST(PhoneQr, TheCodePinsTheDoorAndPairsThroughIt) {
  vok_test::TempDir store;
  AcceptingDirectory directory;
  const lan::Ipv4 wifi = (192U << 24) | (168U << 16) | (1U << 8) | 20U;
  auto listener = std::make_shared<RuntimeListener>(
      vok_server::access::Tokens::in_store(store.path()), store.path(), std::nullopt,
      lan::FrontOptions{.addresses = [wifi] {
        return MobileResult<std::vector<lan::Ipv4>>(std::vector<lan::Ipv4>{wifi});
      }});
  // Must come before connect(): a listener without a host refuses to start.
  listener->attach_host(mobile_test::quiet_host());
  auto config = VOK_MUST(presence_config(vok_os::env::Vars::of({}), directory.origin()));
  // One id serves the directory URL, the presence and the registry, so all three speak of the same
  // route.
  const std::string route = VOK_MUST(settle_route_id(store.path()));
  auto url = VOK_MUST(vok_net::Url::join(config.api_url, "/v1/runtime-routes/" + route));
  // The heartbeat of an hour is far longer than the test, which keeps the request count below at
  // the single registration.
  Presence presence(
      PresenceParts{.store = store.path(),
                    .route_id = route,
                    .name = "Desk",
                    .config = config,
                    .config_error = std::nullopt,
                    .credentials = std::make_shared<SignedIn>(),
                    .listener = listener,
                    .registry = std::make_shared<CloudRegistry>(route, url, directory_client()),
                    .heartbeat_interval = std::chrono::hours(1)});
  ASSERT_TRUE(presence.connect()) << presence.error().value_or("");
  EXPECT_EQ(directory.requests, 1);

  // Taken before the code is made, so it is a lower bound for the expiry's start. With a clock at
  // 1,000,000 ms the expiry must lie from 1,600,000 to 1,605,000; the last 5,000 ms allow for a
  // slow run.
  const auto before = std::chrono::system_clock::now();
  const auto qr = presence.phone_qr();
  ASSERT_TRUE(qr) << qr.error().message();
  ASSERT_TRUE(qr->is_object());
  // The code's SVG, then when it stops being good; nothing more.
  std::vector<std::string> keys;
  for (const auto& [key, value] : qr->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"svg", "expiresAt"}));
  const auto expires = qr->at("expiresAt").get<std::uint64_t>();
  const auto at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  EXPECT_GE(expires, at + 600'000);
  EXPECT_LE(expires, at + 600'000 + 5'000);

  const std::string text = read_back(store, qr->at("svg").get<std::string>());
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Stops the test here, since the fixed indexes below would read past the end of a shorter list.
  ASSERT_EQ(lines.size(), 4U) << text;
  EXPECT_EQ(lines[0], "vok-pair-v2");
  const std::uint16_t door = *lan::read_port(store / lan::kLanPortFile);
  // The text names the address given to the front door, though the phone below connects over
  // loopback.
  EXPECT_EQ(lines[3], "https://192.168.1.20:" + std::to_string(door));
  // The code travels without its hyphen; the length must hold for the split into two fours below.
  ASSERT_EQ(lines[2].size(), 8U);

  std::string why;
  // The pin comes from the decoded picture, so opening succeeds only if the code carries the key
  // the door really shows.
  auto phone = mobile_test::PinnedClient::open(door, lines[1], why);
  ASSERT_TRUE(phone) << why;
  // Puts the hyphen back: K7QM2XWP would be sent as K7QM-2XWP.
  const std::string body = R"({"code":")" + lines[2].substr(0, 4) + "-" + lines[2].substr(4) +
                           R"(","deviceName":"Phone","installationNonce":"n"})";
  // The Host header names the advertised address, not loopback. Asking to close matters because
  // read_all() reads until the stream ends.
  ASSERT_TRUE(
      phone->send("POST /client/v1/pair HTTP/1.1\r\nHost: 192.168.1.20:" + std::to_string(door) +
                  "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string answer = phone->read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"credential\""), std::string::npos);
  // Disconnects while the directory still serves and the store still exists; both are declared
  // before the presence and so outlive it.
  presence.disconnect();
}

}  // namespace
