// The cloud API client against the loopback stand-in: base addresses, refusals, the two
// secret-store records, the runtime start with its device token, the window handlers and the
// managed-integration tool.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_fixture.hpp"
#include "vok_cloud/handlers.hpp"
#include "vok_cloud/integrations.hpp"
#include "vok_host/setup.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace vok_cloud::testing {
namespace {

// Passed to every client call below, so no test here covers cancelling; the waits end through the
// fixture's short timings instead.
const CancelToken kNever = CancelToken::never();

TEST(CloudAddresses, EnvironmentValuesAndDefaults) {
  using Vars = vok_os::env::Vars;
  // The default is passed in with a trailing "/", yet each expected default has none, so both a
  // set value and the default lose their trailing slashes, however many there are. A value of
  // spaces alone counts as unset, while one with text in it keeps its leading spaces.
  const struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "https://d.example/v1"},
      {std::string("https://c.example///"), "https://c.example"},
      {std::string("   "), "https://d.example/v1"},
      {std::string(""), "https://d.example/v1"},
      {std::string("  https://c.example/"), "  https://c.example"},
  };
  for (const auto& c : cases) {
    Vars::Map map;
    // With no value the name stays out of the map altogether, which keeps the unset case apart
    // from the empty one; both must end at the default.
    if (c.value) map["VOK_MODELS_URL"] = *c.value;
    EXPECT_EQ(env_url(Vars::of(map), "VOK_MODELS_URL", "https://d.example/v1/"), c.expected);
  }
}

TEST(CloudAddresses, PathSegmentsArePercentEncoded) {
  EXPECT_EQ(encode("Desk 0a1b2c"), "Desk%200a1b2c");
  // A "/" inside a name must not split it into two path segments; revoking a token and releasing a
  // turn both depend on this.
  EXPECT_EQ(encode("a/b"), "a%2Fb");
  // Escaping goes byte by byte with upper-case hex, so the two bytes of "é" become two escapes,
  // while letters, digits and "-._~" pass unchanged.
  EXPECT_EQ(encode("\xC3\xA9-._~Az9"), "%C3%A9-._~Az9");
}

TEST(CloudRefusals, BodiesReadAsCodeAndMessage) {
  // A message that is missing or not a string falls back to a text built from the status, but an
  // empty string counts as a message and stays empty. A code that is not a string, such as 7,
  // reads as empty and does not spoil the rest.
  const struct {
    int status;
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {404, R"({"error":{"code":"not_found","message":"No such thing."}})", "not_found",
       "No such thing."},
      {500, "<html>oops</html>", "", "VOK Cloud answered 500. Try again in a moment."},
      {400, R"({"error":"bad"})", "", "VOK Cloud answered 400. Try again in a moment."},
      {400, R"({"error":{"message":""}})", "", ""},
      {409, R"({"error":{"code":7,"message":5}})", "",
       "VOK Cloud answered 409. Try again in a moment."},
      {502, "", "", "VOK Cloud answered 502. Try again in a moment."},
  };
  for (const auto& c : cases) {
    const auto r = refusal(static_cast<std::uint16_t>(c.status), c.body);
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(r.message, c.message) << c.body;
  }
}

TEST(CloudRecords, SavedAndDeviceRead) {
  // The record is read by field name: the order in the text does not matter and unknown fields are
  // passed over. Saved itself takes the id first, then the key.
  EXPECT_EQ(read_saved(R"({"key":"k","id":"i","other":1})"), (Saved{"i", "k"}));
  // The array form has no names, so here position decides: id, then key.
  EXPECT_EQ(read_saved(R"(["i","k"])"), (Saved{"i", "k"}));
  EXPECT_EQ(read_saved(R"({"key":"k"})"), std::nullopt);
  // A field given twice makes the whole record unreadable; neither "k" nor "l" wins.
  EXPECT_EQ(read_saved(R"({"id":"i","key":"k","key":"l"})"), std::nullopt);
  EXPECT_EQ(read_saved("{} {}"), std::nullopt);
  // The exact text matters, name before token and no spaces, because the runtime test compares the
  // stored record with this same layout.
  EXPECT_EQ(device_text(Device{"Desk 0a1b2c", "t"}), R"({"name":"Desk 0a1b2c","token":"t"})");
  EXPECT_EQ(read_device(R"({"token":"t","name":"n"})"), (Device{"n", "t"}));
}

