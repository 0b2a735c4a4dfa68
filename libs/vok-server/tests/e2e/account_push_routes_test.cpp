// Account pairing ("/client/v1/account-pair") and a phone app's native push routes against a
// live server, through libcurl: the verifier is a scripted stand-in of the port, the native
// push port a recording one; the token file is real.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "server_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_server/serve/account_pairing.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::testing {
namespace {

using access::CredentialScope;
namespace json = vok_core::json;

// These two are both the server's pairing settings and what the verifier must be asked with, so a
// test can tell that the question was built from the settings.
constexpr std::string_view kPairRoute = "route-9";
constexpr std::string_view kPairOwner = "acct_owner";

// Answers only the assertions it was told, each as many times as asked; counts the questions.
class ScriptedVerifier final : public serve::AssertionVerifier {
 public:
  // The question is recorded before the lookup, so refused assertions are counted too. Only the
  // assertion text selects the answer; route and owner are noted but not compared, which lets a
  // test script a verifier that vouches for the wrong subject.
  std::optional<serve::VerifiedAssertion> verify(std::string_view assertion,
                                                 std::string_view route_id,
                                                 std::string_view owner_subject,
                                                 const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(lock_);
    asked.push_back({std::string(assertion), std::string(route_id), std::string(owner_subject)});
    const auto it = answers.find(std::string(assertion));
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  // Keyed by the bearer text as sent. Tests fill it before their first request, and an assertion
  // without an entry is refused.
  std::map<std::string, serve::VerifiedAssertion> answers;
  // One entry per question, in the order assertion, route id, owner subject.
  std::vector<std::array<std::string, 3>> asked;

 private:
  // verify runs on the server's side while the test has its own thread, so the lookup and the
  // recording happen under one lock.
  std::mutex lock_;
};

// Expiry in whole seconds, not milliseconds: 1,700,000,000,500 ms becomes 1,700,000,000 s, and 60
// more gives 1,700,000,060. That keeps an assertion current for the length of a test.
std::uint64_t in_a_minute() {
  return access::now_ms() / 1000 + 60;
}

// The test keeps its own hold on the verifier, so it can script answers and read questions while
// the server runs. Members go in reverse order, so the server is destroyed before this hold is
// given up.
struct PairedServer {
  std::shared_ptr<ScriptedVerifier> verifier = std::make_shared<ScriptedVerifier>();
  std::unique_ptr<TestServer> t;
};

// Starts a runtime server with a real token file and no client listener. With `with_pairing` false
// the option hook returns early and account_pairing stays unset, which is the state the 404 test
// needs.
PairedServer paired_server(bool with_pairing = true) {
  PairedServer s;
  // The lambda captures this local copy by value, so it shares ownership of the verifier and does
  // not refer to `s`, which is returned from here.
  auto verifier = s.verifier;
  s.t = start_server({.mode = Mode::token_file,
                      .client_listener = false,
                      .assets = false,
                      .options = [verifier, with_pairing](serve::ServeOptions& o) {
                        if (!with_pairing) return;
                        auto pairing = serve::AccountPairing::make(
                            std::string(kPairRoute), std::string(kPairOwner), verifier);
                        // A failed ASSERT only returns from the lambda, not from the test; the
                        // check keeps the dereference below from running on an error.
                        ASSERT_TRUE(pairing);
                        o.account_pairing = std::move(*pairing);
                      }});
  return s;
}

// The assertion travels as the bearer token, in the place where other routes expect a device's
// credential; the body only says which route, device and installation are meant.
CurlResponse account_pair(const TestServer& t, const std::string& assertion, std::string body) {
  return curl_request({"POST",
                       t.url("/client/v1/account-pair"),
                       {"Content-Type: application/json", "Authorization: Bearer " + assertion},
                       std::move(body),
                       {}});
}

// Building the body through json::Value escapes names such as "\n", so those cases reach the field
// checks as valid JSON and do not fail as broken text.
std::string pair_body(std::string_view route, std::string_view device, std::string_view install) {
  return json::Value{{"routeId", route}, {"deviceName", device}, {"installationId", install}}
      .dump();
}

// One answer serves an unknown assertion, a wrong owner, a reused assertion and a wrong route, so
// the caller cannot tell which of them it was.
constexpr std::string_view kRefused =
    R"({"code":"account_pairing_refused","display":"This account cannot connect to this computer."})";
constexpr std::string_view kInvalid =
    R"({"code":"invalid_request","display":"Try connecting this computer again."})";

// Each case expects the first complaint only. The one with a blank route, an empty subject and no
// verifier reports the route, so the route is checked ahead of the other two, and swapping the
// checks would fail here.
TEST(AccountPairing, TheSettingsRefuseWhatTheyCannotKeep) {
  auto verifier = std::make_shared<ScriptedVerifier>();
  struct Case {
    std::string route, subject;
    bool with_verifier;
    std::string error;
  };
  // Blank counts as missing, whether it is a space or a tab. The lengths sit one past the limit:
  // 201 characters for the route and 501 for the subject.
  const std::vector<Case> cases = {
      {" ", "acct", true, "account pairing needs the registered runtime route id"},
      {std::string(201, 'r'), "acct", true,
       "account pairing needs the registered runtime route id"},
      {"r", "\t", true, "account pairing needs the registered route owner's subject"},
      {"r", std::string(501, 's'), true,
       "account pairing needs the registered route owner's subject"},
      {" ", "", false, "account pairing needs the registered runtime route id"},
      // No verifier, no settings: a server is never left accepting assertions unchecked.
      {"r", "acct", false, "account pairing needs a pairing assertion verifier"},
  };
  for (const auto& c : cases) {
    auto made =
        serve::AccountPairing::make(c.route, c.subject, c.with_verifier ? verifier : nullptr);
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error().message(), c.error);
  }
  // A route of exactly 200 characters is accepted, the other side of the 201 case. The subject
  // comes back with its spaces: blankness is tested, but the value is not trimmed, since it is
  // compared with what the verifier returns.
  const auto kept = serve::AccountPairing::make(std::string(200, 'r'), " acct ", verifier);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->owner_subject(), " acct ");
}

