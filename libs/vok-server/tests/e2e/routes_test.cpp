// The pairing, session, hello and public routes against a live server, through libcurl.
#include <gtest/gtest.h>

#include <regex>

#include "server_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_protocol/basics.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::testing {
namespace {

using access::CredentialScope;
namespace json = vok_core::json;

// The nullopt is the body: a GET is sent without one, while post always passes a body, even if it
// is just "{}".
CurlResponse get(const TestServer& t, std::string path, std::vector<std::string> headers = {}) {
  return curl_request({"GET", t.url(path), std::move(headers), std::nullopt, {}});
}
CurlResponse post(const TestServer& t, std::string path, std::string body,
                  std::vector<std::string> headers = {}, std::string method = "POST") {
  return curl_request({std::move(method), t.url(path), std::move(headers), std::move(body), {}});
}
std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token;
}
// A pairing request as a device's own program sends it.
CurlResponse pair(const TestServer& t, std::string body, std::vector<std::string> headers = {}) {
  // The JSON media type is added here, so a test that needs another type has to call post
  // directly, as the 415 cases do.
  headers.insert(headers.begin(), "Content-Type: application/json");
  return post(t, "/client/v1/pair", std::move(body), std::move(headers));
}

TEST(PublicRoutes, HealthBootstrapSessionAndManifest) {
  auto t = start_server({.mode = Mode::fixed_token,
                         .client_listener = false,
                         .assets = true,
                         .options = [](serve::ServeOptions& o) { o.entry_url = "https://entry"; }});
  // The version numbers are pinned as literals, while the update URL is taken from the protocol
  // library, so a change of that URL does not break this test.
  EXPECT_EQ(get(*t, "/client/bootstrap").body,
            R"({"protocols":[{"major":1,"latestMinor":11}],"runtimeVersion":"0.55.0",)"
            R"("updateUrl":")" +
                *vok_protocol::Bootstrap::current("").update_url + R"("})");
  // The same route answers with and without a credential; only signed_in changes. Pairing stays
  // false in both answers because this server runs on a fixed token; with a token file a signed-in
  // caller sees true.
  EXPECT_EQ(get(*t, "/session").body,
            R"({"signed_in":false,"entry":"https://entry","pairing":false,"accent":"#112233"})");
  EXPECT_EQ(get(*t, "/session", {"x-vok-token: " + std::string(kFixedToken)}).body,
            R"({"signed_in":true,"entry":"https://entry","pairing":false,"accent":"#112233"})");
  const auto manifest = get(*t, "/manifest.webmanifest");
  EXPECT_EQ(manifest.body, R"({"name":"VOK","theme_color":"#112233"})");
  EXPECT_NE(manifest.headers.find("Content-Type: application/manifest+json"), std::string::npos);
  // POST /session exists only with the token file.
  EXPECT_EQ(post(*t, "/session", "{}", {"Sec-Fetch-Site: same-origin"}).status, 404);
}

TEST(PublicRoutes, PageAssetsCarryTheirPolicy) {
  auto t = start_server(
      {.mode = Mode::fixed_token, .client_listener = false, .assets = true, .options = {}});
  const auto page = get(*t, "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html>");
  // The framing rule depends on the file: the index page may not be framed at all, frame.html only
  // by its own origin, and the worker's policy also lets it compile WebAssembly.
  EXPECT_NE(page.headers.find("frame-ancestors 'none'"), std::string::npos);
  // The line end is part of the match, so 'self' has to be the last source in the header and no
  // further origin can follow it.
  EXPECT_NE(get(*t, "/frame.html").headers.find("frame-ancestors 'self'\r\n"), std::string::npos);
  EXPECT_NE(get(*t, "/worker.js").headers.find("script-src 'self' 'wasm-unsafe-eval'"),
            std::string::npos);
  EXPECT_EQ(get(*t, "/missing.js").status, 404);
  // A borrowed file and an owned one, each larger than one send takes, arrive whole.
  const auto numbers = get(*t, "/numbers.js");
  // The sizes are compared first, so a cut body shows up as two numbers. The contents are compared
  // inside EXPECT_TRUE, which keeps a failure from printing both bodies.
  EXPECT_EQ(numbers.body.size(), FakeAssets::numbers().size());
  EXPECT_TRUE(numbers.body == FakeAssets::numbers());
  const auto big = get(*t, "/big.js");
  // 16u << 20 is 16777216 bytes, and the next check finds no character among them that is not a
  // space.
  EXPECT_EQ(big.body.size(), 16u << 20);
  EXPECT_EQ(big.body.find_first_not_of(' '), std::string::npos);
}

TEST(SessionRoutes, ALinkBecomesASessionCookie) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  // The one hour is the life of the session that comes out of the link. It returns as the cookie's
  // Max-Age, which is checked as 3598 to 3600 so that up to two seconds may pass on the way.
  const auto link =
      t->tokens->link("Laptop browser", std::chrono::minutes(2), std::chrono::hours(1));
  ASSERT_TRUE(link);
  const std::vector<std::string> same = {"Sec-Fetch-Site: same-origin"};
  // The name sent by the browser has no effect: the token is checked further down under "Laptop
  // browser", the name given when the link was made.
  const auto opened = post(*t, "/session", R"({"code":")" + *link + R"(","name":"ignored"})", same);
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(opened.headers, m,
                        std::regex("Set-Cookie: (vok-session-\\d+)=(voks_[0-9a-f]{64}); "
                                   "Path=/; Max-Age=(\\d+); HttpOnly; SameSite=Strict\r\n")))
      << opened.headers;
  // Browsers do not keep cookies apart by port, so the port is part of the cookie's name;
  // otherwise two servers on one host would overwrite each other's session.
  EXPECT_EQ(m[1].str(), "vok-session-" + std::to_string(t->port()));
  const std::string session = m[2].str();
  EXPECT_GE(std::stoi(m[3].str()), 3598);
  EXPECT_LE(std::stoi(m[3].str()), 3600);
  const auto body = *json::parse(opened.body);
  EXPECT_EQ(body["ok"], true);
  // The expiry in the body must equal the one in the token store exactly, so a client can rely on
  // it without working it out from Max-Age.
  EXPECT_EQ(body["expires_ms"], t->tokens->info(session)->expires_ms.value());
  EXPECT_EQ(t->tokens->check(session), "Laptop browser");

  const std::string cookie = "Cookie: vok-session-" + std::to_string(t->port()) + "=" + session;
  EXPECT_EQ(get(*t, "/session", {cookie}).body,
            R"({"signed_in":true,"entry":null,"pairing":true,"accent":"#112233"})");
  // Used once.
  const auto again = post(*t, "/session", R"({"code":")" + *link + R"("})", same);
  // A spent link is answered like a failed sign-in, and no cookie is set, so a session that the
  // browser already holds is not replaced.
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"ok":false,"error":"link","entry":null})");
  EXPECT_EQ(again.headers.find("Set-Cookie"), std::string::npos);

  // Signing out ends the cookie's token and clears the cookie.
  const auto closed =
      curl_request({"DELETE", t->url("/session"), {cookie, same[0]}, std::nullopt, {}});
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, R"({"ok":true,"entry":null})");
  // A browser removes a cookie only if name and path match the stored one, so the clearing header
  // repeats both and sets Max-Age=0.
  EXPECT_NE(closed.headers.find("Set-Cookie: vok-session-" + std::to_string(t->port()) +
                                "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict\r\n"),
            std::string::npos);
  // The token itself has ended in the store too, so a copy of the cookie kept elsewhere no longer
  // signs in.
  EXPECT_FALSE(t->tokens->check(session));
  // Without any cookie it still answers and clears.
  EXPECT_EQ(curl_request({"DELETE", t->url("/session"), same, std::nullopt, {}}).status, 200);
}