TEST(CloudRecords, DeviceNamesAndSuffixFile) {
  EXPECT_EQ(device_name(std::nullopt, "0a1b2c"), "This computer 0a1b2c");
  // Forty characters are cut to thirty, then a space and the six-character suffix follow, 37 in
  // all. The suffix itself is not shortened.
  EXPECT_EQ(device_name(std::string(40, 'x'), "abcdef"), std::string(30, 'x') + " abcdef");
  // The cut falls just after the space before "tail". That space is kept and the separator adds
  // another, hence two spaces before the suffix.
  EXPECT_EQ(device_name(std::string(29, 'x') + " tail", "abcdef"),
            std::string(29, 'x') + "  abcdef");
  // Thirty characters, not bytes: "é" is two bytes.
  std::string accents;
  // Thirty-one accented characters take 62 bytes, and the thirty that are kept take 60, which is
  // where the 60 in the expected text comes from. A cut at 30 bytes would keep fifteen.
  for (int i = 0; i < 31; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(device_name(accents, "abcdef"), accents.substr(0, 60) + " abcdef");

  vok_test::TempDir dir;
  // The directory starts without the file, so this call makes the suffix and writes it; the later
  // call must read the same one back, or the computer's name would change between runs.
  const auto made = device_suffix(dir.path());
  ASSERT_EQ(made.size(), 6U);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(vok_test::read_file(dir / "cloud-device"), made);
  EXPECT_EQ(device_suffix(dir.path()), made);
  // An existing file may hold upper-case hex and a final newline: the newline is dropped and the
  // case is kept.
  dir.write("cloud-device", "ABCDEF\n");
  EXPECT_EQ(device_suffix(dir.path()), "ABCDEF");
  // One character too few, a letter outside hex, and an empty file: each is replaced by a fresh
  // suffix instead of being used or reported.
  for (const char* bad : {"abcde", "abcdeg", ""}) {
    dir.write("cloud-device", bad);
    const auto replaced = device_suffix(dir.path());
    EXPECT_NE(replaced, bad);
    EXPECT_EQ(replaced.size(), 6U);
  }
}

// Nobody signed in is a kind of the cloud's failure, never a text; made into a general failure
// the cloud's error keeps its whole chain.
TEST(CloudErrors, NobodySignedInIsAKindAndTheChainGoesOn) {
  EXPECT_TRUE(CloudError::not_signed_in().is_not_signed_in());
  EXPECT_EQ(CloudError::not_signed_in().message(), "Not signed in.");
  // The same words do not make the kind. Code that has to know whether somebody is signed in must
  // ask is_not_signed_in() and not compare messages.
  EXPECT_FALSE(CloudError(std::string(kNotSignedIn)).is_not_signed_in());
  EXPECT_FALSE(CloudError(vok_core::GeneralError(std::string(kNotSignedIn))).is_not_signed_in());
  const CloudError refused(std::string("VOK Cloud refused"), {"over quota", "try later"});
  // The conversion is implicit, and it must carry the causes along: message() gives the outermost
  // text alone, chain() joins all three with ": ".
  const vok_core::GeneralError general = refused;
  EXPECT_EQ(general.message(), "VOK Cloud refused");
  EXPECT_EQ(general.chain(), "VOK Cloud refused: over quota: try later");
}

TEST(CloudRequests, SignedOutSendsNothing) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  // Signed out, the fixture's token source fails, and the call has to end there with that error.
  auto cloud = cloud_on(standin, std::make_shared<MemorySecrets>(), dir.path(), false);
  auto answer = cloud->call("GET", "/v1/balance", std::nullopt, kNever);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Not signed in.");
  EXPECT_TRUE(standin.seen().empty());
}

TEST(CloudRequests, RefusalsAndUnreachable) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto cloud = cloud_on(standin, std::make_shared<MemorySecrets>(), dir.path());
  standin.queue("GET /v1/balance", {404, R"({"error":{"code":"not_found","message":"Gone."}})"});
  // request() hands a refusal back as a value, so the result itself is a success holding Refused
  // and the caller can look at the code. call() below turns the same reply into an error with the
  // refusal's message.
  auto refused = cloud->request("GET", "/v1/balance", std::nullopt, kNever);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(std::holds_alternative<Refused>(*refused));
  EXPECT_EQ(std::get<Refused>(*refused).code, "not_found");
  // A queued answer is used up by one request, so the same refusal is queued again for call().
  standin.queue("GET /v1/balance", {404, R"({"error":{"code":"not_found","message":"Gone."}})"});
  auto called = cloud->call("GET", "/v1/balance", std::nullopt, kNever);
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().message(), "Gone.");
  // A 204 without a body is a success with an empty text, not an unreadable reply.
  standin.queue("GET /v1/balance", {204, ""});
  auto empty = cloud->call("GET", "/v1/balance", std::nullopt, kNever);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "");
  // The path goes after the base without its trailing "/".
  EXPECT_EQ(standin.seen().back().path, "/v1/balance");
  EXPECT_EQ(standin.seen().back().authorization, "Bearer acct-token");

  // A reply past the limit is no answer.
  standin.queue("GET /v1/balance", {200, std::string(kReplyLimit + 1, ' ')});
  // The queued body is one byte over kReplyLimit. Its status is 200, yet the caller gets the same
  // error as when no connection could be made.
  auto big = cloud->call("GET", "/v1/balance", std::nullopt, kNever);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), kUnreachable);

  // The token source and the address are all that is filled in here; a plain call needs no
  // secrets, store or timings.
  CloudInputs gone;
  gone.account.access_token = [](const CancelToken&) -> CloudResult<std::string> {
    return std::string("acct-token");
  };
  // The test counts on nothing listening on this loopback port, so that the connection itself
  // fails and no HTTP status ever arrives.
  gone.env = vok_os::env::Vars::of({{"VOK_CLOUD_API_URL", "http://127.0.0.1:1"}});
  auto unreachable = Cloud::make(std::move(gone))->call("GET", "/v1/balance", std::nullopt, kNever);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), kUnreachable);
}