TEST(AccountPairRoute, AVerifiedAssertionPairsOnceAndAnUnverifiedOneNever) {
  auto s = paired_server();
  // The three values are the subject vouched for, the assertion's id and its expiry in seconds.
  // The id differs between the two entries, so a refusal of one cannot come from having used the
  // other.
  s.verifier->answers["good"] = {std::string(kPairOwner), "jti-1", in_a_minute()};
  // A verifier that vouches for somebody else is not believed either.
  s.verifier->answers["other-owner"] = {"acct_other", "jti-2", in_a_minute()};

  // No entry exists for this text, so the verifier returns nothing. The refused calls use the same
  // route, device and installation as the good one below, which leaves the assertion as the only
  // difference and shows that a refusal does not block a later pairing.
  const auto forged = account_pair(*s.t, "forged", pair_body(kPairRoute, "Phone", "inst-1"));
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, kRefused);
  EXPECT_EQ(account_pair(*s.t, "other-owner", pair_body(kPairRoute, "Phone", "inst-1")).body,
            kRefused);

  const auto paired = account_pair(*s.t, "good", pair_body(kPairRoute, "Phone", "inst-1"));
  ASSERT_EQ(paired.status, 200) << paired.body;
  const auto answer = *json::parse(paired.body);
  const std::string credential = answer["credential"];
  // The prefix is followed by 64 lowercase hex digits, that is 32 bytes.
  EXPECT_TRUE(std::regex_match(credential, std::regex("voks_[0-9a-f]{64}")));
  // The device id is derived from the credential, so the test can compute it again without asking
  // the server.
  EXPECT_EQ(answer["deviceId"], serve::client_device_id(credential));
  // Looks the credential up in the server's own token store, so the name, installation and expiry
  // checked below are what was recorded, not what the answer claims.
  const auto info = s.t->tokens->check_scope(credential, CredentialScope::external_client);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "VOK Account \u203a Phone");
  EXPECT_EQ(info->installation_id, "inst-1");
  // 90 days.
  EXPECT_NEAR(static_cast<double>(*info->expires_ms - access::now_ms()), 7'776'000'000.0, 5000.0);
  // The fatal check comes first because back() on an empty vector is undefined.
  ASSERT_FALSE(s.verifier->asked.empty());
  EXPECT_EQ(s.verifier->asked.back(),
            (std::array<std::string, 3>{"good", std::string(kPairRoute), std::string(kPairOwner)}));

  // The same assertion again, even for another installation: the token file remembers it.
  const auto again = account_pair(*s.t, "good", pair_body(kPairRoute, "Tablet", "inst-2"));
  // The verifier would still vouch for "good" with the same id, so this refusal can only come from
  // the record of used ids. The new installation does not make it a new pairing.
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, kRefused);

  // The credential says hello, and the hello offers account pairing.
  const auto hello = curl_request(
      {"GET", s.t->url("/client/v1/hello"), {"Authorization: Bearer " + credential}, {}, {}});
  ASSERT_EQ(hello.status, 200) << hello.body;
  const auto caps = (*json::parse(hello.body))["capabilities"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "account.pair"), caps.end());
  // Pairing alone does not bring native push into the offer; the two capabilities are independent.
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "push.native"), caps.end());
}