TEST(PairRoute, CodesForNewDevices) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const std::string owner = t->saved_token("Desk");
  EXPECT_EQ(post(*t, "/pair", "{}").body, "token");
  EXPECT_EQ(post(*t, "/pair", "{}").status, 401);

  struct Case {
    std::string body;
    long status;
    // Empty for a refused request; the loop uses this to choose between the error checks and the
    // checks on the new code.
    std::optional<CredentialScope> scope;  // of the code made
    std::string error;
  };
  // A scope that is missing or not a string falls back to owner, and so does a body that is not an
  // object. Only a string that names no known scope, or text that is not JSON, is refused.
  const Case cases[] = {
      {R"({"scope":"external_client"})", 200, CredentialScope::external_client, ""},
      {R"({"scope":"owner"})", 200, CredentialScope::owner, ""},
      {R"({"scope":5})", 200, CredentialScope::owner, ""},
      {R"({})", 200, CredentialScope::owner, ""},
      {R"([1])", 200, CredentialScope::owner, ""},
      {R"({"scope":"admin"})", 400, std::nullopt, R"({"error":"scope"})"},
      {"not json", 400, std::nullopt, R"({"error":"request"})"},
  };
  for (const auto& c : cases) {
    // The file is read before and after each request, so a refused one can be shown to have added
    // nothing to either list of codes.
    const auto before = *access::read(t->tokens->path());
    const auto r = post(*t, "/pair", c.body, {bearer(owner)});
    EXPECT_EQ(r.status, c.status) << c.body;
    const auto after = *access::read(t->tokens->path());
    if (!c.scope) {
      EXPECT_EQ(r.body, c.error);
      EXPECT_EQ(after.links.size() + after.client_links.size(),
                before.links.size() + before.client_links.size());
      continue;
    }
    const auto body = *json::parse(r.body);
    EXPECT_TRUE(std::regex_match(body["code"].get<std::string>(),
                                 std::regex("[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}")));
    const auto now = access::now_ms();
    // The clock is read after the reply, so the code's full life is slightly longer than what is
    // measured here; at least 590 seconds must be left.
    EXPECT_GE(body["expires_ms"].get<std::uint64_t>(), now + 590'000);
    // Owner codes and external client codes are kept in separate lists, with the newest at the
    // back.
    const auto& list = *c.scope == CredentialScope::owner ? after.links : after.client_links;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().name, "Desk");
    EXPECT_FALSE(list.back().until_ms);  // a lasting caller's invitees are not bounded
  }
  // A session caller's codes end no later than its own session.
  const std::string limited = t->session_token(CredentialScope::owner, "Tablet");
  ASSERT_EQ(post(*t, "/pair", "{}", {bearer(limited)}).status, 200);
  const auto f = *access::read(t->tokens->path());
  EXPECT_EQ(f.links.back().name, "Desk \u203a Tablet");
  // The bound is copied from the calling session: if that session ends in 40 minutes, devices
  // paired through this code end by then too, so a short session cannot prolong itself by inviting
  // another.
  EXPECT_EQ(f.links.back().until_ms, t->tokens->info(limited)->expires_ms);
  // An external client is not authorized to make codes.
  EXPECT_EQ(post(*t, "/pair", "{}", {bearer(t->session_token())}).status, 401);
}