TEST(CloudRecords, RestoreOffersOnlyAWholeSavedKey) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto secrets = std::make_shared<MemorySecrets>();
  auto cloud = cloud_on(standin, secrets, dir.path());
  // A key without its id is not a whole record, so nothing is offered.
  ASSERT_TRUE(secrets->set(kKeyItem, R"({"key":"sk-1"})"));
  EXPECT_EQ(cloud->keys().saved(), std::nullopt);
  ASSERT_TRUE(secrets->set(kKeyItem, R"({"key":"sk-1","id":"k1","extra":true})"));
  EXPECT_EQ(cloud->keys().saved(), (Saved{"k1", "sk-1"}));
  // Restored: the hosted models are offered as the endpoint "vok" with the saved key.
  cloud->keys().restore();
  // The endpoint is looked up through a free function and not through this cloud object, so the
  // registration outlasts the call and has to be taken back at the end of the test.
  const auto offered = vok_model::endpoints::endpoint("vok");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->label, "VOK");
  // The fixture's environment holds just VOK_CLOUD_API_URL, so this address is a default and does
  // not come from a variable.
  EXPECT_EQ(offered->base_url, "https://models.vok.invalid/v1");
  EXPECT_EQ(offered->key, std::optional<std::string>("sk-1"));
  EXPECT_TRUE(vok_model::endpoints::unregister_endpoint("vok"));
}

// The runtime made, started and given a token; then the saved token reused while the runtime
// takes it, and replaced when it answers 401.
TEST(CloudRuntime, MadeStartedAndTokenSavedThenReused) {
  CloudStandIn standin;
  standin.runtime_url = standin.origin();
  vok_test::TempDir dir;
  auto secrets = std::make_shared<MemorySecrets>();
  auto cloud = cloud_on(standin, secrets, dir.path());

  // Nothing is saved and no runtime exists: the first GET answers "no_runtime", which leads to
  // making the runtime, starting it and asking for a token. With no saved token to try out, "/rpc"
  // is not called.
  auto access = cloud->runtime().access(kNever);
  ASSERT_TRUE(access) << access.error().message();
  EXPECT_EQ(access->url, standin.origin());
  EXPECT_EQ(access->token, "runtime-token");
  EXPECT_EQ(standin.calls(),
            (std::vector<std::string>{"GET /v1/runtime", "POST /v1/runtime",
                                      "POST /v1/runtime/start", "POST /v1/runtime/tokens"}));
  // access() made the suffix file in the store directory on its way; the device name sent to the
  // cloud and the one in the saved record must both end in it.
  const auto suffix = vok_test::read_file(dir / "cloud-device");
  ASSERT_EQ(suffix.size(), 6U);
  EXPECT_EQ(standin.seen().back().body, nlohmann::json({{"name", "Desk " + suffix}}).dump());
  EXPECT_EQ(secrets->items()[std::string(kRuntimeItem)],
            R"({"name":"Desk )" + suffix + R"(","token":"runtime-token"})");

  // Saved and taken: one readiness call, no token request.
  standin.forget();
  // Without this reply "/rpc" would answer 404, and the saved token would not count as taken.
  standin.set_reply("POST /rpc", R"({"ok":true,"result":{}})");
  // A newly issued token would now read "other", so getting "runtime-token" back proves that the
  // saved one was reused.
  standin.runtime_token = "other";
  access = cloud->runtime().access(kNever);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->token, "runtime-token");
  EXPECT_EQ(standin.calls(),
            (std::vector<std::string>{"GET /v1/runtime", "POST /v1/runtime/start", "POST /rpc"}));
  // The runtime is sent the device's token, not the account's.
  EXPECT_EQ(standin.seen().back().authorization, "Bearer runtime-token");

  // Saved under another name and refused with 401: the old name is revoked, a new token saved.
  ASSERT_TRUE(secrets->set(kRuntimeItem, R"({"name":"Old/desk","token":"runtime-token"})"));
  standin.forget();
  // A single 401 is enough: the token is given up at once, with no second readiness call.
  standin.queue("POST /rpc", {401, ""});
  access = cloud->runtime().access(kNever);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->token, "other");
  // The token is revoked under the name in the saved record, not under this computer's present
  // name, and the "/" in it is escaped. The new token is not tried on "/rpc" before it is
  // returned.
  EXPECT_EQ(standin.calls(),
            (std::vector<std::string>{"GET /v1/runtime", "POST /v1/runtime/start", "POST /rpc",
                                      "DELETE /v1/runtime/tokens/Old%2Fdesk",
                                      "POST /v1/runtime/tokens"}));
}

