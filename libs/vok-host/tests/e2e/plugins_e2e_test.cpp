// The capability and plug-in methods through Host::call: a plug-in added from the page and by
// the /plugin command only once the person allows the card showing its command, restarted and
// removed; a paired device may change nothing here; the capability list and the switch's and
// the account methods' refusals; the marketplace choices.
#include <gtest/gtest.h>

#include <future>

#include "host_fixture.hpp"
#include "mcp_fixture.hpp"

namespace vok_host::testing {
namespace {

const vok_server::HostCaller kPluginsDevice{.via = vok_server::HostCaller::Via::server,
                                            .scope = vok_server::CallerScope::device,
                                            .owner = "web:owner",
                                            .device = "phone",
                                            .origin = {}};

// Runs `method` on a thread of its own, answers the approval card it asks with `decision`,
// and gives the card's line and the call's answer.
std::pair<std::string, std::string> plugins_answered(Host& host, Subscriber& s, std::string method,
                                                     Json params, std::string_view decision) {
  const std::size_t before =
      Subscriber::count(s.wait([](const auto&) { return true; }), "approval");
  auto call = std::async(std::launch::async,
                         [&host, method, params] { return answer_of(host, method, params); });
  const Json card = last_of(s.wait_for_kind("approval", before + 1), "approval");
  EXPECT_EQ(answer_of(host, "approve", Json{{"decision", decision}, {"id", card["id"]}}), "{}");
  return {card.value("line", ""), call.get()};
}

TEST(HostPlugins, APluginIsAddedOnlyAfterThePersonAllowsItsCommand) {
  const auto server = vok_test::mcp_fixture_server();
  ASSERT_TRUE(server);
  HostFixture f({});
  Host& host = *f.host;
  Subscriber s(host);
  EXPECT_EQ(answer_of(host, "plugins"), "[]");

  // Nothing a paired device may do here.
  for (const std::string method :
       {"plugins", "plugin_add", "plugin_remove", "plugin_restart", "marketplace_add",
        "marketplace_remove", "marketplace_plugins", "capabilities", "capability_turn"})
    EXPECT_EQ(answer_of(host, method, Json{{"text", "fx " + server->string()}}, kPluginsDevice),
              "a paired device may not call this method")
        << method;

  const Json add = Json{{"text", "fx TOKEN=s3cret " + server->string() + " --quiet"}};
  auto [line, refused] = plugins_answered(host, s, "plugin_add", add, "deny");
  EXPECT_NE(line.find("TOKEN=… " + server->string() + " --quiet"), std::string::npos) << line;
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
  EXPECT_EQ(refused, "the plug-in `fx` was not added: the approval was declined");
  EXPECT_EQ(answer_of(host, "plugins"), "[]");

  auto [again, added] = plugins_answered(host, s, "plugin_add", add, "allow_once");
  const Json statuses = Json::parse(added);
  ASSERT_TRUE(statuses.is_array()) << added;
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["name"], "fx");
  EXPECT_EQ(statuses[0]["running"], true);
  EXPECT_EQ(statuses[0]["env_keys"], Json::array({"TOKEN"}));

  // The slash command of the page asks the same card.
  auto [command_line, reply] = plugins_answered(
      host, s, "command", Json{{"line", "/plugin add fy " + server->string()}}, "allow_once");
  EXPECT_NE(command_line.find("Add the plug-in fy."), std::string::npos) << command_line;
  EXPECT_NE(reply.find("Added fy ("), std::string::npos) << reply;

  const Json listed = Json::parse(answer_of(host, "capabilities"));
  ASSERT_TRUE(listed.is_array());
  ASSERT_GE(listed.size(), 2u);
  EXPECT_EQ(listed[listed.size() - 2]["id"], "fx");
  EXPECT_EQ(listed[listed.size() - 2]["added"], true);
  EXPECT_EQ(listed[listed.size() - 2]["state"], "ready");

  EXPECT_EQ(Json::parse(answer_of(host, "plugin_restart", Json{{"name", "fx"}}))["running"], true);
  EXPECT_EQ(answer_of(host, "plugin_remove", Json{{"name", "fx"}}), "{}");
  EXPECT_EQ(answer_of(host, "plugin_remove", Json{{"name", "fx"}}), "no plugin named `fx`");
  EXPECT_EQ(answer_of(host, "plugin_remove", Json{{"name", "fy"}}), "{}");
  EXPECT_EQ(answer_of(host, "plugins"), "[]");
}

TEST(HostPlugins, AnAddWhoseCallerGaveUpAddsNothingAndClosesItsCard) {
  const auto server = vok_test::mcp_fixture_server();
  ASSERT_TRUE(server);
  HostFixture f({});
  Host& host = *f.host;
  Subscriber s(host);
  vok_os::sync::CancelToken gone;
  auto call = std::async(std::launch::async, [&] {
    return host.call(kOwner, "plugin_add", Json{{"text", "fx " + server->string()}}, gone);
  });
  s.wait_for_kind("approval");
  gone.cancel();
  auto answer = call.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().chain(), "the plug-in `fx` was not added: nobody answered the approval");
  s.wait_for_kind("approval_closed");
  EXPECT_EQ(answer_of(host, "plugins"), "[]");
  EXPECT_EQ(Json::parse(answer_of(host, "hello"))["approvals"], Json::array());
}

TEST(HostPlugins, TheSwitchAccountsAndMarketplace) {
  HostFixture f({});
  Host& host = *f.host;
  const struct {
    std::string method;
    Json params;
    std::string answer;
  } cases[] = {
      {"capability_turn", {{"id", "computer"}, {"on", "yes"}}, "capability_turn needs `on`"},
      {"capability_turn",
       {{"id", "web"}, {"on", false}},
       "`web` is not one this app turns on and off"},
      {"capability_turn",
       {{"id", " Computer "}, {"on", true}},
       "` Computer ` is not one this app turns on and off"},
      {"capability_connect", {{"id", "mail"}}, "this app connects no accounts"},
      {"capability_disconnect", {{"id", "mail"}}, "this app connects no accounts"},
      {"plugin_add", {{"spec", "fx"}}, "usage: /plugin add <name> [KEY=VALUE…] <command> [args…]"},
      {"plugin_add", {{"spec", {{"name", "fx"}}}}, "missing field `command`"},
      {"marketplace_plugins", Json::object(), "[]"},
      {"marketplace_add", {{"id", "Not An Id"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    const std::string got = answer_of(host, c.method, c.params);
    if (c.answer.empty()) {
      EXPECT_FALSE(call_host(host, c.method, c.params));
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }
  const Json chosen = Json::parse(answer_of(host, "marketplace_add", Json{{"id", "vok.fetch"}}));
  EXPECT_EQ(chosen["id"], "vok.fetch");
  EXPECT_EQ(Json::parse(answer_of(host, "marketplace_plugins")).size(), 1u);
  EXPECT_EQ(answer_of(host, "marketplace_remove", Json{{"id", "vok.fetch"}}), "{}");
  EXPECT_EQ(answer_of(host, "marketplace_plugins"), "[]");
}

}  // namespace
}  // namespace vok_host::testing
