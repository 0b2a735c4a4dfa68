// Connected accounts over a fake provider on loopback and a secret store in memory: what a
// sign-in keeps where, how access tokens are cached and refreshed, the states the person
// sees, and disconnecting.
#include "vok_connect/connections/connections.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "connect_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_os/log.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fake = vok_test::fake;
using vok_connect::catalog::Capability;
using vok_connect::catalog::Catalog;
using vok_connect::connections::Account;
using vok_connect::connections::Connections;
using vok_connect::connections::StateKind;
using vok_os::sync::CancelToken;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string json(int status, std::string_view body) {
  return fake::whole(status, "application/json", body);
}

std::string reply(std::string_view who, std::string_view extra = R"(,"refresh_token":"rt-1")") {
  return json(200,
              fmt::format(R"({{"access_token":"at-1","id_token":"{}"{}}})",
                          connect_test::id_token(fmt::format(R"({{"email":"{}"}})", who)), extra));
}

struct Lab {
  vok_test::TempDir store;
  fake::Server provider;
  std::shared_ptr<connect_test::MemorySecrets> secrets =
      std::make_shared<connect_test::MemorySecrets>();
  Catalog catalog;

  Lab() {
    catalog.providers.push_back(connect_test::provider(provider.base()));
    auto cap = [&](std::string id, std::optional<std::string> p, std::vector<std::string> scopes) {
      Capability c;
      c.id = id;
      c.label = id;
      c.label[0] = static_cast<char>(c.label[0] - 'a' + 'A');
      c.says = "does " + id;
      c.tools = {id};
      c.provider = std::move(p);
      if (c.provider) c.service = "lab." + id;
      c.scopes = std::move(scopes);
      catalog.capabilities.push_back(std::move(c));
    };
    cap("web", std::nullopt, {});
    cap("files", std::nullopt, {});
    cap("mail", "lab", {"mail.send"});
    cap("calendar", "lab", {"cal"});
    cap("orphan", "nowhere", {});
  }

  Connections open() const { return Connections::open(store.path(), catalog, secrets); }

  // A whole sign-in for `capability`: the browser comes back with a code and the provider
  // answers the exchange with `answer`.
  vok_connect::ConnectResult<Account> sign_in(const Connections& c, std::string_view capability,
                                              std::string answer, std::string* url = nullptr) {
    auto connecting = c.begin(capability);
    if (!connecting) return std::unexpected(connecting.error());
    if (url) *url = connecting->url();
    const auto back = connect_test::return_of(connecting->url());
    provider.reply(std::move(answer));
    auto browser = std::async(std::launch::async, [back] {
      return connect_test::browse(back.port, fmt::format("/?code=c0de&state={}", back.state));
    });
    auto account = std::move(*connecting).finish(CancelToken::never());
    browser.get();
    return account;
  }
};

TEST(Connections, WithoutAFileTheStatesSayWhatCanBeConnected) {
  Lab lab;
  auto c = lab.open();
  EXPECT_TRUE(c.accounts().empty());
  auto states = c.status({"web", "files"});
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states[0].id, "web");
  EXPECT_EQ(states[0].state.word(), "ready");
  EXPECT_EQ(states[1].id, "files");
  EXPECT_EQ(states[2].id, "mail");
  EXPECT_EQ(states[2].state.word(), "connect");
  EXPECT_EQ(states[2].provider, "Lab");
  EXPECT_EQ(states[2].account, std::nullopt);
  EXPECT_EQ(states[4].state.kind, StateKind::unavailable);
  EXPECT_EQ(states[4].state.why, "unknown provider `nowhere`");
  EXPECT_EQ(states[4].provider, std::nullopt);
  EXPECT_EQ(c.status({"web"}).size(), 4u) << "files is left out without its tool";

  lab.catalog.providers[0].oauth.client_id = "";
  auto without_client = lab.open().status({});
  EXPECT_EQ(without_client[0].id, "mail");
  EXPECT_EQ(without_client[0].state.word(), "unavailable");
  EXPECT_EQ(without_client[0].state.why, "this build of VOK cannot sign in to Lab yet");
  EXPECT_EQ(without_client[0].provider, "Lab");
  EXPECT_TRUE(lab.open().connectable().empty());
}