TEST(CloudRuntime, RefusalsAndRepliesThatDoNotRead) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto secrets = std::make_shared<MemorySecrets>();
  auto cloud = cloud_on(standin, secrets, dir.path());

  // Only "no_runtime" leads on to making a runtime. Any other refusal, such as this one, ends
  // access() after the first request with the cloud's own message.
  standin.queue("GET /v1/runtime", {403, R"({"error":{"code":"no_plan","message":"No plan."}})"});
  auto refused = cloud->runtime().access(kNever);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No plan.");
  EXPECT_EQ(standin.calls(), (std::vector<std::string>{"GET /v1/runtime"}));

  standin.forget();
  // "runtime_exists" counts as made, since the aim is already reached, so access() goes on to the
  // start. The url there is a number and not a string, which is reported as not ready.
  standin.queue("POST /v1/runtime", {409, R"({"error":{"code":"runtime_exists"}})"});
  standin.queue("POST /v1/runtime/start", {200, R"({"url":5})"});
  auto not_ready = cloud->runtime().access(kNever);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message(), "The cloud is not ready yet. Try again in a moment.");
  EXPECT_EQ(standin.calls(), (std::vector<std::string>{"GET /v1/runtime", "POST /v1/runtime",
                                                       "POST /v1/runtime/start"}));

  // The queued 409 was answered ahead of the code that marks the runtime as made, so the test sets
  // the flag by hand.
  standin.has_runtime = true;
  standin.runtime_url = standin.origin();
  standin.queue("POST /v1/runtime/tokens", {200, R"({"token":null})"});
  auto no_token = cloud->runtime().access(kNever);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "VOK Cloud did not return a token. Try again.");
  // A reply without a usable token must leave no record behind, or the next access would try out
  // something that was never a token.
  EXPECT_FALSE(secrets->items().contains(std::string(kRuntimeItem)));

  // "token_exists": the name's token is revoked first, then asked for once more.
  standin.forget();
  standin.queue("POST /v1/runtime/tokens", {409, R"({"error":{"code":"token_exists"}})"});
  auto replaced = cloud->runtime().access(kNever);
  ASSERT_TRUE(replaced);
  const auto calls = standin.calls();
  ASSERT_EQ(calls.size(), 5U);
  EXPECT_EQ(calls[2], "POST /v1/runtime/tokens");
  // The suffix is random, so just the start of the escaped name can be compared.
  EXPECT_TRUE(calls[3].starts_with("DELETE /v1/runtime/tokens/Desk%20")) << calls[3];
  EXPECT_EQ(calls[4], "POST /v1/runtime/tokens");

  // A runtime that answers neither success nor 401 is waited for, then given up.
  standin.forget();
  for (int i = 0; i < 100; ++i) standin.queue("POST /rpc", {502, ""});
  auto silent = cloud->runtime().access(kNever);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "The cloud is not answering. Try again in a moment.");
  std::size_t attempts = 0;
  for (const auto& c : standin.calls()) attempts += c == "POST /rpc";
  // Two attempts show that a 502 is tried again. The upper bound follows from the fixture's
  // timings: 1500 ms in all with pauses of 100 ms leaves room for 15 pauses, so 16 attempts.
  EXPECT_GE(attempts, 2U);
  EXPECT_LE(attempts, 16U);
}