TEST(PairRoute, OneCallerHasABoundedNumberOfCodesWaiting) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const std::string owner = t->saved_token("Desk");
  for (std::size_t i = 0; i < access::kLiveCodesPerIssuer; ++i)
    ASSERT_EQ(post(*t, "/pair", "{}", {bearer(owner)}).status, 200) << i;
  // The loop used up the allowance with owner codes, yet a code of the other scope is refused:
  // both kinds count towards one limit per caller.
  const auto refused = post(*t, "/pair", R"({"scope":"external_client"})", {bearer(owner)});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"codes"})");
  // The total over both lists is still exactly the limit, so the refused request left no entry
  // behind.
  const auto f = *access::read(t->tokens->path());
  EXPECT_EQ(f.links.size() + f.client_links.size(), access::kLiveCodesPerIssuer);
}

// A paired browser that makes codes and redeems them itself, again and again, with the
// sessions it gets: the devices paired through the owner's credential stay bounded, and every
// caller, the owner and that browser included, is still recognised.
TEST(PairRoute, ADeviceRedeemingItsOwnCodesCannotFillTheTokenFile) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const std::string owner = t->saved_token("Desk");
  const std::vector<std::string> same = {"Sec-Fetch-Site: same-origin"};
  std::string credential = bearer(owner);
  std::string session;
  CurlResponse refused;
  // Every session makes just one code and hands over to the session redeemed from it, so a count
  // per direct maker would never pass one. The refusal shows that the count follows the whole
  // chain back to the owner. With a limit of N, rounds 0 to N-1 succeed and the extra round,
  // allowed by <=, must fail.
  for (std::size_t i = 0; i <= access::kLiveDevicesPerIssuer; ++i) {
    // A fresh copy is made in each round, so the request carries only the current credential and
    // not those of earlier rounds.
    auto with = same;
    with.push_back(credential);
    const auto made = post(*t, "/pair", "{}", with);
    // The limit may show when the code is made or when it is redeemed; the test accepts either
    // place and checks the answer after the loop.
    if (made.status != 200) {
      refused = made;
      break;
    }
    const std::string code = (*json::parse(made.body))["code"];
    const auto opened = post(*t, "/session", R"({"code":")" + code + R"(","name":"again"})", same);
    if (opened.status != 200) {
      refused = opened;
      break;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(opened.headers, m, std::regex("=(voks_[0-9a-f]{64});")));
    session = m[1].str();
    credential = "Cookie: vok-session-" + std::to_string(t->port()) + "=" + session;
  }
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"devices"})");
  const auto f = *access::read(t->tokens->path());
  // The extra one is the owner's own saved token, which sits in the same list as the devices.
  EXPECT_EQ(f.tokens.size(), access::kLiveDevicesPerIssuer + 1);
  EXPECT_TRUE(t->tokens->check(owner));
  // This is the session of the last round that succeeded: reaching the limit refuses new devices
  // and does not push out existing ones.
  EXPECT_TRUE(t->tokens->check(session));
  EXPECT_TRUE(t->tokens->list());
}