// The scripted answer would let "good" pair, so each refusal below must come from the body. The
// list of questions staying empty then proves that the checks run first.
TEST(AccountPairRoute, BodiesAreCheckedBeforeTheVerifierIsAsked) {
  auto s = paired_server();
  s.verifier->answers["good"] = {std::string(kPairOwner), "jti-9", in_a_minute()};
  struct Case {
    std::string body;
    int status;
    std::string_view answer;
  };
  const std::string name80(80, 'n');
  // Malformed bodies give 400: a missing field, a blank one, or one past its limit, which is 200
  // for route and installation and 80 for the device name. The last case is well formed but names
  // a different route, so it gives 401, still without a question to the verifier.
  const std::vector<Case> cases = {
      {"not json", 400, kInvalid},
      {R"({"routeId":"route-9","deviceName":"Phone"})", 400, kInvalid},
      {pair_body(" ", "Phone", "i"), 400, kInvalid},
      {pair_body(std::string(201, 'r'), "Phone", "i"), 400, kInvalid},
      {pair_body(kPairRoute, " ", "i"), 400, kInvalid},
      {pair_body(kPairRoute, name80 + "n", "i"), 400, kInvalid},
      // Characters, not bytes: 80 of "é" are 160 bytes.
      {pair_body(
           kPairRoute,
           std::string(40, 'x') +
               [] {
                 // Forty x and 41 two-byte letters make 81 characters in 122 bytes, one character
                 // over the limit.
                 std::string e;
                 for (int i = 0; i < 41; ++i) e += "\u00e9";
                 return e;
               }(),
           "i"),
       400, kInvalid},
      {pair_body(kPairRoute, "Phone", std::string(201, 'i')), 400, kInvalid},
      {pair_body(kPairRoute, "Phone", "\n"), 400, kInvalid},
      {pair_body("route-8", "Phone", "i"), 401, kRefused},
  };
  for (const auto& c : cases) {
    const auto got = account_pair(*s.t, "good", c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, c.answer) << c.body;
  }
  // This has to stand before the successful pairing below, which does ask the verifier.
  EXPECT_TRUE(s.verifier->asked.empty());
  // A label of exactly 80 characters pairs.
  const auto paired = account_pair(*s.t, "good", pair_body(kPairRoute, name80, "i"));
  EXPECT_EQ(paired.status, 200) << paired.body;
}

// Two separate causes lead to 404: no pairing settings at all, and settings on a server that runs
// with a fixed token and so has no token file to keep a new device in.
TEST(AccountPairRoute, UnavailableWithoutSettingsOrWithoutTheTokenFile) {
  auto none = paired_server(false);
  const auto answer = account_pair(*none.t, "good", pair_body(kPairRoute, "Phone", "i"));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"code":"account_pairing_unavailable","display":"This computer is )"
                         R"(not available for account pairing."})");

  auto verifier = std::make_shared<ScriptedVerifier>();
  // The assertion would be accepted if it were asked about, so the 404 and the empty list of
  // questions both come from the server's mode.
  verifier->answers["good"] = {std::string(kPairOwner), "j", in_a_minute()};
  auto fixed = start_server({.mode = Mode::fixed_token,
                             .client_listener = false,
                             .assets = false,
                             .options = [verifier](serve::ServeOptions& o) {
                               o.account_pairing = *serve::AccountPairing::make(
                                   std::string(kPairRoute), std::string(kPairOwner), verifier);
                             }});
  EXPECT_EQ(account_pair(*fixed, "good", pair_body(kPairRoute, "Phone", "i")).status, 404);
  EXPECT_TRUE(verifier->asked.empty());
}