TEST(CloudRuntime, RevokeOutcomes) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto cloud = cloud_on(standin, std::make_shared<MemorySecrets>(), dir.path());
  // A token that is already gone is as good as revoked, so "not_found" counts as success.
  standin.queue("DELETE /v1/runtime/tokens/a%2Fb", {404, R"({"error":{"code":"not_found"}})"});
  EXPECT_TRUE(cloud->runtime().revoke("a/b", kNever));
  standin.forget();
  standin.queue("DELETE /v1/runtime/tokens/x", {409, R"({"error":{"code":"runtime_stopped"}})"});
  EXPECT_TRUE(cloud->runtime().revoke("x", kNever));
  EXPECT_EQ(standin.calls(),
            (std::vector<std::string>{"DELETE /v1/runtime/tokens/x", "POST /v1/runtime/start",
                                      "DELETE /v1/runtime/tokens/x"}));
  // Any other failure is passed on without a retry; the empty body gives the text built from the
  // status.
  standin.queue("DELETE /v1/runtime/tokens/y", {500, ""});
  auto failed = cloud->runtime().revoke("y", kNever);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "VOK Cloud answered 500. Try again in a moment.");
}

// A context of null parts, good enough for handlers that take all they need from their params and
// the cloud. One that used the context itself could not be run with it.
vok_host::WindowHandlerCtx no_context() {
  return vok_host::WindowHandlerCtx{nullptr, vok_host::Emitter(nullptr), nullptr};
}

