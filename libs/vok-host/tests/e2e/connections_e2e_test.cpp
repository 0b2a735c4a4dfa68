// Outside accounts and feature handlers through Host::call: connecting a capability from the
// page against a real OAuth provider from npm on loopback (the sign-in's address answered, the
// browser's round trip, the account listed, then disconnected and revoked); what a paired
// device may not do (connect accounts, reach feature handlers or run setup jobs); and the two
// roads to feature handlers with their refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "host_fixture.hpp"
#include "vok_connect/connections/connections.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/google_fakes.hpp"

namespace vok_host::testing {
namespace {

// Passed as the last argument of answer_of to make a call as this device. Calls that leave it out
// count as the owner's, which is how the tests below compare the two.
const vok_server::HostCaller kPairedPhone{.via = vok_server::HostCaller::Via::server,
                                          .scope = vok_server::CallerScope::device,
                                          .owner = "web:owner",
                                          .device = "phone",
                                          .origin = {}};

// Follows one account through its states: "connect", then "ready" once the sign-in has come back,
// then "connect" again after the disconnect. The provider's own record is read last to see that
// the disconnect reached it.
TEST(HostConnections, ACapabilityIsConnectedThroughTheBrowserAndDisconnected) {
  vok_test::GoogleFakes google;
  ASSERT_TRUE(google.started());
  vok_test::EnvGuard env{"VOK_SECRETS_KEY"};
  // Set before the fixture is built, because the fixture's setup callback opens the secrets in the
  // store folder.
  env.set("VOK_SECRETS_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  HostFixture f(
      {}, {}, [&](vok_interact::interaction::App& app, const std::filesystem::path& root) {
        // The catalog text comes from the loopback provider, so the sign-in address built from it
        // points there and not at the real Google.
        auto connections = vok_connect::connections::Connections::open(
            root, VOK_MUST(vok_connect::catalog::Catalog::from_text(google.catalog())),
            VOK_MUST(vok_connect::secrets::FileSecrets::in_store(root)));
        // The builder is moved out, given the feature and assigned back, so app.builder holds a
        // usable builder again when the callback returns.
        app.builder =
            std::move(*app.builder)
                .features({.connections = {
                               .on = true,
                               .given = std::make_shared<vok_connect::connections::Connections>(
                                   connections)}});
      });
  Host& host = *f.host;
  EXPECT_EQ(capability(host, "calendar")["state"], "connect");
  EXPECT_EQ(capability(host, "calendar")["provider"], "Google");

  // The answer carries the address at once and does not wait for the sign-in. A refusal would be a
  // plain sentence, not JSON, and parsing it would throw.
  const Json started = Json::parse(answer_of(host, "capability_connect", Json{{"id", "calendar"}}));
  const std::string url = started.value("url", "");
  // An assertion that stops the test, since the next step opens this address.
  ASSERT_TRUE(url.starts_with(google.oauth() + "/authorize?")) << started.dump();
  const auto page = google.sign_in(url);
  EXPECT_NE(page.body.find("Connected. You can close this tab"), std::string::npos) << page.body;
  // The capability may turn ready a little after the browser has its page, so the state is polled
  // for up to 500 rounds of 10 ms, about 5 seconds. Running out of rounds is not reported here;
  // the check after the loop fails instead.
  for (int i = 0; i < 500 && capability(host, "calendar")["state"] != "ready"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(capability(host, "calendar")["state"], "ready");
  EXPECT_EQ(capability(host, "calendar")["account"], "person@example.com");
  EXPECT_EQ(answer_of(host, "capability_connect", Json{{"id", "calendar"}}),
            "Calendar is already connected");

  // The answer names the account that was removed, as the provider's id and the account joined by
  // a colon.
  const Json gone = Json::parse(answer_of(host, "capability_disconnect", Json{{"id", "calendar"}}));
  EXPECT_EQ(gone["id"], "google:person@example.com");
  EXPECT_EQ(capability(host, "calendar")["state"], "connect");
  const Json state = Json::parse(google.control("GET", "/_control/state").body);
  // Exactly one revoke at the provider: forgetting the account locally would leave this at 0.
  EXPECT_EQ(state["revokes"].size(), 1u);
}

TEST(HostConnections, NoPairedDeviceConnectsAccountsOrReachesFeatureHandlers) {
  // Declared before the fixture because the handler writes to it by reference and lives in the
  // host.
  bool called = false;
  HostSetup setup;
  setup.handlers.emplace("reduzuv.run", ProjectHandler([&](const ProjectHandlerCtx&, Value,
                                                           const CancelToken&) -> Result<Value> {
                           called = true;
                           return Value::object();
                         }));
  HostFixture f({}, std::move(setup));
  Host& host = *f.host;
  const Json location = (*call_host(host, "summary"))["location"];
  // The id in the reference and the name in the input are the same, as the resource road demands,
  // so the device is refused for who it is and not for a malformed request.
  const Json extension{
      {"ref", {{"location", location}, {"kind", "extension"}, {"id", "reduzuv.run"}}},
      {"operation", {{"kind", "extension"}, {"input", {{"name", "reduzuv.run"}}}}}};
  // No handler is registered as "reduzuv.open", yet the answer is the device's refusal and not "no
  // handler named": the caller is checked before the name is looked up. "resource" has a sentence
  // of its own because there the operation is refused, not the method.
  for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
           {"capability_connect", Json{{"id", "calendar"}}},
           {"capability_disconnect", Json{{"id", "calendar"}}},
           {"ext", Json{{"name", "reduzuv.open"}, {"params", {{"url", "https://a.example"}}}}},
           {"resource", extension},
           {"command", Json{{"line", "/connect calendar"}}}})
    EXPECT_EQ(answer_of(host, method, params, kPairedPhone),
              method == "resource" ? "a paired device may not run this resource operation"
                                   : "a paired device may not call this method")
        << method;
  // Has to be read before the owner's call below, which runs the handler and sets it.
  EXPECT_FALSE(called);
  EXPECT_EQ(answer_of(host, "resource", extension), "{}") << "the owner may";
  EXPECT_TRUE(called);
}

TEST(HostConnections, APairedDeviceMayTurnDownAConnectQuestionButNotAllowIt) {
  vok_test::EnvGuard env{"VOK_SECRETS_KEY"};
  env.set("VOK_SECRETS_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  // The first scripted reply asks for the calendar, which raises the card; the second ends the
  // turn once the question is answered.
  HostFixture f(
      {R"({"content":"I need your calendar.","tool_calls":[{"name":"acquire_capability","arguments":{"need":"calendar"}}]})",
       R"({"content":"All right."})"},
      {}, [](vok_interact::interaction::App& app, const std::filesystem::path&) {
        app.builder = std::move(*app.builder).features({.connections = {.on = true}});
      });
  Host& host = *f.host;
  Subscriber s(host);
  EXPECT_EQ(answer_of(host, "send", Json{{"text", "What is on tomorrow?"}}), R"({"started":true})");
  const Json card = last_of(s.wait_for_kind("approval"), "approval");
  EXPECT_EQ(card["request"]["action"], "acquire_capability");
  EXPECT_EQ(card["line"],
            "Connect Google so VOK can see your events and add new ones. You sign in on "
            "Google's own page.");
  // The refused approval leaves the question open: the same id is still there to be denied in the
  // next call.
  EXPECT_EQ(answer_of(host, "approve", Json{{"id", card["id"]}, {"decision", "allow_once"}},
                      kPairedPhone),
            "only this computer's owner connects accounts and installs tools");
  EXPECT_EQ(
      answer_of(host, "approve", Json{{"id", card["id"]}, {"decision", "deny"}}, kPairedPhone),
      "{}");
  s.wait_for_kind("turn_finished");
}

// A window handler answers to "ext" and a project handler to "resource"; each is then tried on the
// other road, along with unknown and mismatched names.
TEST(HostFeatureHandlers, EachKindIsReachedByItsOwnRoadOnly) {
  Json seen;
  HostSetup setup;
  setup.handlers.emplace("w", WindowHandler([](const WindowHandlerCtx&, Value params,
                                               const CancelToken&) -> Result<Value> {
                           return Json{{"window", params}};
                         }));
  setup.handlers.emplace("p", ProjectHandler([&](const ProjectHandlerCtx& ctx, Value params,
                                                 const CancelToken&) -> Result<Value> {
                           seen = Json{{"project", ctx.project.id.str()}, {"params", params}};
                           // Reaches the page as an event of kind "ext" with this name and
                           // payload, checked at the end of the test.
                           ctx.feed.emit("reduzuv:job", Json{{"id", 1}});
                           return Json{{"ok", true}};
                         }));
  HostFixture f({}, std::move(setup));
  Host& host = *f.host;
  Subscriber s(host);
  const Json location = (*call_host(host, "summary"))["location"];
  // Takes the reference's id and the input separately, so that a call can make them disagree.
  auto resource = [&](std::string id, Json input) {
    return answer_of(host, "resource",
                     Json{{"ref", {{"location", location}, {"kind", "extension"}, {"id", id}}},
                          {"operation", {{"kind", "extension"}, {"input", input}}}});
  };
  EXPECT_EQ(answer_of(host, "ext", Json{{"name", "w"}}), R"({"window":null})");
  EXPECT_EQ(answer_of(host, "ext", Json{{"name", "p"}}),
            "`p` is a project resource and needs a resource reference");
  EXPECT_EQ(answer_of(host, "ext", Json{{"name", "q"}}), "no handler named `q`");
  EXPECT_EQ(resource("w", Json{{"name", "w"}}), "`w` is window-local");
  EXPECT_EQ(resource("q", Json{{"name", "q"}}), "no handler named `q`");
  // Both handlers exist, but the input must name the one the reference points to. A missing name
  // counts as an empty one, hence the empty quotes in the next answer.
  EXPECT_EQ(resource("p", Json{{"name", "w"}}), "the extension reference does not match `w`");
  EXPECT_EQ(resource("p", Json::object()), "the extension reference does not match ``");
  EXPECT_EQ(resource("p", Json{{"name", "p"}, {"params", {{"a", 1}}}}), R"({"ok":true})");
  // The handler's project is the one in the reference's location.
  EXPECT_EQ(seen, (Json{{"project", location["project"]}, {"params", {{"a", 1}}}}));
  EXPECT_EQ(resource("p", Json{{"name", "p"}}), R"({"ok":true})");
  EXPECT_TRUE(seen["params"].is_null()) << "no params: null";
  // The handler has run twice by now and emitted the same event each time, so it does not matter
  // which of the two is picked.
  const Json ext = last_of(s.wait_for_kind("ext"), "ext");
  EXPECT_EQ(ext["name"], "reduzuv:job");
  EXPECT_EQ(ext["payload"], (Json{{"id", 1}}));
  // A resource operation on an extension reference is the extension call only.
  EXPECT_EQ(answer_of(host, "resource",
                      Json{{"ref", {{"location", location}, {"kind", "extension"}, {"id", "p"}}},
                           {"operation", {{"kind", "processes"}}}}),
            "operation Processes is not valid for Extension");
}

}  // namespace
}  // namespace vok_host::testing