// ---- native push ----

// Records what the routes hand it; refuses what a test says.
class RecordingNativePush final : public NativePushPort {
 public:
  // The hello lists push.native according to this answer, which a test can switch between two
  // requests.
  bool native_push_enabled(const std::optional<std::string>&) override { return enabled; }
  vok_core::Expected<vok_protocol::NativePushRegistrationResponse, HostError> register_native_push(
      std::string_view device, const std::optional<std::string>& route,
      const vok_protocol::NativePushRegistrationRequest& request) override {
    // Noted before `refuse` is looked at, so a refused call is recorded as well. The text is the
    // verb, the device, the server's route id or "-" when it has none, and the registration id.
    note("register " + std::string(device) + " " + route.value_or("-") + " " +
         request.registration_id);
    if (refuse) return std::unexpected(HostError("too many notification devices"));
    // Echoes the request's id, route and expiry, which is all the phone gets back; the
    // sendCapability it sent is not part of the answer.
    return vok_protocol::NativePushRegistrationResponse{
        request.registration_id, request.runtime_route_id, request.expires_at};
  }
  vok_core::Expected<void, HostError> remove_native_push(std::string_view device,
                                                         std::string_view id) override {
    note("remove " + std::string(device) + " " + std::string(id));
    if (refuse) return std::unexpected(HostError("belongs to another device"));
    return {};
  }
  vok_core::Expected<void, HostError> present_native_push(
      std::string_view device, const vok_protocol::NativePushPresenceRequest& request) override {
    note("present " + std::string(device) + " " + request.registration_id +
         (request.in_foreground ? " on" : " off"));
    if (refuse) return std::unexpected(HostError("no such registration"));
    return {};
  }
  vok_core::Expected<vok_protocol::NativePushResolution, HostError> native_push_resolution(
      std::string_view device, std::string_view attention) override {
    note("resolve " + std::string(device) + " [" + std::string(attention) + "]");
    // An empty locator is recorded first and then refused, so the table below can show that the
    // route passes it on and does not reject it itself.
    if (attention.empty()) return std::unexpected(HostError("invalid notification locator"));
    // The last field is left empty and does not appear in the JSON answer that the table expects.
    return vok_protocol::NativePushResolution{std::string(attention), "chat", "chat-1",
                                              std::nullopt};
  }
  void serve_with_tokens(const access::Tokens&) override {}

  // Returns a copy made under the lock, so the test can compare it while the server may still be
  // adding calls.
  std::vector<std::string> calls() {
    std::lock_guard lock(lock_);
    return calls_;
  }
  bool enabled = true;
  // Atomic because the test sets it on its own thread while the server's side reads it.
  std::atomic<bool> refuse{false};