TEST(CloudHandlers, AnswersAndRefusals) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto cloud = cloud_on(standin, std::make_shared<MemorySecrets>(), dir.path());
  std::vector<std::string> opened;
  bool browser = true;
  // The opener captures by reference, so changing `browser` later alters what the same table does.
  // The second hook stays empty because no page is shown in this test.
  auto table = handlers(cloud, {[&](std::string_view url) {
                                  opened.emplace_back(url);
                                  return browser;
                                },
                                {}});
  auto run = [&](const std::string& name, Value params) {
    // The table's entries are variants. A missing name makes at() throw, and an entry of another
    // kind makes std::get throw, so either fails the test.
    return std::get<vok_host::WindowHandler>(table.at(name))(no_context(), std::move(params),
                                                             kNever);
  };
  ASSERT_EQ(table.size(), 11U);

  // A missing offer and an empty id are both refused from the params alone, before anything is
  // sent.
  auto no_offer = run("reduzuv.plugins_connect", Value::object());
  ASSERT_FALSE(no_offer);
  EXPECT_EQ(no_offer.error().message(), "Choose an integration.");
  auto no_id = run("reduzuv.plugins_disconnect", {{"id", ""}});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "Choose a connection.");
  EXPECT_TRUE(standin.seen().empty());

  standin.set_reply("POST /v1/plugins/connections",
                    R"({"openUrl":"https://x.example/c","id":"c1"})");
  auto connected = run("reduzuv.plugins_connect", {{"offer", "mail"}});
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["id"], "c1");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://x.example/c"}));
  EXPECT_EQ(standin.seen().back().body, R"({"offer":"mail"})");
  // The cloud has already answered with a link when the browser fails; the handler still reports
  // an error, as the user has no page to go on with.
  browser = false;
  auto closed = run("reduzuv.plugins_connect", {{"offer", "mail"}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "VOK could not open your browser");
  standin.set_reply("POST /v1/plugins/connections", R"({"id":"c1"})");
  // `browser` is still false here, so this different message shows that the link is checked before
  // the browser is tried.
  auto no_link = run("reduzuv.plugins_connect", {{"offer", "mail"}});
  ASSERT_FALSE(no_link);
  EXPECT_EQ(no_link.error().message(), "VOK Cloud did not return a connection link.");

  standin.queue("DELETE /v1/plugins/connections/c%201", {204, ""});
  auto gone = run("reduzuv.plugins_disconnect", {{"id", "c 1"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, Value::object());

  standin.set_reply("GET /v1/balance", R"({"cents":740})");
  // Just the "text" field is shown; a reply with nothing but "cents" gives a null balance and no
  // error.
  EXPECT_EQ(*run("reduzuv.cloud", Value::object()), (Value{{"balance", nullptr}}));
  standin.set_reply("GET /v1/balance", R"({"text":"$7.40"})");
  EXPECT_EQ(*run("reduzuv.cloud", Value::object()), (Value{{"balance", "$7.40"}}));
  standin.queue("GET /v1/balance", {500, ""});
  // A failed balance request does not fail the handler: the error travels inside the answer, next
  // to a null balance.
  EXPECT_EQ(
      *run("reduzuv.cloud", Value::object()),
      (Value{{"balance", nullptr}, {"error", "VOK Cloud answered 500. Try again in a moment."}}));
  // Only the account tells that nobody is signed in: a refusal in the same words is shown.
  standin.queue("GET /v1/balance", {401, R"({"error":{"message":"Not signed in."}})"});
  EXPECT_EQ(*run("reduzuv.cloud", Value::object()),
            (Value{{"balance", nullptr}, {"error", "Not signed in."}}));

  auto place = run("reduzuv.cloud_place", Value::object());
  EXPECT_EQ(*place, (Value{{"available", true}, {"state", "none"}, {"copy", nullptr}}));
  // This code is an answer and not a failure: the cloud is not to be had here, so no "error" field
  // appears.
  standin.queue("GET /v1/runtime", {403, R"({"error":{"code":"not_available"}})"});
  place = run("reduzuv.cloud_place", Value::object());
  EXPECT_EQ(*place, (Value{{"available", false}, {"state", nullptr}, {"copy", nullptr}}));
  // A runtime the cloud could not be asked about is said, and nothing of it is told.
  standin.queue("GET /v1/runtime", {500, ""});
  place = run("reduzuv.cloud_place", Value::object());
  // Comparing the text shows that "state" and "copy" are left out altogether, unlike the two
  // answers above, where they are present as null.
  EXPECT_EQ(place->dump(),
            R"({"available":false,"error":"VOK Cloud answered 500. Try again in a moment."})");

  standin.set_reply("POST /v1/credit", R"({"nourl":1})");
  auto no_page = run("reduzuv.add_credit", Value::object());
  ASSERT_FALSE(no_page);
  EXPECT_EQ(no_page.error().message(), "VOK Cloud did not return a payment page.");

  // The copy of a project of a store this context has none of is refused before any request.
  EXPECT_EQ(*run("reduzuv.cloud_copy_stop", Value::object()), Value::object());
  EXPECT_EQ(*run("reduzuv.cloud_copy_clear", Value::object()), Value::object());
}

TEST(CloudHandlers, SignedOutAndHeadless) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto signed_out = cloud_on(standin, std::make_shared<MemorySecrets>(), dir.path(), false);
  auto table = handlers(signed_out, {});
  auto run = [&](const std::string& name) {
    return std::get<vok_host::WindowHandler>(table.at(name))(no_context(), Value::object(), kNever);
  };
  // Signed out gives a null balance without "error", which tells it apart from the refusal with
  // the same words in the test above.
  EXPECT_EQ(*run("reduzuv.cloud"), (Value{{"balance", nullptr}}));
  EXPECT_EQ(*run("reduzuv.cloud_place"),
            (Value{{"available", false}, {"state", nullptr}, {"copy", nullptr}}));
  // Unlike the two handlers before it, the catalog has no empty answer to give, so it fails with
  // the account's message.
  auto catalog = run("reduzuv.plugins_catalog");
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message(), "Not signed in.");
  EXPECT_TRUE(standin.seen().empty());

  // Signed in, but without the `windowed` flag that the fixture sets. The place is then
  // unavailable, and the cloud is not even asked.
  CloudInputs headless;
  headless.account.access_token = [](const CancelToken&) -> CloudResult<std::string> {
    return std::string("acct-token");
  };
  headless.account.signed_in = [] { return true; };
  headless.env = vok_os::env::Vars::of({{"VOK_CLOUD_API_URL", standin.origin()}});
  auto server = handlers(Cloud::make(std::move(headless)), {});
  EXPECT_EQ(*std::get<vok_host::WindowHandler>(server.at("reduzuv.cloud_place"))(
                no_context(), Value::object(), kNever),
            (Value{{"available", false}, {"state", nullptr}, {"copy", nullptr}}));
  EXPECT_TRUE(standin.seen().empty());
}

// Stands in for the blob store that RunCtx needs. The integrations here take no blobs, so every
// lookup finds nothing and every read fails.
struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view) const override {
    return std::unexpected(vok_tools::AdapterError::Tool{"none"});
  }
};

