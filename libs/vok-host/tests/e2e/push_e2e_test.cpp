// Notifications by Web Push, against a stand-in push service in node on loopback TLS
// (tests/peers/push-service.mjs) that decrypts each message with http_ece, verifies its VAPID
// token with jose and holds its wire form against web-push's: the push methods' rules, the key
// kept in the store folder's key file, what each answer of the service does, and a question of a
// chat reaching a subscribed device by itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_fixture.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_host/web_push.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing {
namespace {

// A file's whole text.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stand-in service, started for one test.
class PushService {
 public:
  PushService() {
    const auto script = vok_test::find_upwards("tests/peers/push-service.mjs");
    const auto peers = vok_test::find_upwards("tests/peers/node_modules/http_ece");
    if (!script || !peers) return;
    child_.emplace("/usr/bin/env", std::vector<std::string>{"node", script->string(),
                                                            (folder_.path() / "tls").string()});
    const std::string first = child_->line();
    if (first.empty()) return;
    hello_ = Json::parse(first);
  }
  bool ready() const { return hello_.is_object(); }
  PushSettings settings() const {
    return PushSettings{.wait = std::chrono::milliseconds(0),
                        .contact = "mailto:tests@reduzuv.example",
                        .pinned = {fmt::format("{}:{}:127.0.0.1", hello_["host"].get<std::string>(),
                                               hello_["port"].get<int>())},
                        .ca_file = hello_["ca"].get<std::string>()};
  }
  Json subscription(std::string_view name) const { return hello_["subscriptions"][name]; }
  // The next request the service saw.
  Json next() {
    const std::string line = child_->line();
    return line.empty() ? Json() : Json::parse(line);
  }

