// The client API of the host: a device's numbered changes taken once in order with their
// stored receipts, its chats made once per request, a send that runs the chat's turn, and the
// views it reads afterwards; then the same through the client server, as a paired phone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../../src/roles.hpp"
#include "client.hpp"
#include "host_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/route_helpers.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_store/store.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"

namespace vok_host::testing {
namespace {

using vok_protocol::MutationReceipt;
using vok_protocol::MutationRequest;
using vok_server::MutationFailure;
namespace json = vok_core::json;

const std::string kPhoneDevice(64, 'd');
const std::string kPhoneEpoch(64, 'e');

MutationRequest change(std::string counter, std::string operation, std::string target, Json input,
                       std::string digest = "digest-1") {
  return MutationRequest{kPhoneEpoch,       std::move(counter), std::move(operation),
                         std::move(target), std::move(digest),  std::move(input)};
}

vok_core::Expected<MutationReceipt, MutationFailure> apply(
    vok_server::ClientApiPort& host, const MutationRequest& r,
    const std::string& device = kPhoneDevice) {
  return host.apply_client_mutation(device, r, vok_os::sync::CancelToken::never());
}

MutationFailure::Kind refusal(vok_server::ClientApiPort& host, const MutationRequest& r) {
  auto answer = apply(host, r);
  EXPECT_FALSE(answer) << (answer ? answer->status : "");
  return answer ? MutationFailure::Kind::internal : answer.error().kind;
}

TEST(HostClient, ADevicesChangesAreTakenOnceInOrder) {
  HostFixture f({});
  vok_server::ClientApiPort& host = *f.served.client;
  using Kind = MutationFailure::Kind;
  // An answer to a question nobody asks any more: it settles as no longer applicable.
  const Json answer{{"choiceId", "allow"}};
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 0u);
  EXPECT_EQ(refusal(host, change("2", "attention.answer", "77", answer)), Kind::counter_gap);
  EXPECT_EQ(refusal(host, change("0", "attention.answer", "77", answer)), Kind::already_applied);
  EXPECT_EQ(refusal(host, change("18446744073709551616", "attention.answer", "77", answer)),
            Kind::invalid_counter);
  EXPECT_EQ(refusal(host, change("1", "attention.answer", "77", Json{{"choice", "allow"}})),
            Kind::unsupported_operation);
  EXPECT_EQ(refusal(host, change("1", "chat.teleport", "77", answer)), Kind::unsupported_operation);
  // None of these left a trace.
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 0u);

  const auto first = apply(host, change("1", "attention.answer", "77", answer));
  ASSERT_TRUE(first) << first.error().error.chain();
  EXPECT_EQ(first->status, "no_longer_applicable");
  EXPECT_EQ(first->display, "Nothing changed");
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 1u);
  // The same change again is answered by its receipt as first given.
  const auto again = apply(host, change("1", "attention.answer", "77", answer));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(refusal(host, change("1", "attention.answer", "77", answer, "digest-2")),
            Kind::counter_conflict);
  EXPECT_EQ(refusal(host, change("1", "attention.answer", "78", answer)), Kind::counter_conflict);
  EXPECT_EQ(refusal(host, change("3", "attention.answer", "77", answer)), Kind::counter_gap);
  ASSERT_TRUE(apply(host, change("2", "attention.answer", "77", answer)));
  // Another device counts on its own.
  const std::string other(64, 'o');
  ASSERT_TRUE(apply(host, change("1", "attention.answer", "77", answer), other));
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 2u);
  EXPECT_EQ(*host.client_mutation_counter(other, kPhoneEpoch), 1u);

  // A change left accepted by an earlier run blocks the next counter until it is replayed.
  auto records = f.x().engine->store()->records();
  const std::string id = kPhoneDevice + ":" + kPhoneEpoch + ":2";
  auto stored = records.get("client_mutation", id);
  ASSERT_TRUE(stored && *stored);
  Json left = **stored;
  left["receipt"]["status"] = "accepted";
  left["receipt"]["display"] = "Accepted";
  ASSERT_TRUE(records.put("client_mutation", id, kPhoneDevice, left));
  EXPECT_EQ(refusal(host, change("3", "attention.answer", "77", answer)), Kind::counter_gap);
  ASSERT_TRUE(host.resume_client_mutations(vok_os::sync::CancelToken::never()));
  auto settled = records.get("client_mutation", id);
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ((**settled)["receipt"]["status"], "no_longer_applicable");
  EXPECT_EQ((**settled)["receipt"]["id"], left["receipt"]["id"]);
  EXPECT_TRUE(apply(host, change("3", "attention.answer", "77", answer)));
}