TEST(CloudIntegrations, ListAndRunThroughTheCloud) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto secrets = std::make_shared<MemorySecrets>();
  auto cloud = cloud_on(standin, secrets, dir.path());
  ManagedIntegrations source(cloud);
  auto adapters = source.adapters();
  ASSERT_EQ(adapters.size(), 1U);
  auto& tool = *adapters[0];
  EXPECT_EQ(tool.name(), "integration");
  const auto actions = tool.actions();
  ASSERT_EQ(actions.size(), 2U);
  EXPECT_EQ(actions[0].name, "integration.list");
  EXPECT_EQ(actions[1].name, "integration.run");
  EXPECT_TRUE(actions[1].ask_each_time);
  EXPECT_EQ(tool.health(kNever),
            (vok_tools::AdapterHealth{"your connected VOK Account integrations", true}));

  NoBlobs blobs;
  vok_tools::RunCtx ctx(blobs);
  // A catalog without "offers" does not fail the listing: "integrations" becomes null and the
  // connections are still passed through.
  standin.set_reply("GET /v1/plugins/catalog", R"({"nooffers":[]})");
  standin.set_reply("GET /v1/plugins/connections",
                    R"({"connections":[{"id":"c1","offer":"mail"}]})");
  auto listed = tool.run("integration.list", Value::object(), ctx, kNever);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed->output, (Value{{"integrations", nullptr},
                                    {"connections", {{{"id", "c1"}, {"offer", "mail"}}}}}));
  // Action names are matched whole: "integration.listing" begins with a known name and must still
  // be unknown.
  auto longer = tool.run("integration.listing", Value::object(), ctx, kNever);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(),
            vok_tools::AdapterError(vok_tools::AdapterError::UnknownAction{"integration.listing"}));

  // Input checked before anything is sent.
  standin.forget();
  // Each row has one fault, so the detail names the right field. An empty string, a missing field
  // and a wrong type all read as "is required", while "arguments" must be an object and neither an
  // array nor a text.
  const struct {
    Value input;
    std::string detail;
  } bad[] = {
      {{{"connection", ""}, {"offer", "o"}, {"operation", "p"}, {"arguments", Value::object()}},
       "connection is required"},
      {{{"connection", "c"}, {"operation", "p"}, {"arguments", Value::object()}},
       "offer is required"},
      {{{"connection", "c"}, {"offer", "o"}, {"operation", 3}, {"arguments", Value::object()}},
       "operation is required"},
      {{{"connection", "c"}, {"offer", "o"}, {"operation", "p"}, {"arguments", Value::array()}},
       "arguments must be an object"},
      {{{"connection", "c"}, {"offer", "o"}, {"operation", "p"}, {"arguments", "x"}},
       "arguments must be an object"},
  };
  for (const auto& c : bad) {
    auto refused = tool.run("integration.run", c.input, ctx, kNever);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), vok_tools::AdapterError::bad_input("integration.run", c.detail));
  }
  const Value good = {{"connection", "c1"},
                      {"offer", "mail"},
                      {"operation", "send"},
                      {"arguments", {{"to", "a@b.example"}}}};
  // The input is good but ctx.invocation is not set yet. Without it no nonce can be made for the
  // turn, so the run stops before the first request.
  auto no_invocation = tool.run("integration.run", good, ctx, kNever);
  ASSERT_FALSE(no_invocation);
  EXPECT_EQ(
      no_invocation.error().message(),
      vok_tools::AdapterError(vok_tools::AdapterError::Tool{"VOK did not create an invocation id"})
          .message());
  EXPECT_TRUE(standin.seen().empty());

  // A run: bound, executed, released; an unknown outcome adds the unconfirmed effect.
  ctx.invocation = "inv-1";
  // These two replies stay in force for the rest of the test; a queued answer goes ahead of them
  // for one request.
  standin.set_reply("POST /v1/plugins/turns", R"({"turn":"t-9"})");
  standin.set_reply("POST /v1/plugins/execute", R"({"state":"effect_unknown","x":1})");
  auto ran = tool.run("integration.run", good, ctx, kNever);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*ran->output, (Value{{"state", "effect_unknown"}, {"x", 1}}));
  ASSERT_TRUE(ran->effect);
  // The effect is named after the turn the cloud gave, so it can be matched with that turn later.
  EXPECT_EQ(ran->effect->id, "integration:t-9");
  EXPECT_EQ(ran->effect->state, vok_core::invocation::ExternalEffectState::Unconfirmed);
  EXPECT_EQ(standin.calls(),
            (std::vector<std::string>{"POST /v1/plugins/turns", "POST /v1/plugins/execute",
                                      "DELETE /v1/plugins/turns/t-9"}));
  // The secret store began empty, so the salt was made and saved during this run.
  const auto salt = secrets->items()[std::string(kSaltItem)];
  EXPECT_EQ(salt.size(), 43U);
  // This copy is taken before forget() clears the record; a later step compares its first body
  // with a new one.
  const auto seen = standin.seen();
  // The turn is bound with a nonce made from the salt and the invocation id, so the same pair
  // gives the same body again.
  EXPECT_EQ(seen[0].body, nlohmann::json({{"nonce", turn_nonce(salt, "inv-1")}}).dump());
  // The tool's "connection" goes out as "binding". The text is compared exactly, so the order of
  // the fields counts too.
  EXPECT_EQ(
      seen[1].body,
      R"({"turn":"t-9","binding":"c1","offer":"mail","operation":"send","invocation":"inv-1","arguments":{"to":"a@b.example"}})");

  // The same invocation sends the same nonce; a failed execute is still released once.
  standin.forget();
  standin.queue("POST /v1/plugins/execute", {500, R"({"error":{"message":"Service down."}})"});
  auto failed = tool.run("integration.run", good, ctx, kNever);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            vok_tools::AdapterError(vok_tools::AdapterError::Tool{"Service down."}));
  // Same salt and same invocation, so the bind request is the same byte for byte, and a repeated
  // run can be recognised as such.
  EXPECT_EQ(standin.seen()[0].body, seen[0].body);
  EXPECT_EQ(standin.calls().back(), "DELETE /v1/plugins/turns/t-9");

  // A turn id holding "/" or "?" is released as one path segment, not as another path.
  standin.forget();
  standin.queue("POST /v1/plugins/turns", {200, R"({"turn":"t/9?x=1"})"});
  ASSERT_TRUE(tool.run("integration.run", good, ctx, kNever));
  EXPECT_EQ(standin.calls().back(), "DELETE /v1/plugins/turns/t%2F9%3Fx%3D1");

  // A bind without a turn sends no release.
  standin.forget();
  // The turn is a number and not a string, so it counts as missing: nothing is executed, and there
  // is nothing to release.
  standin.queue("POST /v1/plugins/turns", {200, R"({"turn":1})"});
  auto unbound = tool.run("integration.run", good, ctx, kNever);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error(), vok_tools::AdapterError(vok_tools::AdapterError::Tool{
                                 "VOK Cloud did not bind this action."}));
  EXPECT_EQ(standin.calls(), (std::vector<std::string>{"POST /v1/plugins/turns"}));

  auto signed_out = cloud_on(standin, secrets, dir.path(), false);
  // Signed out, the source offers no tool at all. An adapter made directly still exists, and its
  // health tells the user to sign in.
  EXPECT_TRUE(ManagedIntegrations(signed_out).adapters().empty());
  EXPECT_TRUE(ManagedIntegrations(signed_out).adapters_for("p").empty());
  EXPECT_EQ(ManagedIntegrationAdapter(signed_out).health(kNever),
            (vok_tools::AdapterHealth{"sign in to VOK to use managed integrations", false}));
}

}  // namespace
}  // namespace vok_cloud::testing