 private:
  vok_test::TempDir folder_;
  std::optional<vok_test::ChildProcess> child_;
  Json hello_;
};

HostSetup push_setup(const PushService& service) {
  HostSetup setup;
  setup.push = service.settings();
  return setup;
}

// The answer of "push_add" as text, or its error.
std::string add(Host& host, const Json& subscription, std::string_view name = "Phone",
                bool renew = false) {
  return answer_of(host, "push_add",
                   Json{{"subscription", subscription}, {"name", name}, {"renew", renew}});
}

// A notice raised now: after the devices of the test were added, and due at once with no wait.
Notice due(std::string id, bool question = true) {
  return Notice{.id = std::move(id),
                .title = "VOK",
                .body = "Allow writing notes.md?",
                .tag = "chat:s1",
                .at_ms = vok_interact::attention::now_ms(),
                .question = question};
}

TEST(HostPush, TheKeyLivesInTheStoreFoldersKeyFileAndStaysTheSame) {
  HostFixture f({});
  const Json first = *call_host(*f.host, "push_key");
  ASSERT_TRUE(first["key"].is_string()) << first.dump();
  EXPECT_EQ(first["key"].get<std::string>().size(), 87u);
  EXPECT_EQ(*call_host(*f.host, "push_key"), first);
  // The pair is the file "push-key" of the store folder, owner-only; the secret store holds
  // none.
  const auto file = f.root.path() / "push-key";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto kept = push::Keys::from_text(read_text(file), "push-key");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->public_key(), first["key"].get<std::string>());
  if (std::filesystem::exists(f.root.path() / "secrets.enc")) {
    auto secrets = vok_connect::secrets::FileSecrets::in_store(f.root.path());
    ASSERT_TRUE(secrets);
    const auto none = (*secrets)->get("push-key");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
  // Another notifier on the same store (the next start of the program) answers the same key.
  notify::Notifier again(f.x().engine, nullptr, PushSettings{});
  EXPECT_EQ(again.public_key(), first["key"].get<std::string>());
}

// The notifications' wait is `VOK_PUSH_WAIT_MS` as it is set at each pass, read again every
// time, unless the settings fix one.
TEST(HostPush, TheWaitIsReadFromTheEnvironmentAtEveryUse) {
  HostFixture f({});
  const notify::Notifier notifier(f.x().engine, nullptr, PushSettings{});
  PushSettings five;
  five.wait = std::chrono::milliseconds(5);
  const notify::Notifier fixed(f.x().engine, nullptr, std::move(five));
  const struct {
    std::optional<std::string> set;
    std::chrono::milliseconds wait;
  } cases[] = {{"0", std::chrono::milliseconds(0)},
               {"+1500", std::chrono::milliseconds(1500)},
               {"abc", std::chrono::milliseconds(60'000)},
               {"-1", std::chrono::milliseconds(60'000)},
               {std::nullopt, std::chrono::milliseconds(60'000)}};
  for (const auto& c : cases) {
    if (c.set)
      ::setenv("VOK_PUSH_WAIT_MS", c.set->c_str(), 1);
    else
      ::unsetenv("VOK_PUSH_WAIT_MS");
    EXPECT_EQ(notifier.wait(), c.wait) << c.set.value_or("(unset)");
    EXPECT_EQ(fixed.wait(), std::chrono::milliseconds(5));
  }
}

// A key an earlier version kept in the secret store moves into the key file once, so the
// subscriptions browsers made with it keep working.
TEST(HostPush, AKeyTheSecretStoreKeptMovesIntoTheKeyFile) {
  HostFixture f({});
  const auto earlier = push::Keys::generate();
  ASSERT_TRUE(earlier);
  {
    auto secrets = vok_connect::secrets::FileSecrets::in_store(f.root.path());
    ASSERT_TRUE(secrets);
    ASSERT_TRUE((*secrets)->set("push-key", earlier->text()));
  }
  const Json key = *call_host(*f.host, "push_key");
  EXPECT_EQ(key["key"], earlier->public_key());
  EXPECT_EQ(read_text(f.root.path() / "push-key"), earlier->text() + "\n");
  auto secrets = vok_connect::secrets::FileSecrets::in_store(f.root.path());
  ASSERT_TRUE(secrets);
  const auto left = (*secrets)->get("push-key");
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
  // The next start reads the file.
  notify::Notifier again(f.x().engine, nullptr, PushSettings{});
  EXPECT_EQ(again.public_key(), earlier->public_key());
}

TEST(HostPush, SubscriptionsAreTakenByTheirServiceKeysAndLimits) {
  HostFixture f({});
  Host& h = *f.host;
  const Json keys = {{"p256dh", "BAAA"}, {"auth", "AAAA"}};
  auto endpoint = [](int i) {
    return fmt::format("https://fcm.googleapis.com/fcm/send/device-{}", i);
  };
  EXPECT_EQ(add(h, Json{{"endpoint", "https://push.example/x"}, {"keys", keys}}),
            "this browser's push service is not one VOK sends to");
  EXPECT_EQ(add(h, Json::object()), "this browser's push service is not one VOK sends to");
  EXPECT_EQ(add(h, Json{{"endpoint", endpoint(0)}, {"keys", {{"p256dh", "BAAA"}}}}),
            "the subscription has no keys");
  EXPECT_EQ(add(h, Json{{"endpoint", endpoint(0)}, {"keys", keys}}, "   " + std::string(70, 'n')),
            R"({"ok":true,"removed":false})");
  const Json listed = *call_host(h, "push_devices");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], std::string(60, 'n'));
  EXPECT_EQ(listed[0]["id"], push::device_id(endpoint(0)));
  const auto added = listed[0]["added_ms"];
  auto added_of = [&](const std::string& id) {
    const Json devices = *call_host(h, "push_devices");
    for (const auto& d : devices)
      if (d["id"] == id) return d["added_ms"];
    return Json();
  };
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(add(h, Json{{"endpoint", endpoint(i)}, {"keys", keys}}),
              R"({"ok":true,"removed":false})");
  EXPECT_EQ(add(h, Json{{"endpoint", endpoint(10)}, {"keys", keys}}),
            "10 devices get notifications already; turn one off first");
  // The same endpoint again replaces its record and keeps when it was first added.
  EXPECT_EQ(add(h, Json{{"endpoint", endpoint(0)}, {"keys", keys}}, "Renamed"),
            R"({"ok":true,"removed":false})");
  EXPECT_EQ(added_of(push::device_id(endpoint(0))), added);

  // Turned off: a renewal within 90 days is refused and stores nothing; a new subscription
  // (no renewal, or "renew" not the value true) is taken again.
  EXPECT_EQ(*call_host(h, "push_remove",
                       Json{{"id", push::device_id(endpoint(0))}, {"endpoint", endpoint(1)}}),
            true);
  EXPECT_EQ(*call_host(h, "push_remove", Json{{"id", push::device_id(endpoint(0))}}), false);
  EXPECT_EQ(add(h, Json{{"endpoint", endpoint(0)}, {"keys", keys}}, "Phone", true),
            R"({"ok":true,"removed":true})");
  EXPECT_EQ((*call_host(h, "push_devices")).size(), 9u);
  EXPECT_EQ(*call_host(h, "push_add",
                       Json{{"subscription", {{"endpoint", endpoint(0)}, {"keys", keys}}},
                            {"renew", "true"}}),
            Json::parse(R"({"ok":true,"removed":false})"));
  EXPECT_EQ((*call_host(h, "push_devices")).size(), 10u);
  // By endpoint when "id" is no text.
  EXPECT_EQ(*call_host(h, "push_remove", Json{{"id", 3}, {"endpoint", endpoint(3)}}), true);
  EXPECT_EQ(*call_host(h, "push_here", Json{{"endpoint", endpoint(99)}, {"visible", true}}),
            Json::parse(R"({"ok":true})"));
}

// One credential holds at most two subscriptions, its new one replacing its oldest, so one
// device cannot take the places every other device needs.
TEST(HostPush, OneDeviceHoldsTwoSubscriptionsAndCannotFillThemAll) {
  HostFixture f({});
  const Json keys = {{"p256dh", "BAAA"}, {"auth", "AAAA"}};
  const auto as_device = [](std::string name) {
    return vok_server::HostCaller{.via = vok_server::HostCaller::Via::server,
                                  .scope = vok_server::CallerScope::device,
                                  .owner = "web:x",
                                  .device = std::move(name),
                                  .origin = "https://phone.example"};
  };
  const auto add_as = [&](const std::string& who, int i) {
    return call_host(*f.host, "push_add",
                     Json{{"subscription",
                           {{"endpoint", fmt::format("https://fcm.googleapis.com/fcm/send/{}", i)},
                            {"keys", keys}}},
                          {"name", who}},
                     as_device(who));
  };
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(add_as("Desk \u203a Phone", i)) << i;
  Json devices = *call_host(*f.host, "push_devices");
  ASSERT_EQ(devices.size(), 2u) << devices.dump();
  EXPECT_TRUE(std::ranges::any_of(devices, [](const Json& d) {
    return d["id"] == push::device_id("https://fcm.googleapis.com/fcm/send/11");
  })) << devices.dump();
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(add_as("Desk \u203a Tablet " + std::to_string(i / 2), 100 + i)) << i;
  EXPECT_EQ((*call_host(*f.host, "push_devices")).size(), 10u);
}

TEST(HostPush, EachAnswerOfTheServiceDoesWhatItMeans) {
  PushService service;
  if (!service.ready()) GTEST_SKIP() << "tests/peers is not installed (npm ci)";
  HostFixture f({}, push_setup(service));
  for (const char* name : {"ok", "gone", "busy", "bad"})
    ASSERT_EQ(add(*f.host, service.subscription(name), name), R"({"ok":true,"removed":false})");
  auto& notifier = f.notices().notifier();

  // A question goes to every device, one request each, as an urgent message.
  EXPECT_TRUE(notifier.look({due("chat:s1:1000")}));  // the busy service is tried again
  std::map<std::string, Json> seen;
  for (int i = 0; i < 4; ++i) {
    const Json r = service.next();
    seen[r["path"].get<std::string>()] = r;
  }
  for (const auto& [path, r] : seen) {
    EXPECT_EQ(r["problems"], Json::array()) << path << " " << r.dump();
    EXPECT_EQ(r["message"], Json::parse(R"({"id":"chat:s1:1000","title":"VOK",)"
                                        R"("body":"Allow writing notes.md?","tag":"chat:s1"})"))
        << path;
    EXPECT_EQ(r["urgency"], "high");
    EXPECT_EQ(r["topic"], push::topic("chat:s1:1000"));
    EXPECT_EQ(r["subject"], "mailto:tests@reduzuv.example");
  }
  // 410 forgot its device; 400 is marked and not tried again; 503 is tried on the next pass.
  const Json devices = *call_host(*f.host, "push_devices");
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"ok", "busy", "bad"}));
  EXPECT_FALSE(notifier.look({due("chat:s1:1000")}));
  const Json retried = service.next();
  EXPECT_EQ(retried["path"], "busy");
  EXPECT_EQ(retried["status"], 201);
  // Everything was delivered or given up: a third pass sends nothing (the next request the
  // service sees is the one made after it, for a new notice, not urgent).
  EXPECT_FALSE(notifier.look({due("chat:s1:1000")}));
  EXPECT_FALSE(notifier.look({due("work/1", false)}));
  const Json after = service.next();
  EXPECT_EQ(after["message"]["id"], "work/1");
  EXPECT_EQ(after["urgency"], "normal");
}

TEST(HostPush, DueNoticesOnlyToDevicesThatShouldHaveThem) {
  PushService service;
  if (!service.ready()) GTEST_SKIP() << "tests/peers is not installed (npm ci)";
  HostFixture f({}, push_setup(service));
  ASSERT_EQ(add(*f.host, service.subscription("ok"), "ok"), R"({"ok":true,"removed":false})");
  auto& notifier = f.notices().notifier();
  const std::uint64_t now = vok_interact::attention::now_ms();
  // A notice raised before the device was added is never sent; one raised after it waits only
  // for the wait (0 here), so it goes at once.
  Notice before = due("old");
  before.at_ms = now - 60'000;
  Notice fresh = due("fresh");
  // The device reports that its page is in view: it gets nothing until it leaves.
  ASSERT_TRUE(
      call_host(*f.host, "push_here",
                Json{{"endpoint", service.subscription("ok")["endpoint"]}, {"visible", true}}));
  EXPECT_TRUE(notifier.look({before, fresh}));  // waits for the page to leave
  ASSERT_TRUE(
      call_host(*f.host, "push_here",
                Json{{"endpoint", service.subscription("ok")["endpoint"]}, {"visible", false}}));
  EXPECT_FALSE(notifier.look({before, fresh}));
  const Json sent = service.next();
  EXPECT_EQ(sent["message"]["id"], "fresh");
  EXPECT_EQ(sent["problems"], Json::array());
}

TEST(HostPush, AQuestionOfAChatReachesASubscribedDeviceByItself) {
  PushService service;
  if (!service.ready()) GTEST_SKIP() << "tests/peers is not installed (npm ci)";
  HostFixture f(
      {
          step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "use metres"}})),
          step("Noted."),
      },
      push_setup(service));
  ASSERT_EQ(add(*f.host, service.subscription("ok"), "Phone"), R"({"ok":true,"removed":false})");
  Subscriber s(*f.host);
  ASSERT_TRUE(f.conv().turns().start("Remember that I use metres", true));
  const Json approval = last_of(s.wait_for_kind("approval"), "approval");
  const Json got = service.next();
  EXPECT_EQ(got["problems"], Json::array()) << got.dump();
  EXPECT_EQ(got["message"]["tag"], "chat:" + f.conv().session_id());
  EXPECT_TRUE(got["message"]["body"].get<std::string>().find(
                  approval["title"].get<std::string>()) != std::string::npos)
      << got.dump() << approval.dump();
  EXPECT_EQ(got["urgency"], "high");
  ASSERT_TRUE(call_host(*f.host, "approve", Json{{"id", approval["id"]}, {"decision", "deny"}}));
  s.wait_for_kind("turn_finished");
}

