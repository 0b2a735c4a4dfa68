// A phone app signed in to the product account pairs through the front door with the account
// service's signed runtime pairing assertion: the listener's client server asks the real
// verifier, which fetches the key set from a loopback stand-in of the account service. A
// genuine assertion pairs (once), a forged one, or one for another owner, never.
#include <gtest/gtest.h>

#include <chrono>

#include "pinned_client.hpp"
#include "quiet_host.hpp"
#include "vok_account/pairing.hpp"
#include "vok_account_test/pairing_signer.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_mobile/account_pairing.hpp"
#include "vok_mobile/listener.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/sign_in.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_mobile;
namespace json = vok_core::json;
using mobile_test::PinnedClient;
using vok_account_test::KeySet;
using vok_account_test::SigningKey;

constexpr std::string_view kOwnerSubject = "acct_alice";
// The listener is started with this route, and the assertion's `aud` and `route_id` and the
// request's `routeId` all name it, so the route is never the reason for a refusal here.
constexpr std::string_view kPairedRoute = "6f1c2d3e-0000-4000-8000-00000000abcd";

// Whole seconds since the Unix epoch, the unit of `iat` and `exp` in a JWT.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The account service's assertion for this route and `subject`, signed by `key`.
std::string assertion_for(const SigningKey& key, const std::string& issuer,
                          std::string_view subject, std::string jti) {
  // Read once, so that `exp` is exactly 60 seconds after `iat`.
  const std::uint64_t now = unix_now();
  const json::Value claims{
      {"iss", issuer},           {"aud", "urn:vok:runtime:" + std::string(kPairedRoute)},
      {"sub", subject},          {"azp", "vok-ios"},
      {"scope", "runtime.pair"}, {"route_id", kPairedRoute},
      {"jti", std::move(jti)},   {"iat", now},
      {"exp", now + 60}};
  // The `kid` is only a claim about the key: a forger can write the published id, and then the
  // signature has to give it away.
  const json::Value header{{"alg", "ES256"}, {"kid", key.kid}, {"typ", "vok-runtime-pair+jwt"}};
  return vok_account_test::signed_jwt(key, header, vok_account_test::b64url(claims.dump()));
}

// Subscription sign-ins that are connected and start nothing.
class ConnectedSignIns final : public vok_server::SignInPort {
 public:
  // The connections answer at the end of the pairing test shows this state as "ready".
  vok_server::serve::ProviderState state(vok_server::SignInProgram) override {
    return vok_server::serve::ProviderState::connected;
  }
  vok_server::SignInResult<vok_server::serve::ProviderState> disconnect(
      vok_server::SignInProgram) override {
    return refused<vok_server::serve::ProviderState>();
  }
  vok_server::SignInResult<vok_server::serve::ProviderAttemptView> begin(
      vok_server::SignInProgram, const vok_server::SignInOwner&, std::string_view) override {
    return refused<vok_server::serve::ProviderAttemptView>();
  }
  vok_server::SignInResult<vok_server::serve::ProviderAttemptView> attempt(
      const vok_server::SignInOwner&, std::string_view) override {
    return refused<vok_server::serve::ProviderAttemptView>();
  }
  vok_server::SignInResult<vok_server::serve::ProviderAttemptView> cancel(
      const vok_server::SignInOwner&, std::string_view) override {
    return refused<vok_server::serve::ProviderAttemptView>();
  }
  vok_server::SignInResult<vok_server::serve::ProviderAttemptView> submit(
      const vok_server::SignInOwner&, std::string_view, std::string_view) override {
    return refused<vok_server::serve::ProviderAttemptView>();
  }
  // No attempt ever begins here, so there is nothing to cancel.
  void cancel_listener(std::string_view) override {}
  void cancel_if_owner_revoked(std::string_view,
                               const std::function<bool(std::string_view)>&) override {}

 private:
  // One refusal for each result type: the error is the same, only the value type differs.
  template <class T>
  static vok_server::SignInResult<T> refused() {
    return std::unexpected(vok_server::SignInError{vok_server::SignInError::Kind::unavailable, 0});
  }
};

// Member order matters: `tokens` is built from the path of `store`, so the directory must come
// first. Destruction runs the other way, so the listener goes before the tokens, the directory and
// the key set server.
struct PairedRuntime {
  KeySet account;
  SigningKey key{"k-2026"};
  vok_test::TempDir store;
  vok_server::access::Tokens tokens = vok_server::access::Tokens::in_store(store.path());
  std::unique_ptr<RuntimeListener> listener;
  std::uint16_t door = 0;
  std::string pin;

  PairedRuntime() {
    // The genuine key is published before the first request, so the one fetch of the key set finds
    // it.
    account.keys({&key});
    auto verifier = vok_account::pairing::RuntimePairingVerifier::make(
        account.origin(), account.origin() + "/v1/runtime-pairing/jwks");
    // An expectation, since gtest's ASSERT macros return from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(verifier);
    lan::FrontOptions front{.addresses = []() -> MobileResult<std::vector<lan::Ipv4>> {
      return std::vector<lan::Ipv4>{(10U << 24) | 7U};
    }};
    listener = std::make_unique<RuntimeListener>(tokens, store.path(), std::nullopt, front,
                                                 std::move(*verifier),
                                                 std::make_shared<ConnectedSignIns>());
    listener->attach_host(mobile_test::quiet_host());
    // From here on the listener stands for this route and this owner; an assertion with another
    // `sub` is refused.
    const auto started = listener->start(std::string(kPairedRoute), std::string(kOwnerSubject));
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    const auto reach = listener->reach();
    EXPECT_TRUE(reach && reach->pinned);
    // The door's port is read back from the file in the store directory.
    door = *lan::read_port(store / "mobile-lan-port");
    pin = reach->pinned->tls_key_sha256;
  }