TEST(HostClient, APhonesChatIsMadeOnceAndItsSendRunsTheTurn) {
  HostFixture f({step("The hall is 12.5 m long.")});
  vok_server::ClientApiPort& host = *f.served.client;
  Subscriber feed(*f.host);
  const std::string project = f.x().picture().project()->id.str();
  const auto never = vok_os::sync::CancelToken::never();

  auto made = host.create_client_chat(kPhoneDevice, project, "req-1", std::nullopt, never);
  ASSERT_TRUE(made) << made.error().error.chain();
  const std::string chat = (*made)["id"];
  EXPECT_TRUE(chat.starts_with("client-"));
  auto same = host.create_client_chat(kPhoneDevice, project, "req-1", std::nullopt, never);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["id"], chat);
  auto other = host.create_client_chat(kPhoneDevice, project, "req-2", std::nullopt, never);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)["id"], chat);
  // The same request id in another project is a conflict, never a second chat.
  auto conflict = host.create_client_chat(kPhoneDevice, "elsewhere", "req-1", std::nullopt, never);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, vok_server::ChatCreateFailure::Kind::request_conflict);

  EXPECT_EQ(refusal(host, change("1", "chat.send", chat, Json{{"body", "  "}})),
            MutationFailure::Kind::unsupported_operation);
  const auto sent = apply(host, change("1", "chat.send", chat, Json{{"body", "How long?"}}));
  ASSERT_TRUE(sent) << sent.error().error.chain();
  EXPECT_EQ(sent->status, "completed");
  EXPECT_EQ(sent->display, "Sent");
  const auto seen = feed.wait([&](const std::vector<Json>& events) {
    return std::ranges::any_of(events, [&](const Json& e) {
      return e.value("kind", "") == "turn_finished" && e.value("session", "") == chat;
    });
  });
  const auto finished = std::ranges::find_if(seen, [&](const Json& e) {
    return e.value("kind", "") == "turn_finished" && e.value("session", "") == chat;
  });
  ASSERT_NE(finished, seen.end());
  EXPECT_EQ((*finished)["answer"], "The hall is 12.5 m long.");
  // The same send again runs nothing.
  const auto resent = apply(host, change("1", "chat.send", chat, Json{{"body", "How long?"}}));
  ASSERT_TRUE(resent);
  EXPECT_EQ(*resent, *sent);

  const auto view = host.client_view(vok_server::ClientView::conversation, chat, never);
  ASSERT_TRUE(view) << view.error().chain();
  const Json& messages = (*view)["messages"];
  ASSERT_EQ(messages.size(), 2u) << view->dump();
  EXPECT_EQ(messages[0]["role"], "person");
  EXPECT_EQ(messages[0]["body"], "How long?");
  EXPECT_EQ(messages[1]["role"], "teammate");
  EXPECT_EQ(messages[1]["body"], "The hall is 12.5 m long.");
  EXPECT_EQ((*view)["activeTurnId"], nullptr);

  const auto home = host.client_view(vok_server::ClientView::home, "", never);
  ASSERT_TRUE(home) << home.error().chain();
  EXPECT_EQ((*home)["attention"], Json::array());
  EXPECT_EQ((*home)["working"], Json::array());
  EXPECT_EQ((*home)["mostRecentChat"]["id"], chat) << home->dump();
  EXPECT_EQ((*home)["mostRecentChat"]["title"], "How long?");
  EXPECT_EQ(
      host.client_view(vok_server::ClientView::conversation, "no-such-chat", never).has_value(),
      false);
}