// The push a chat's question sends, decrypted by the service, holds no part of a key the
// model's call carries, while the card the person's own window shows keeps the call as asked.
TEST(HostPush, AQuestionsPushHoldsNoPartOfAKeyItsCardShows) {
  PushService service;
  if (!service.ready()) GTEST_SKIP() << "tests/peers is not installed (npm ci)";
  constexpr std::string_view kToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string correction = "push with the token " + std::string(kToken);
  HostFixture f(
      {
          step("", call("memory.suggest", Json{{"topic", "pushes"}, {"correction", correction}})),
          step("Noted."),
      },
      push_setup(service));
  ASSERT_EQ(add(*f.host, service.subscription("ok"), "Phone"), R"({"ok":true,"removed":false})");
  Subscriber s(*f.host);
  ASSERT_TRUE(f.conv().turns().start("Remember how I push", true));
  const Json approval = last_of(s.wait_for_kind("approval"), "approval");
  EXPECT_EQ(approval["request"]["input"]["correction"], correction);
  const Json got = service.next();
  EXPECT_EQ(got["problems"], Json::array()) << got.dump();
  const std::string sent = got["message"].dump();
  EXPECT_EQ(sent.find("ghp_"), std::string::npos) << sent;
  for (std::size_t i = 4; i + 8 <= kToken.size(); ++i)
    EXPECT_EQ(sent.find(kToken.substr(i, 8)), std::string::npos) << sent;
  EXPECT_NE(sent.find("[redacted]"), std::string::npos) << sent;
  ASSERT_TRUE(call_host(*f.host, "approve", Json{{"id", approval["id"]}, {"decision", "deny"}}));
  s.wait_for_kind("turn_finished");
}