  // One request from a phone that pins the door's key; the whole answer.
  std::string ask(const std::string& head, const std::string& body = {}) {
    // `head` is the request line and headers, each ended by CRLF but without the blank line, which
    // is added here after the common headers. "Connection: close" makes the server end the stream,
    // which is what `read_all` waits for.
    std::string why;
    auto phone = PinnedClient::open(door, pin, why);
    EXPECT_TRUE(phone) << why;
    // An empty answer fails the callers' checks of the status line, so the test reports the
    // failure instead of using a null client.
    if (!phone) return {};
    const std::string request = head + "Host: 10.0.0.7:" + std::to_string(door) +
                                "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    if (!phone->send(request)) return {};
    return phone->read_all();
  }
  // The assertion travels as the bearer token, while the body names the route and the phone.
  // `deviceName` comes back later in the stored credential's name.
  std::string pair(const std::string& assertion, const std::string& installation) {
    return ask(
        "POST /client/v1/account-pair HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer " +
            assertion + "\r\n",
        json::Value{{"routeId", kPairedRoute},
                    {"deviceName", "Alice's iPhone"},
                    {"installationId", installation}}
            .dump());
  }
};

std::string body_of(const std::string& answer) {
  // The blank line's CRLF pair is four bytes, hence the + 4. An answer without one gives an empty
  // body, which matches no expected text.
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The forged, the stranger's and the spent assertion all get this same body, so the answer doesn't
// tell the phone which check failed.
constexpr std::string_view kRefusedBody =
    R"({"code":"account_pairing_refused","display":"This account cannot connect to this computer."})";

TEST(MobileAccountPairing, AGenuineAssertionPairsThroughTheFrontDoorAndAForgedOneDoesNot) {
  PairedRuntime rt;
  // Signed by a key the account service does not publish under that key id.
  SigningKey forger("k-2026");
  // Issuer, owner, route and times are all as in a genuine assertion, so only the signature can
  // cause this refusal. Each assertion here has its own `jti`, so that no refusal comes from an id
  // used before.
  const auto forged =
      rt.pair(assertion_for(forger, rt.account.origin(), kOwnerSubject, "j-1"), "install-1");
  EXPECT_TRUE(forged.starts_with("HTTP/1.1 401")) << forged;
  EXPECT_EQ(body_of(forged), kRefusedBody);
  // Genuine, but for an account that does not own this computer's route.
  const auto stranger =
      rt.pair(assertion_for(rt.key, rt.account.origin(), "acct_mallory", "j-2"), "install-1");
  EXPECT_EQ(body_of(stranger), kRefusedBody);
  // Neither refusal left a credential behind.
  EXPECT_TRUE(rt.tokens.list()->empty());

  // Kept in a variable because the very same text is sent again below, under another installation
  // id.
  const std::string genuine = assertion_for(rt.key, rt.account.origin(), kOwnerSubject, "j-3");
  const auto paired = rt.pair(genuine, "install-1");
  // Fatal, since everything after it needs the credential from this answer.
  ASSERT_TRUE(paired.starts_with("HTTP/1.1 200")) << paired;
  const auto answer = VOK_MUST(json::parse(body_of(paired)));
  const std::string credential = answer.at("credential").get<std::string>();
  // The credential is looked up in the store the listener was given, and must hold for the
  // external client scope.
  const auto info =
      rt.tokens.check_scope(credential, vok_server::access::CredentialScope::external_client);
  ASSERT_TRUE(info);
  // The name joins a fixed prefix, the sign U+203A and the `deviceName` that `pair` sent.
  EXPECT_EQ(info->name, "VOK Account \u203a Alice's iPhone");
  // Spent: the same assertion does not pair a second phone.
  EXPECT_EQ(body_of(rt.pair(genuine, "install-2")), kRefusedBody);

  // The paired app says hello through the door; the hello offers account pairing.
  const auto hello =
      rt.ask("GET /client/v1/hello HTTP/1.1\r\nAuthorization: Bearer " + credential + "\r\n");
  ASSERT_TRUE(hello.starts_with("HTTP/1.1 200")) << hello;
  EXPECT_NE(hello.find(R"("account.pair")"), std::string::npos) << hello;
  EXPECT_NE(hello.find(std::string(R"("routeId":")") + std::string(kPairedRoute) + "\""),
            std::string::npos);
  // Its subscription connections are this computer's, under the account's route.
  const auto connections =
      rt.ask("GET /client/v1/connections HTTP/1.1\r\nAuthorization: Bearer " + credential + "\r\n");
  ASSERT_TRUE(connections.starts_with("HTTP/1.1 200")) << connections;
  // Only the start of the body is compared, up to the first connection's state; what follows is
  // left open.
  EXPECT_TRUE(body_of(connections)
                  .starts_with(std::string(R"({"routeId":")") + std::string(kPairedRoute) +
                               R"(","connections":[{"id":"claude","title":"Claude subscription",)"
                               R"("state":"ready")"))
      << connections;
  // The key set was fetched once for all of it.
  EXPECT_EQ(rt.account.fetches.load(), 1);
}

// Without a verifier there are no settings at all: `account_pairing` fails with a text, while
// `assertion_verifier` passes null through as null.
TEST(MobileAccountPairing, TheSettingsNeedAVerifier) {
  const auto none = account_pairing("route", "acct", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "account pairing needs a pairing assertion verifier");
  EXPECT_EQ(assertion_verifier(nullptr), nullptr);
}

}  // namespace