TEST(ClientPairing, ACodeBecomesACredential) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = true, .assets = false, .options = {}});
  const auto code = t->tokens->external_client_pair_code("Desk", std::chrono::minutes(10),
                                                         std::chrono::hours(24 * 90), std::nullopt);
  ASSERT_TRUE(code);
  const std::string lower = [&] {
    std::string s = *code;
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }();
  // The installationNonce is missing here. The request is rejected before the code is spent, which
  // is why the same code still pairs in the next call.
  EXPECT_EQ(pair(*t, R"({"code":")" + lower + R"(","deviceName":"Phone"})").body,
            R"({"code":"invalid_request","display":"Check the pairing address and code."})");
  // The code is accepted in lower case, and the unknown field "extra" is ignored rather than
  // refused.
  const auto paired = pair(
      *t, R"({"code":")" + lower + R"(","deviceName":"Phone","installationNonce":"n1","extra":1})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  const auto body = *json::parse(paired.body);
  const std::string credential = body["credential"];
  EXPECT_TRUE(std::regex_match(credential, std::regex("voks_[0-9a-f]{64}")));
  // The device id and the mutation epoch are both computed from the credential, so the test can
  // work them out again without asking the store.
  EXPECT_EQ(body["deviceId"], serve::client_device_id(credential));
  EXPECT_EQ(body["mutationEpoch"], serve::client_mutation_epoch(credential));
  EXPECT_EQ(body["nextMutationCounter"], "1");
  EXPECT_TRUE(std::regex_match(body["expiresAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));
  const auto info = t->tokens->check_scope(credential, CredentialScope::external_client);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Desk \u203a Phone");

  // This is the code as it was first issued, in its own case. It counts as the same code that was
  // redeemed in lower case, so it is already used.
  const auto used =
      pair(*t, R"({"code":")" + *code + R"(","deviceName":"P","installationNonce":"n"})");
  EXPECT_EQ(used.status, 401);
  EXPECT_EQ(used.body, R"({"code":"pairing_code","display":"That pairing code is no longer valid. )"
                       R"(Make a new one in VOK."})");
  EXPECT_EQ(post(*t, "/client/v1/account-pair", R"(["r","d","i"])").body,
            R"({"code":"account_pairing_unavailable","display":"This computer is not available )"
            R"(for account pairing."})");
}