TEST(HostPush, DevicesGoWithTheirAccessTokens) {
  vok_test::TempDir tokens_dir;
  const auto file = tokens_dir.path() / "access.json";
  const vok_server::access::Tokens tokens(file);
  ASSERT_TRUE(tokens.create("Owner \u203a Phone"));
  ASSERT_TRUE(tokens.create("Owner \u203a Tablet"));
  ASSERT_TRUE(tokens.create("Owner"));
  HostSetup setup;
  setup.token_file = file;
  HostFixture f({}, std::move(setup));
  const Json keys = {{"p256dh", "BAAA"}, {"auth", "AAAA"}};
  auto as_device = [](std::string name) {
    return vok_server::HostCaller{.via = vok_server::HostCaller::Via::server,
                                  .scope = vok_server::CallerScope::device,
                                  .owner = "web:x",
                                  .device = std::move(name),
                                  .origin = "https://phone.example"};
  };
  for (const char* name : {"Phone", "Tablet"}) {
    const std::string who = std::string("Owner \u203a ") + name;
    ASSERT_TRUE(call_host(
        *f.host, "push_add",
        Json{{"subscription",
              {{"endpoint", std::string("https://fcm.googleapis.com/") + name}, {"keys", keys}}},
             {"name", name},
             {"_by", "someone else"}},
        as_device(who)));
  }
  Json signed_in = *call_host(*f.host, "devices_signed_in");
  ASSERT_EQ(signed_in.size(), 2u) << signed_in.dump();
  EXPECT_EQ(signed_in[0]["device"], "Phone");
  EXPECT_EQ(signed_in[0]["notified"], true);
  EXPECT_TRUE(signed_in[0]["expires_ms"].is_null());

  EXPECT_EQ(answer_of(*f.host, "device_sign_out", Json{{"name", "Owner"}}),
            "only a device signed in with a code is signed out here");
  EXPECT_EQ(answer_of(*f.host, "device_sign_out", Json{{"name", "Owner \u203a Phone"}}), "true");
  Json devices = *call_host(*f.host, "push_devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Tablet");
  // A token revoked elsewhere takes its devices with it at the next pass.
  ASSERT_TRUE(tokens.revoke("Owner \u203a Tablet"));
  EXPECT_FALSE(f.notices().notifier().look({}));
  EXPECT_EQ(*call_host(*f.host, "push_devices"), Json::array());
  // Without a token file no device signs in here.
  HostFixture plain({});
  EXPECT_EQ(*call_host(*plain.host, "devices_signed_in"), Json::array());
  EXPECT_EQ(answer_of(*plain.host, "device_sign_out", Json{{"name", "Owner \u203a Phone"}}),
            "devices sign in only where the runtime keeps tokens");
}

}  // namespace
}  // namespace vok_host::testing