TEST(Connections, AFileThatDoesNotReadIsNoAccounts) {
  Lab lab;
  const auto file = lab.store.path() / "connections.json";
  const std::string one =
      R"({"accounts":[{"id":"lab:a@b.c","provider":"lab","name":"a@b.c","scopes":["mail.send"],"connected_at":5}]})";
  for (const auto& [text, count] : std::vector<std::pair<std::string, std::size_t>>{
           {"{}", 0},
           {"not json", 0},
           {R"({"accounts":[{"id":"x","provider":"lab","name":"x","scopes":[]}]})", 0},
           {R"({"accounts":[],"accounts":[]})", 0},
           {one, 1}}) {
    std::ofstream(file) << text;
    EXPECT_EQ(lab.open().accounts().size(), count) << text;
    EXPECT_EQ(slurp(file), text) << "reading leaves the file as it is";
  }
  auto c = lab.open();
  const Capability* mail = c.catalog().capability("mail");
  const Capability* calendar = c.catalog().capability("calendar");
  EXPECT_EQ(c.account_for(*mail)->name, "a@b.c");
  EXPECT_EQ(c.account_for(*calendar), std::nullopt);
  EXPECT_EQ(c.account_for(*c.catalog().capability("web")), std::nullopt);
  auto states = c.status({});
  EXPECT_EQ(states[0].state.word(), "ready");
  EXPECT_EQ(states[0].account, "a@b.c");
  EXPECT_EQ(states[1].state.word(), "connect");
  ASSERT_EQ(c.connectable().size(), 1u);
  EXPECT_EQ(c.connectable()[0].id, "calendar");
}

TEST(Connections, ASignInKeepsTheRefreshTokenInTheStoreOnly) {
  Lab lab;
  auto c = lab.open();
  auto account = lab.sign_in(
      c, "mail", reply("a@b.c", R"(,"refresh_token":"rt-1","scope":"openid mail.send")"));
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->id, "lab:a@b.c");
  EXPECT_EQ(account->scopes, (std::vector<std::string>{"openid", "mail.send"}));
  EXPECT_EQ(lab.secrets->values().at("account:lab:a@b.c"), "rt-1");
  const auto file = lab.store.path() / "connections.json";
  EXPECT_EQ(slurp(file), fmt::format(R"({{
  "accounts": [
    {{
      "id": "lab:a@b.c",
      "provider": "lab",
      "name": "a@b.c",
      "scopes": [
        "openid",
        "mail.send"
      ],
      "connected_at": {}
    }}
  ]
}})",
                                     account->connected_at));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(lab.store.path() / "connections.json.tmp"));
  EXPECT_EQ(slurp(file).find("rt-1"), std::string::npos);
  EXPECT_EQ(slurp(file).find("at-1"), std::string::npos);
  EXPECT_EQ(lab.open().accounts(), c.accounts()) << "the next start reads it back";
  EXPECT_EQ(c.access_token("lab:a@b.c", CancelToken::never()).value(), "at-1");
  EXPECT_EQ(lab.provider.requests().size(), 1u) << "the sign-in's token is cached";
}