 private:
  void note(std::string call) {
    std::lock_guard lock(lock_);
    calls_.push_back(std::move(call));
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

struct PushServer {
  std::shared_ptr<RecordingNativePush> push = std::make_shared<RecordingNativePush>();
  std::unique_ptr<TestServer> t;
};

// `client_listener` is the one difference between the servers of these tests: with it a phone
// app's credential is accepted, without it nobody's is. The route id set here is what
// register_native_push receives as its route.
PushServer push_server(bool client_listener) {
  PushServer s;
  auto push = s.push;
  s.t = start_server({.mode = Mode::token_file,
                      .client_listener = client_listener,
                      .assets = false,
                      .options = [push](serve::ServeOptions& o) {
                        o.host.native_push = push;
                        o.route_id = "route-5";
                      }});
  return s;
}

// The body defaults to none, which the GET calls rely on.
CurlResponse push_call(const TestServer& t, std::string method, std::string path,
                       const std::string& token, std::optional<std::string> body = {}) {
  return curl_request({std::move(method),
                       t.url(path),
                       {"Content-Type: application/json", "Authorization: Bearer " + token},
                       std::move(body),
                       {}});
}

constexpr std::string_view kSignedOutShort =
    R"({"code":"signed_out","display":"This device is no longer connected."})";

// The same external client credential scope is tried on both kinds of server, so the difference in
// outcome comes from the listener and not from the token.
TEST(NativePushRoutes, OnlyAPhoneAppReachesThem) {
  // On the runtime server without account pairing nobody is a phone app: not the owner, not
  // even an external client.
  auto runtime = push_server(false);
  const std::string owner = runtime.t->saved_token("Desk");
  const std::string external = runtime.t->session_token(CredentialScope::external_client);
  // A saved owner, a valid external client and an unknown token get the identical answer, so it
  // does not reveal whether a token exists.
  for (const auto& token : {owner, external, std::string("voks_unknown")}) {
    const auto got = push_call(*runtime.t, "PUT", "/client/v1/push", token, "{}");
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.body, kSignedOutShort);
    EXPECT_EQ(push_call(*runtime.t, "GET", "/client/v1/push/resolve/a", token).body,
              kSignedOutShort);
  }
  // The owner still loads what a device may.
  EXPECT_NE(
      curl_request(
          {"GET", runtime.t->url("/client/v1/hello"), {"Authorization: Bearer " + owner}, {}, {}})
          .status,
      401);
  // Checked after all the refused calls: the credential is judged before the port is reached.
  EXPECT_TRUE(runtime.push->calls().empty());

  // The same kind of credential on the client listener passes, and its hello offers native push.
  auto listener = push_server(true);
  const std::string phone = listener.t->session_token(CredentialScope::external_client);
  const auto presence = push_call(*listener.t, "POST", "/client/v1/push/presence", phone,
                                  R"({"registrationId":"reg-1","inForeground":true})");
  EXPECT_EQ(presence.status, 204);
  EXPECT_EQ(presence.body, "");
  const auto hello = curl_request(
      {"GET", listener.t->url("/client/v1/hello"), {"Authorization: Bearer " + phone}, {}, {}});
  const auto caps = (*json::parse(hello.body))["capabilities"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "push.native"), caps.end());
  // Only the offer in the hello changes; the port itself stays installed.
  listener.push->enabled = false;
  const auto off = curl_request(
      {"GET", listener.t->url("/client/v1/hello"), {"Authorization: Bearer " + phone}, {}, {}});
  const auto caps_off = (*json::parse(off.body))["capabilities"];
  EXPECT_EQ(std::find(caps_off.begin(), caps_off.end(), "push.native"), caps_off.end());
  // An owner token fails even there.
  const std::string listener_owner = listener.t->saved_token("Desk");
  EXPECT_EQ(push_call(*listener.t, "DELETE", "/client/v1/push", listener_owner,
                      R"({"registrationId":"reg-1"})")
                .status,
            401);
  // Exactly one call, the phone's presence. The owner's DELETE above left no trace, and the device
  // is named by the id derived from its credential, not by the credential.
  EXPECT_EQ(listener.push->calls(),
            std::vector<std::string>{"present " + serve::client_device_id(phone) + " reg-1 on"});
}

// As in the runtime server of the test above there is no client listener, yet the phone's call
// succeeds; the pairing settings are what changes the result. The owner token is still turned away
// with 401.
TEST(NativePushRoutes, AccountPairingMakesTheRuntimeServerServePhoneApps) {
  auto push = std::make_shared<RecordingNativePush>();
  auto verifier = std::make_shared<ScriptedVerifier>();
  PushServer s{.push = push, .t = nullptr};
  s.t = start_server({.mode = Mode::token_file,
                      .client_listener = false,
                      .assets = false,
                      .options = [push, verifier](serve::ServeOptions& o) {
                        o.host.native_push = push;
                        o.account_pairing = *serve::AccountPairing::make(
                            std::string(kPairRoute), std::string(kPairOwner), verifier);
                      }});
  const std::string phone = s.t->session_token(CredentialScope::external_client);
  EXPECT_EQ(push_call(*s.t, "GET", "/client/v1/push/resolve/abc", phone).status, 200);
  EXPECT_EQ(push_call(*s.t, "GET", "/client/v1/push/resolve/abc", s.t->saved_token()).status, 401);
}