namespace vok_cloud::testing {
namespace {

TEST(CloudHandlers, OpeningTheRuntimeOpensTheProjectThenShowsItsPage) {
  CloudStandIn standin;
  standin.runtime_url = standin.origin();
  standin.set_reply("POST /rpc", R"({"ok":true,"result":{}})");
  vok_test::TempDir dir;
  std::vector<std::string> calls;
  auto cloud =
      cloud_on(standin, std::make_shared<MemorySecrets>(), dir.path(), true,
               [&](const RuntimeAccess& access, std::string_view method, const Value& params,
                   const CancelToken&) -> CloudResult<Value> {
                 calls.push_back(access.token + " " + std::string(method) + " " + params.dump());
                 return std::unexpected(CloudError("no such project"));
               });
  std::vector<std::string> visited;
  bool window_answers = true;
  auto table = handlers(
      cloud, {{}, [&](const RuntimeAccess& access, const CancelToken&) -> CloudResult<void> {
                // The address is noted before the outcome is chosen, so a failed visit is counted
                // as well.
                visited.push_back(access.url);
                if (!window_answers) return std::unexpected(CloudError("hello failed"));
                return {};
              }});
  auto open = [&](Value params) {
    return std::get<vok_host::WindowHandler>(table.at("reduzuv.cloud_open"))(
        no_context(), std::move(params), kNever);
  };
  // The project's opening fails on the runtime; the window still moves to its page.
  EXPECT_EQ(*open({{"project", "p-1"}}), Value::object());
  // The handler's "project" goes to the runtime as "id", along with the device token that access()
  // got.
  EXPECT_EQ(calls, (std::vector<std::string>{R"(runtime-token open_project {"id":"p-1"})"}));
  EXPECT_EQ(visited, (std::vector<std::string>{standin.origin()}));
  window_answers = false;
  // Without a project there is nothing to open on the runtime, so `calls` stays at one entry,
  // while the page is visited a second time.
  auto refused = open(Value::object());
  ASSERT_FALSE(refused);
  // The hook's own "hello failed" is not shown; the user gets the general text that a silent
  // runtime gives as well.
  EXPECT_EQ(refused.error().message(), "The cloud is not answering. Try again in a moment.");
  EXPECT_EQ(calls.size(), 1U);
  EXPECT_EQ(visited.size(), 2U);
}

}  // namespace
}  // namespace vok_cloud::testing