TEST(Connections, ConnectingMoreAsksForEveryScopeAndKeepsTheAccountInPlace) {
  Lab lab;
  auto c = lab.open();
  ASSERT_TRUE(lab.sign_in(c, "calendar", reply("z@b.c", R"(,"refresh_token":"rz","scope":"cal")")));
  ASSERT_TRUE(
      lab.sign_in(c, "mail", reply("a@b.c", R"(,"refresh_token":"ra","scope":"mail.send")")));
  std::string url;
  // The same person again, for the calendar, without a new refresh token or a scope list.
  auto again = lab.sign_in(c, "calendar", reply("a@b.c", ""), &url);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(url.find("&scope=openid+email+cal+mail.send&"), std::string::npos) << url;
  const auto list = c.accounts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "lab:a@b.c");
  EXPECT_EQ(list[1].scopes, (std::vector<std::string>{"mail.send", "cal"}))
      << "the wanted scopes when the reply names none";
  EXPECT_EQ(lab.secrets->values().at("account:lab:a@b.c"), "ra") << "the stored token stays";
  EXPECT_EQ(c.account_for(*c.catalog().capability("calendar"))->id, "lab:z@b.c");
}

TEST(Connections, ASignInNeedsAnAccountNameAndALastingToken) {
  Lab lab;
  auto c = lab.open();
  auto lasting = lab.sign_in(c, "mail", reply("new@b.c", ""));
  ASSERT_FALSE(lasting);
  EXPECT_EQ(lasting.error().message(), "Lab gave no lasting sign-in; try again");
  auto nameless = lab.sign_in(c, "mail", json(200, R"({"access_token":"a","refresh_token":"r"})"));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "Lab did not say which account");
  EXPECT_TRUE(c.accounts().empty());
  EXPECT_TRUE(lab.secrets->values().empty());
  EXPECT_FALSE(fs::exists(lab.store.path() / "connections.json"));

  auto by_subject = lab.sign_in(
      c, "mail",
      json(200, fmt::format(R"({{"access_token":"a","refresh_token":"r","id_token":"{}"}})",
                            connect_test::id_token(R"({"sub":"u9"})"))));
  ASSERT_TRUE(by_subject);
  EXPECT_EQ(by_subject->id, "lab:u9");
  EXPECT_EQ(by_subject->name, "u9");
}

TEST(Connections, BeginningNeedsAConnectableCapability) {
  Lab lab;
  auto c = lab.open();
  for (const auto& [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"weather", "unknown capability `weather`"},
                                                        {"web", "Web needs no account"},
                                                        {"orphan", "unknown provider `nowhere`"}}) {
    auto r = c.begin(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), text);
  }
}

TEST(Connections, AccessTokensAreRefreshedWhenTheyHaveAMinuteLeft) {
  Lab lab;
  auto c = lab.open();
  ASSERT_TRUE(lab.sign_in(c, "mail", reply("a@b.c", R"(,"refresh_token":"rt-1","expires_in":61)")));
  EXPECT_EQ(c.access_token("lab:a@b.c", CancelToken::never()).value(), "at-1");
  ASSERT_TRUE(lab.sign_in(c, "mail", reply("a@b.c", R"(,"refresh_token":"rt-1","expires_in":59)")));
  lab.provider.reply(json(200, R"({"access_token":"at-2","refresh_token":"rt-2"})"));
  EXPECT_EQ(c.access_token("lab:a@b.c", CancelToken::never()).value(), "at-2");
  const auto refresh = lab.provider.requests().at(2);
  EXPECT_EQ(refresh.body, "grant_type=refresh_token&refresh_token=rt-1&client_id=lab-client");
  EXPECT_EQ(lab.secrets->values().at("account:lab:a@b.c"), "rt-2");
  // Without an expiry the token stays until it is expired.
  EXPECT_EQ(c.access_token("lab:a@b.c", CancelToken::never()).value(), "at-2");
  c.expire("lab:a@b.c");
  lab.provider.reply(json(200, R"({"access_token":"at-3"})"));
  EXPECT_EQ(c.access_token("lab:a@b.c", CancelToken::never()).value(), "at-3");
  EXPECT_EQ(lab.secrets->values().at("account:lab:a@b.c"), "rt-2") << "no new one, the old stays";
  EXPECT_EQ(lab.provider.requests().size(), 4u);

  c.expire("lab:a@b.c");
  lab.provider.reply(json(400, R"({"error":"invalid_grant"})"));
  EXPECT_EQ(
      c.access_token("lab:a@b.c", CancelToken::never()).error().message(),
      "a@b.c needs connecting again: Lab refused the sign-in (400 Bad Request): invalid_grant");
  EXPECT_EQ(c.access_token("lab:x", CancelToken::never()).error().message(),
            "lab:x is not connected");
  ASSERT_TRUE(lab.secrets->remove("account:lab:a@b.c"));
  EXPECT_EQ(c.access_token("lab:a@b.c", CancelToken::never()).error().message(),
            "a@b.c's sign-in is gone from the keychain; connect again");
}