// All cases run in order against one server, and each checks the status, the body and what the
// port was asked, so a route that answers correctly but calls wrongly still fails.
TEST(NativePushRoutes, EachRouteDecodesCallsAndAnswers) {
  auto s = push_server(true);
  const std::string phone = s.t->session_token(CredentialScope::external_client);
  const std::string device = serve::client_device_id(phone);
  // The runtimeRouteId matches the route id given to push_server.
  const std::string registration =
      R"({"registrationId":"reg-1","runtimeRouteId":"route-5","expiresAt":"2030-01-01T00:00:00Z",)"
      R"("sendCapability":"cap"})";
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string answer;
    std::string call;  // what the port was asked; empty: nothing
  };
  // An undecodable body gives the route's own sentence and no call; an extra field is enough for
  // that. The doubled resolve path reaches the port as just "abc", so a repeated prefix is
  // stripped. An empty id does reach the port, shown as "[]", and its refusal becomes the 400.
  const std::vector<Case> cases = {
      {"PUT", "/client/v1/push", registration, 200,
       R"({"registrationId":"reg-1","runtimeRouteId":"route-5","expiresAt":"2030-01-01T00:00:00Z"})",
       "register " + device + " route-5 reg-1"},
      {"PUT", "/client/v1/push", R"({"registrationId":"r","extra":1})", 400,
       R"({"code":"invalid_push","display":"Could not enable notifications."})", ""},
      {"DELETE", "/client/v1/push", R"({"registrationId":"reg-1"})", 204, "",
       "remove " + device + " reg-1"},
      {"DELETE", "/client/v1/push", "[]", 400,
       R"({"code":"invalid_push","display":"Could not remove notifications."})", ""},
      {"POST", "/client/v1/push/presence", R"({"registrationId":"reg-1","inForeground":false})",
       204, "", "present " + device + " reg-1 off"},
      {"POST", "/client/v1/push/presence", R"({"registrationId":"reg-1"})", 400,
       R"({"code":"invalid_push","display":"Could not update notification state."})", ""},
      {"GET", "/client/v1/push/resolve//client/v1/push/resolve/abc", std::nullopt, 200,
       R"({"attentionId":"abc","state":"chat","chatId":"chat-1"})", "resolve " + device + " [abc]"},
      {"GET", "/client/v1/push/resolve/", std::nullopt, 400,
       R"({"code":"invalid_push","display":"This notification is no longer available."})",
       "resolve " + device + " []"},
      // No such route: the wrong method on a push path, and GET on them.
      {"POST", "/client/v1/push", "{}", 405, "", ""},
      {"PUT", "/client/v1/push/presence", "{}", 405, "", ""},
      {"DELETE", "/client/v1/push/presence", "{}", 405, "", ""},
      {"GET", "/client/v1/push", std::nullopt, 404, "not found", ""},
  };
  // The number of calls recorded so far. A case without an expected call must leave it unchanged,
  // and one with a call must raise it by exactly one, so a double call is noticed too.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const auto got = push_call(*s.t, c.method, c.path, phone, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.answer) << c.method << " " << c.path;
    // A 405 has an empty body, so the plain text content type is checked to tell it from the JSON
    // answers.
    if (c.status == 405) {
      EXPECT_NE(got.headers.find("Content-Type: text/plain"), std::string::npos) << c.path;
    }
    const auto calls = s.push->calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), seen) << c.method << " " << c.path;
    } else {
      // Fatal, because back() below needs at least one call.
      ASSERT_EQ(calls.size(), seen + 1) << c.method << " " << c.path;
      EXPECT_EQ(calls.back(), c.call);
    }
    seen = calls.size();
  }
  // A refusal of the service shows the phone the route's sentence, never the service's text.
  s.push->refuse = true;
  // The same registration answered 200 in the table, so only the port's refusal differs. Comparing
  // the whole body ensures that "too many notification devices" does not appear in it.
  const auto refused = push_call(*s.t, "PUT", "/client/v1/push", phone, registration);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"code":"invalid_push","display":"Could not enable notifications."})");
}

}  // namespace
}  // namespace vok_server::testing