// A turn of the window's chat that asks the person before it goes on.
std::string client_asking_step() {
  return step("", vok_sdk::testing::call("memory.suggest",
                                         Json{{"topic", "units"}, {"correction", "metres"}}));
}

TEST(HostClient, AQuestionWaitsOnTheHomeViewAndAPhoneAnswersIt) {
  HostFixture f({client_asking_step(), step("I will use metres.")});
  vok_server::ClientApiPort& host = *f.served.client;
  Subscriber feed(*f.host);
  const auto never = vok_os::sync::CancelToken::never();
  ASSERT_EQ(answer_of(*f.host, "send", Json{{"text", "Remember that I use metres"}}),
            R"({"started":true})");
  (void)feed.wait_for_kind("approval");

  const auto home = host.client_view(vok_server::ClientView::home, "", never);
  ASSERT_TRUE(home) << home.error().chain();
  ASSERT_EQ((*home)["attention"].size(), 1u) << home->dump();
  const Json question = (*home)["attention"][0];
  EXPECT_EQ(question["kind"], "approval");
  EXPECT_EQ(question["detail"].get<std::string>().empty(), false);
  ASSERT_FALSE(question["choices"].empty());
  ASSERT_EQ((*home)["working"].size(), 1u);
  EXPECT_EQ((*home)["working"][0]["step"], "Remember that I use metres");

  const auto answered =
      apply(host, change("1", "attention.answer", question["id"].get<std::string>(),
                         Json{{"choiceId", "allow_once"}}));
  ASSERT_TRUE(answered) << answered.error().error.chain();
  EXPECT_EQ(answered->status, "completed");
  EXPECT_EQ(answered->display, "Recorded");
  const auto done = feed.wait_for_kind("turn_finished");
  EXPECT_EQ(last_of(done, "turn_finished")["answer"], "I will use metres.");
  // Answered once: the same question again is no longer waiting.
  const auto late = apply(host, change("2", "attention.answer", question["id"].get<std::string>(),
                                       Json{{"choiceId", "allow_once"}}));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, "no_longer_applicable");
  const auto after = host.client_view(vok_server::ClientView::home, "", never);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["attention"], Json::array());
}

// The window's project gets the real orchestrator.
void client_team(vok_interact::interaction::App& app) {
  app = std::move(app).with_orchestrate(
      std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
}

// Puts the process's key source back as it was; the test runs with none (the environment's).
struct ClientKeySource {
  ClientKeySource() { vok_model::keys::set_source(nullptr); }
  ~ClientKeySource() { vok_model::keys::set_source(before); }
  vok_model::keys::SharedKeySource before = vok_model::keys::source();
};

// A device switches an idle agent's model: once per change, "Model changed", the agent's
// record carrying the model; the same change again answers the same. The one model offered
// is a key vendor's, a stand-in on loopback that lists "gpt-5".
TEST(HostClient, APhoneSwitchesAnIdleAgentsModelOnce) {
  ClientKeySource source;
  vok_test::fake::Server vendor;
  for (int i = 0; i < 32; ++i)
    vendor.reply(vok_test::fake::whole(200, "application/json", R"({"data":[{"id":"gpt-5"}]})"));
  vok_test::EnvGuard env;
  env.set("VOK_CLAUDE_BIN", "/nonexistent/claude")
      .set("VOK_CODEX_BIN", "/nonexistent/codex")
      .set("OLLAMA_HOST", fmt::format("http://127.0.0.1:{}", vok_test::fake::refused_port()))
      .set("VOK_OPENCODE_GO_ORIGIN", vendor.base())
      .set("OPENAI_BASE_URL", vendor.base("/v1"))
      .set("ANTHROPIC_BASE_URL", vendor.base("/v1"))
      .set("OPENAI_API_KEY", "sk-client-e2e-0123456789abcdef")
      .unset("VOK_ENDPOINTS")
      .unset("ANTHROPIC_API_KEY")
      .unset("OPENCODE_GO_API_KEY");
  HostFixture f({}, {}, [](vok_interact::interaction::App& app, const std::filesystem::path&) {
    client_team(app);
  });
  vok_server::ClientApiPort& host = *f.served.client;
  const std::string project = f.x().picture().project()->id.str();
  auto team = [&]() -> vok_orchestrate::TeamRole& {
    return context(*f.host).agents().roles(project).value().team();
  };
  ASSERT_TRUE(team().spawn(vok_orchestrate::spec::AgentSpec("ann")));
  const auto never = vok_os::sync::CancelToken::never();
  const auto models = host.client_models("", never);
  ASSERT_TRUE(models) << models.error().chain();
  const Json& providers = (*models)["providers"];
  ASSERT_EQ(providers.size(), 1u) << models->dump();
  EXPECT_EQ(providers[0]["id"], "openai") << models->dump();
  const Json model = providers.back()["models"].back();
  const Json input{{"model", Json{{"spec", model["spec"]}}}};
  const std::string target = "agent:" + project + ":ann";
  const auto changed = apply(host, change("1", "chat.model", target, input));
  ASSERT_TRUE(changed) << changed.error().error.chain();
  EXPECT_EQ(changed->status, "completed");
  EXPECT_EQ(changed->display, "Model changed");
  EXPECT_EQ(team().agent("ann")->spec.model, model["spec"].get<std::string>());
  const auto again = apply(host, change("1", "chat.model", target, input));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->display, "Model changed");
}