// A web page of another origin can post to the port unasked (a no-cors form or text post),
// and a raw client can send wrong codes: neither ends the person's code.
TEST(ClientPairing, BrowserRequestsAreRefusedAndWrongCodesOnlySlowTheirPeer) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const auto code = t->tokens->external_client_pair_code("Desk", std::chrono::minutes(10),
                                                         std::chrono::hours(1), std::nullopt);
  ASSERT_TRUE(code);
  // The raw bytes are kept so that the check after the wrong codes can catch any write to the
  // file, even one that leaves the entries the same.
  const std::string file = vok_test::read_file(t->tokens->path());
  const std::string right =
      R"({"code":")" + *code + R"(","deviceName":"P","installationNonce":"n"})";
  // This has the form of a real code, so it is answered as a wrong code and not as a malformed
  // request.
  const std::string wrong = R"({"code":"2222-2222","deviceName":"P","installationNonce":"n"})";
  // A browser names the page's origin; a page can post across origins only as a form or text.
  const auto from_page = pair(*t, right, {"Origin: https://evil.example"});
  EXPECT_EQ(from_page.status, 403);
  EXPECT_EQ(from_page.body, R"({"code":"browser_request","display":"Pair from the device's own )"
                            R"(app, not from a web page."})");
  // A page of another origin that names this server's address is still another origin.
  EXPECT_EQ(pair(*t, right, {"Origin: http://127.0.0.1:" + std::to_string(t->port() + 1)}).status,
            403);
  for (const char* type :
       {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data"}) {
    const auto sent = post(*t, "/client/v1/pair", right, {std::string("Content-Type: ") + type});
    EXPECT_EQ(sent.status, 415) << type;
  }
  // Wrong codes from a raw client (the media type in any case, with parameters), more than
  // the free ones: its tries are slowed, nothing is written, and the code stays valid.
  EXPECT_EQ(
      post(*t, "/client/v1/pair", wrong, {"Content-Type: Application/JSON; charset=utf-8"}).status,
      401);
  // The try above was already answered with 401, so with N free codes there are N + 1 such answers
  // in all before the next one is slowed with 429.
  for (std::size_t i = 0; i < access::kFreeWrongCodes; ++i)
    EXPECT_EQ(pair(*t, wrong).status, 401) << i;
  const auto slowed = pair(*t, wrong);
  EXPECT_EQ(slowed.status, 429);
  EXPECT_EQ(slowed.body, R"({"code":"pairing_wait","display":"Too many wrong codes were tried. )"
                         R"(Wait a moment, then try again."})");
  EXPECT_EQ(vok_test::read_file(t->tokens->path()), file) << "a wrong code wrote the file";
  const auto valid = access::read(t->tokens->path());
  ASSERT_TRUE(valid);
  // The one entry left is the code made at the start: neither the refused browser requests nor the
  // wrong codes used it up.
  EXPECT_EQ(valid->client_links.size(), 1u);
}

// The server's own client page pairs from its own origin, as a browser names it.
TEST(ClientPairing, TheServersOwnPagePairs) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const auto code = t->tokens->external_client_pair_code("Desk", std::chrono::minutes(10),
                                                         std::chrono::hours(1), std::nullopt);
  ASSERT_TRUE(code);
  // The Origin equals the server's own base address, so the rule that turns away web pages lets
  // this one through.
  const auto paired =
      pair(*t, R"({"code":")" + *code + R"(","deviceName":"Phone","installationNonce":"n"})",
           {"Origin: " + t->base()});
  EXPECT_EQ(paired.status, 200) << paired.body;
  const auto answer = json::parse(paired.body);
  ASSERT_TRUE(answer && answer->contains("credential")) << paired.body;
  // The new credential is used at once, which shows that it was stored and not merely returned.
  EXPECT_EQ(
      get(*t, "/client/v1/hello", {bearer((*answer)["credential"].get<std::string>())}).status,
      200);
}