TEST(Connections, DisconnectingRevokesForgetsAndSaves) {
  Lab lab;
  auto c = lab.open();
  ASSERT_TRUE(
      lab.sign_in(c, "mail", reply("a@b.c", R"(,"refresh_token":"ra","scope":"mail.send cal")")));
  ASSERT_TRUE(
      lab.sign_in(c, "mail", reply("z@b.c", R"(,"refresh_token":"rz","scope":"mail.send")")));
  vok_os::log::Capture capture;
  EXPECT_EQ(c.disconnect("weather", CancelToken::never()).error().message(),
            "`weather` is not connected");
  lab.provider.reply(json(400, "{}"));
  auto by_capability = c.disconnect("calendar", CancelToken::never());
  ASSERT_TRUE(by_capability) << by_capability.error().message();
  EXPECT_EQ(by_capability->id, "lab:a@b.c");
  EXPECT_EQ(lab.provider.requests().back().body, "token=ra&client_id=lab-client");
  EXPECT_TRUE(capture.events().empty()) << "a 400 to the revoke is done";
  EXPECT_FALSE(lab.secrets->values().contains("account:lab:a@b.c"));
  EXPECT_EQ(c.access_token("lab:a@b.c", CancelToken::never()).error().message(),
            "lab:a@b.c is not connected");

  lab.secrets->fail(true);
  EXPECT_EQ(c.disconnect("lab", CancelToken::never()).error().message(),
            "secret store: the store is locked");
  EXPECT_EQ(c.accounts().size(), 1u) << "nothing changed";
  lab.secrets->fail(false);

  lab.provider.reply(json(503, ""));
  auto by_provider = c.disconnect("lab", CancelToken::never());
  ASSERT_TRUE(by_provider);
  EXPECT_EQ(by_provider->id, "lab:z@b.c");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, vok_os::log::Level::warn);
  EXPECT_EQ(capture.events()[0].message,
            "revoke lab:z@b.c: Lab answered 503 Service Unavailable to the revoke");
  EXPECT_TRUE(c.accounts().empty());
  EXPECT_TRUE(lab.open().accounts().empty());
  EXPECT_TRUE(lab.secrets->values().empty());
}

TEST(Connections, ANeedFindsTheCapabilityThatOccursInIt) {
  Lab lab;
  auto c = lab.open();
  struct Case {
    std::string_view need;
    std::optional<std::string_view> id;
  };
  for (const Case& k : std::initializer_list<Case>{{"send an email", "mail"},
                                                   {"CALENDAR", "calendar"},
                                                   {"my Calendar please", "calendar"},
                                                   {"web", std::nullopt},
                                                   {"weather", std::nullopt}}) {
    const auto* found = c.capability_for(k.need);
    if (!k.id) {
      EXPECT_EQ(found, nullptr) << k.need;
    } else {
      ASSERT_NE(found, nullptr) << k.need;
      EXPECT_EQ(found->id, *k.id) << k.need;
    }
  }
}

TEST(Connections, ASaveNeverFollowsALinkPlantedAsItsTemporaryFile) {
  Lab lab;
  const auto victim = lab.store.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, lab.store.path() / "connections.json.tmp");
  auto c = lab.open();
  ASSERT_TRUE(c.save());
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(lab.store.path() / "connections.json"), "{\n  \"accounts\": []\n}");
}

}  // namespace