TEST(HostClient, APairedPhoneSendsThroughTheClientServer) {
  HostFixture f({step("Four doors.")});
  vok_test::TempDir dir;
  const auto tokens = vok_server::access::Tokens::in_store(dir.path());
  ASSERT_TRUE(tokens.create("Desk"));
  const auto code =
      tokens.pair_code("Desk", std::chrono::minutes(10), std::chrono::hours(1), std::nullopt);
  ASSERT_TRUE(code);
  const auto phone = tokens.redeem_as(*code, "Phone");
  ASSERT_TRUE(phone && *phone);
  const std::string token = (*phone)->token;
  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", true, true);
  ASSERT_TRUE(listener);
  vok_server::serve::ServeOptions options;
  options.host = f.served;
  options.check = tokens;
  auto server = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
  ASSERT_TRUE(server) << server.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  const std::vector<std::string> headers = {"Authorization: Bearer " + token,
                                            "Content-Type: application/json"};
  auto post = [&](const std::string& path, const std::string& body) {
    return vok_server::testing::curl_request({"POST", base + path, headers, body, {}});
  };
  auto get = [&](const std::string& path) {
    return vok_server::testing::curl_request({"GET", base + path, headers, std::nullopt, {}});
  };

  const std::string project = f.x().picture().project()->id.str();
  const auto made =
      post("/client/v1/chats", R"({"project":")" + project + R"(","requestId":"r1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string chat = Json::parse(made.body)["id"];

  const Json hello = Json::parse(get("/client/v1/hello").body);
  EXPECT_EQ(hello["nextMutationCounter"], "1");
  const std::string input = R"({"body":"How many doors?"})";
  const std::string body = json::dump(Json{{"epoch", hello["mutationEpoch"]},
                                           {"counter", "1"},
                                           {"operation", "chat.send"},
                                           {"target", chat},
                                           {"inputDigest", vok_server::access::hash(input)},
                                           {"input", Json::parse(input)}});
  Subscriber feed(*f.host);
  const auto sent = post("/client/v1/mutations", body);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Json::parse(sent.body)["status"], "completed");
  (void)feed.wait([&](const std::vector<Json>& events) {
    return std::ranges::any_of(events, [&](const Json& e) {
      return e.value("kind", "") == "turn_finished" && e.value("session", "") == chat;
    });
  });
  const Json view = Json::parse(get("/client/v1/chats/" + chat).body);
  ASSERT_EQ(view["messages"].size(), 2u) << view.dump();
  EXPECT_EQ(view["messages"][1]["body"], "Four doors.");
  EXPECT_EQ(Json::parse(get("/client/v1/hello").body)["nextMutationCounter"], "2");
  // A result that was never made is not there to download.
  EXPECT_EQ(get("/client/v1/chats/" + chat + "/results/" + std::string(64, 'a')).status, 404);
}

}  // namespace
}  // namespace vok_host::testing