TEST(ClientPairing, UnavailableWithoutTheTokenFile) {
  // The default server has no token file, so there is nowhere to keep a paired device, and the
  // route says so whatever the code is.
  auto t = start_server();
  const auto r =
      post(*t, "/client/v1/pair", R"({"code":"A","deviceName":"P","installationNonce":"n"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":"pairing_unavailable","display":"This computer is not available )"
                    R"(for device pairing."})");
}

TEST(DeviceRoutes, HelloAndSignOut) {
  auto t = start_server({.mode = Mode::token_file,
                         .client_listener = false,
                         .assets = false,
                         .options = [](serve::ServeOptions& o) { o.route_id = "route-7"; }});
  const std::string device = t->session_token();
  const auto hello = get(*t, "/client/v1/hello", {bearer(device)});
  ASSERT_EQ(hello.status, 200) << hello.body;
  // The whole body is compared as text, so the order of the fields is fixed too, and a new
  // capability or limit has to be added here.
  EXPECT_EQ(hello.body,
            R"({"protocolMajor":1,"protocolMinor":11,"minimumClientMinor":0,"capabilities":)"
            R"(["home","chats","approvals","results","results.download","chat.send","chat.create",)"
            R"("chat.create.idempotent","project.terminal","project.create","models.select"],)"
            R"("limits":{"pageSize":50,"eventBytes":65536,"uploadPartBytes":5242880,)"
            R"("uploadBytes":52428800,"terminalWriteBytes":16384,"terminalReplayBytes":262144},)"
            R"("mutationEpoch":")" +
                serve::client_mutation_epoch(device) +
                R"(","nextMutationCounter":"1","routeId":"route-7"})");
  // The host is changed while the server runs, and the next hello shows it: the answer is built
  // from the host's state at each request. Orchestration raises the 11 capabilities above to 15.
  t->host->orchestration = true;
  t->host->mutation_counter = 41;
  auto body = *json::parse(get(*t, "/client/v1/hello", {bearer(device)}).body);
  // The next counter is one above the host's last: 41 gives "42". It is sent as a string because
  // many JSON readers hold numbers as doubles, which are not exact for every 64-bit value.
  EXPECT_EQ(body["nextMutationCounter"], "42");
  EXPECT_EQ(body["capabilities"].size(), 15U);
  EXPECT_EQ(body["capabilities"][14], "agents.profile");
  t->host->mutation_counter = 18446744073709551615ULL;
  body = *json::parse(get(*t, "/client/v1/hello", {bearer(device)}).body);
  // At the largest 64-bit value the counter stays where it is; adding one would wrap to 0 and make
  // old counters look new.
  EXPECT_EQ(body["nextMutationCounter"], "18446744073709551615");

  const auto out =
      curl_request({"DELETE", t->url("/client/v1/session"), {bearer(device)}, std::nullopt, {}});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_FALSE(t->tokens->check(device));
  const auto forgotten = t->host->forgotten();
  ASSERT_FALSE(forgotten.empty());
  // The host is told to forget the device under the id derived from its credential, the same id
  // that the device received when it paired.
  EXPECT_EQ(forgotten.back(), serve::client_device_id(device));

  // Signed out: the routes refuse, and a client path with that bearer forgets its Terminals.
  const auto again =
      curl_request({"DELETE", t->url("/client/v1/session"), {bearer(device)}, std::nullopt, {}});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"code":"signed_out","display":"This device is no longer connected."})");
  EXPECT_EQ(
      get(*t, "/client/v1/hello", {bearer(device)}).body,
      R"({"code":"signed_out","display":"This device is no longer connected. Pair it again."})");
  // The count is taken after the refused calls above, since those may have made the host forget
  // the device as well; only the two requests that follow are measured.
  const auto before = t->host->forgotten().size();
  (void)get(*t, "/client/v1/home", {bearer(device)});
  EXPECT_EQ(t->host->forgotten().size(), before + 1);
  (void)get(*t, "/health", {bearer(device)});
  // The same dead bearer on a path that is not a client path adds nothing, so the count stays at
  // before + 1.
  EXPECT_EQ(t->host->forgotten().size(), before + 1);
}

}  // namespace
}  // namespace vok_server::testing
