// The model methods through Host::call: the catalog, the saved keys and the model accounts,
// on a host with the store's key store (the program's own set-up) and on one without,
// against a fake vendor on loopback.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_model/catalog/catalog.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_os/log.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing {
namespace {

namespace fake = vok_test::fake;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "sk-models-e2e-0123456789abcdef";

// Puts the process's key source back as it was when the test ends; a test starts without one.
struct KeySourceGuard {
  KeySourceGuard() { vok_model::keys::set_source(nullptr); }
  ~KeySourceGuard() { vok_model::keys::set_source(before); }
  vok_model::keys::SharedKeySource before = vok_model::keys::source();
};

std::string models_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file under `dir` that holds `needle`.
std::vector<std::string> models_files_holding(const fs::path& dir, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && models_read(e.path()).find(needle) != std::string::npos)
      out.push_back(e.path().string());
  return out;
}

std::string models_list_reply(int status) {
  return fake::whole(status, "application/json", R"({"data":[{"id":"gpt-5"}]})");
}

// Nothing reachable but the fake vendor: no subscription program, no Ollama, no key in the
// environment.
class ModelMethods : public ::testing::Test {
 protected:
  ModelMethods() {
    env.set("VOK_CLAUDE_BIN", "/nonexistent/claude")
        .set("VOK_CODEX_BIN", "/nonexistent/codex")
        .set("OLLAMA_HOST", fmt::format("http://127.0.0.1:{}", fake::refused_port()))
        .set("VOK_OPENCODE_GO_ORIGIN", vendor.base())
        .set("OPENAI_BASE_URL", vendor.base("/v1"))
        .set("ANTHROPIC_BASE_URL", vendor.base("/v1"))
        .unset("VOK_ENDPOINTS")
        .unset("ANTHROPIC_API_KEY")
        .unset("OPENAI_API_KEY")
        .unset("OPENCODE_GO_API_KEY");
  }

  // A host whose facade keeps the store's saved keys, as the program's is built.
  static std::unique_ptr<HostFixture> with_keys() {
    return std::make_unique<HostFixture>(
        std::initializer_list<std::string>{}, HostSetup{},
        [](vok_interact::interaction::App& app, const fs::path&) {
          app.builder = std::move(*app.builder).features({.saved_keys = true});
        });
  }
  static std::unique_ptr<HostFixture> without_keys() {
    return std::make_unique<HostFixture>(std::initializer_list<std::string>{});
  }

  KeySourceGuard source;
  vok_test::EnvGuard env;
  fake::Server vendor;
};

TEST_F(ModelMethods, AHostThatKeepsNoKeysRefusesEveryKeyAndAccountChangeButUsage) {
  auto f = without_keys();
  Host& host = *f->host;
  struct Case {
    std::string method;
    Json params;
    std::string answer;
  };
  const Case cases[] = {
      {"api_keys", Json::object(), R"({"can_save":false,"saved":[]})"},
      {"api_key_save",
       {{"provider", "openai"}, {"key", kKey}},
       "this app keeps no keys; set the provider's environment variable"},
      {"api_key_forget", {{"provider", "openai"}}, "this app keeps no keys"},
      {"model_accounts", Json::object(), "This computer cannot save accounts."},
      {"model_account_add",
       {{"provider", "openai"}, {"request", "r1"}, {"name", "Work"}},
       "This computer cannot save accounts."},
      {"model_account_rename",
       {{"account", "openai~r1"}, {"name", "Home"}},
       "This computer cannot save accounts."},
      {"model_account_usage",
       {{"account", " claude "}},
       "This provider reports usage while it works."},
      {"subscription_usage", Json::object(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_of(host, c.method, c.params), c.answer) << c.method;
  EXPECT_TRUE(vendor.requests().empty());
}

// A text of the account family that names none of its seven actions, in the chat family's
// form too, is refused as the family's before the key store is read: this host keeps none, so
// an action it knows is refused for that instead. A paired device is refused every one of them,
// as it is the family's actions; a text outside the family is an unknown method.
TEST_F(ModelMethods, AnAccountTextThatNamesNoActionIsRefusedBeforeTheKeyStore) {
  auto f = without_keys();
  Host& host = *f->host;
  const vok_server::HostCaller device{.via = vok_server::HostCaller::Via::server,
                                      .scope = vok_server::CallerScope::device,
                                      .owner = "web:phone",
                                      .device = "phone",
                                      .origin = {}};
  constexpr std::string_view kUnknown = "Unknown account action";
  constexpr std::string_view kNoKeys = "This computer cannot save accounts.";
  struct Case {
    std::string_view method;
    std::string_view answer;
  };
  const Case cases[] = {
      {"model_account_bogus", kUnknown},
      {"model_account", kUnknown},
      {"model_accountsx", kUnknown},
      {"model_account_add ", kUnknown},
      {"model_account_Key", kUnknown},
      {"chat_model_account_bogus", kUnknown},
      {"chat_model_account", kUnknown},
      {"chat_model_accounts_all", kUnknown},
      {"model_account_rename", kNoKeys},
      {"chat_model_account_rename", kNoKeys},
      {"Model_account_add", "unknown method `Model_account_add`"},
      {"model_acc", "unknown method `model_acc`"},
      {"chat_model_acc", "unknown method `chat_model_acc`"},
  };
  const Json params{{"account", "openai~r1"}, {"name", "Home"}};
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(host, c.method, params), c.answer) << c.method;
    EXPECT_EQ(answer_of(host, c.method, params, device), "a paired device may not call this method")
        << c.method;
  }
  EXPECT_TRUE(vendor.requests().empty());
}

TEST_F(ModelMethods, AKeyIsKeptOnlyWhenTheVendorAcceptsItAndIsNeverShown) {
  vok_os::log::Capture capture;
  auto f = with_keys();
  Host& host = *f->host;
  EXPECT_EQ(answer_of(host, "api_keys"), R"({"can_save":true,"saved":[]})");

  vendor.reply(models_list_reply(401));
  const std::string refused =
      answer_of(host, "api_key_save", {{"provider", "openai"}, {"key", kKey}});
  EXPECT_EQ(refused, "That key was not accepted.");
  EXPECT_EQ(answer_of(host, "api_keys"), R"({"can_save":true,"saved":[]})");

  vendor.reply(models_list_reply(200));
  EXPECT_EQ(answer_of(host, "api_key_save",
                      {{"provider", "openai"}, {"key", fmt::format(" {}\n", kKey)}}),
            R"({"saved":["openai"]})");
  EXPECT_EQ(vendor.requests().back().headers.at("authorization"), fmt::format("Bearer {}", kKey));
  // The saved key is the model layer's key from now on.
  EXPECT_EQ(vok_model::keys::api_key("OPENAI_API_KEY"), std::string(kKey));
  // A key of this provider is not checked when it is saved.
  EXPECT_EQ(answer_of(host, "api_key_save", {{"provider", "opencode-go"}, {"key", "sk-go-1"}}),
            R"({"saved":["openai","opencode-go"],"verified":false})");
  // Params are taken as sent: a provider with a trailing blank is not a provider.
  const std::string unknown =
      answer_of(host, "api_key_save", {{"provider", "openai "}, {"key", kKey}});
  EXPECT_NE(unknown.find("openai "), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find(kKey), std::string::npos);

  // The catalog shows the key's row ready and holds no key (the OpenCode Go list and the
  // OpenAI list are asked because their keys are there).
  vendor.reply(fake::whole(200, "application/json", R"({"data":[]})"));
  vendor.reply(fake::whole(200, "application/json", R"({"data":[]})"));
  const std::string models = answer_of(host, "models");
  auto list = Json::parse(models);
  ASSERT_TRUE(list.is_array()) << models;
  std::vector<std::string> providers;
  for (const auto& b : list) providers.push_back(b.value("provider", ""));
  EXPECT_EQ(providers, (std::vector<std::string>{"claude", "codex", "ollama", "anthropic", "openai",
                                                 "opencode-go"}));
  EXPECT_EQ(list[2]["detail"], "not running");
  EXPECT_EQ(list[4]["ready"], true);
  EXPECT_EQ(models.find(kKey), std::string::npos);
  EXPECT_EQ(models.find("sk-go-1"), std::string::npos);

  EXPECT_EQ(answer_of(host, "api_key_forget", {{"provider", "openai"}}),
            R"({"saved":["opencode-go"]})");
  EXPECT_EQ(vok_model::keys::api_key("OPENAI_API_KEY"), std::nullopt);

  // Neither the store's files nor the log hold either key in clear.
  EXPECT_EQ(models_files_holding(f->root.path(), kKey), std::vector<std::string>{});
  EXPECT_EQ(models_files_holding(f->root.path(), "sk-go-1"), std::vector<std::string>{});
  EXPECT_EQ(models_read(f->root.path() / "api-keys.json"), R"(["opencode-go"])");
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find(kKey), std::string::npos) << e.message;
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find(kKey), std::string::npos);
  }
}

// Another computer's chats send their keys here through "chat_key" and forget them by their
// fingerprint (the SHA-256 of the trimmed key, lower-case hex): a key replaced here since, or
// a fingerprint that is not the saved key's, forgets nothing.
TEST_F(ModelMethods, AKeySentForAnotherComputersChatsIsForgottenOnlyByItsFingerprint) {
  auto f = with_keys();
  Host& host = *f->host;
  EXPECT_EQ(answer_of(host, "chat_key", {{"provider", "opencode-go"}, {"key", "sk-go-1"}}),
            R"({"saved":["opencode-go"],"verified":false})");
  vendor.reply(models_list_reply(200));
  EXPECT_EQ(
      answer_of(host, "chat_key", {{"provider", "openai"}, {"key", fmt::format(" {}\n", kKey)}}),
      R"({"saved":["opencode-go","openai"]})");
  vendor.reply(models_list_reply(401));
  EXPECT_EQ(answer_of(host, "chat_key", {{"provider", "openai"}, {"key", "sk-refused"}}),
            "That key was not accepted.");
  const std::string print = vok_core::hash::sha256_hex(kKey);
  std::string upper = print;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    Json forget;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {Json::object(), R"({"saved":["opencode-go","openai"]})"},
           // the untrimmed key's digest, another key's, the digest in capitals, not a text
           {{{"openai", vok_core::hash::sha256_hex(fmt::format(" {}\n", kKey))}},
            R"({"saved":["opencode-go","openai"]})"},
           {{{"openai", vok_core::hash::sha256_hex("sk-other")}},
            R"({"saved":["opencode-go","openai"]})"},
           {{{"openai", upper}}, R"({"saved":["opencode-go","openai"]})"},
           {{{"openai", nullptr}, {"opencode-go", 7}}, R"({"saved":["opencode-go","openai"]})"},
           // a provider without a key is skipped; the proven one goes
           {{{"anthropic", print}, {"openai", print}}, R"({"saved":["opencode-go"]})"},
       })
    EXPECT_EQ(answer_of(host, "chat_key", {{"forget", c.forget}}), c.answer) << c.forget.dump();
  EXPECT_EQ(vok_model::keys::api_key("OPENAI_API_KEY"), std::nullopt);
  // "forget" that is not an object saves instead, and reads "provider" and "key".
  const std::string saved =
      answer_of(host, "chat_key", {{"forget", Json::array()}, {"provider", "openai"}});
  EXPECT_NE(saved.find("Paste the key first"), std::string::npos) << saved;
  EXPECT_EQ(models_files_holding(f->root.path(), kKey), std::vector<std::string>{});
}

// A key check the vendor does not answer ends when its call is cancelled, and keeps nothing.
TEST_F(ModelMethods, ACancelledKeySaveStopsTheVendorCheckAndKeepsNothing) {
  auto f = with_keys();
  Host& host = *f->host;
  auto held = vendor.gate();
  vendor.reply(fake::Script{fake::Wait{held}, fake::Send{models_list_reply(200)}});
  vok_os::sync::CancelToken cancel;
  std::optional<Result<Value>> answered;
  std::thread call([&] {
    answered = host.call(kOwner, "api_key_save", {{"provider", "openai"}, {"key", kKey}}, cancel);
  });
  ASSERT_TRUE(vendor.wait_requests(1));
  cancel.cancel();
  call.join();
  held->open();
  ASSERT_TRUE(answered.has_value());
  ASSERT_FALSE(*answered) << (*answered)->dump();
  EXPECT_EQ(answered->error().chain(), "The key check was cancelled.");
  EXPECT_EQ(answer_of(host, "api_keys"), R"({"can_save":true,"saved":[]})");
  EXPECT_EQ(vok_model::keys::api_key("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(models_files_holding(f->root.path(), kKey), std::vector<std::string>{});
}

TEST_F(ModelMethods, AccountsAreAddedOnceRenamedAndListed) {
  const std::string request = "10000000-1d2c-4a5b-8c7d-0123456789ab";
  const std::string account = fmt::format("openai~{}", request);
  auto f = with_keys();
  Host& host = *f->host;
  EXPECT_EQ(answer_of(host, "model_accounts"), "[]");

  vendor.reply(models_list_reply(401));
  EXPECT_EQ(
      answer_of(host, "model_account_add",
                {{"provider", "openai"}, {"request", request}, {"name", "Work"}, {"key", "bad"}}),
      "That key was not accepted.");
  EXPECT_EQ(answer_of(host, "model_accounts"), "[]");

  vendor.reply(models_list_reply(200));
  const auto added = call_host(host, "model_account_add",
                               {{"provider", " openai "},
                                {"request", request},
                                {"name", "Work"},
                                {"key", fmt::format(" {} ", kKey)}});
  ASSERT_TRUE(added) << added.error().chain();
  EXPECT_EQ((*added)["id"], account);
  EXPECT_EQ(keys_of(*added), (std::vector<std::string>{"id", "provider", "name", "identity",
                                                       "revision", "state", "removed"}));
  EXPECT_EQ(added->dump().find(kKey), std::string::npos);
  const std::size_t asked = vendor.requests().size();
  // The same request again answers the account the first one made, without asking the vendor.
  const auto again = call_host(
      host, "model_account_add",
      {{"provider", "openai"}, {"request", request}, {"name", "Other"}, {"key", "wrong"}});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, *added);
  EXPECT_EQ(vendor.requests().size(), asked);

  const auto renamed =
      call_host(host, "model_account_rename", {{"account", account}, {"name", " Home "}});
  ASSERT_TRUE(renamed) << renamed.error().chain();
  EXPECT_EQ((*renamed)["name"], "Home");
  const auto listed = call_host(host, "model_accounts");
  ASSERT_TRUE(listed && listed->size() == 1u) << answer_of(host, "model_accounts");
  EXPECT_EQ((*listed)[0]["name"], "Home");
  EXPECT_EQ(answer_of(host, "model_account_usage", {{"account", account}}),
            "This provider reports usage while it works.");
  EXPECT_EQ(answer_of(host, "model_account_usage", {{"account", "codex~gone"}}),
            "This account was removed.");
  EXPECT_EQ(models_files_holding(f->root.path(), kKey), std::vector<std::string>{});
}

// An endpoint the person adds: refused in its own words when its name, address or key will not
// do (and then nothing is kept), else registered, its key kept as its account, and the endpoint
// (without its key) kept in the store folder for the next start.
TEST_F(ModelMethods, AnEndpointIsAddedWithItsKeyAndKeptWithoutIt) {
  env.set("VOK_ENDPOINTS", fmt::format("lab={}/v1", vendor.base()));
  auto f = with_keys();
  Host& host = *f->host;
  const fs::path kept = f->root.path() / "endpoints.json";
  struct Case {
    Json params;
    std::string answer;
  };
  const Case refused[] = {
      {{{"name", "Studio"}, {"base_url", vendor.base("/v1")}, {"key", kKey}},
       "Studio error: an endpoint name is lowercase letters, digits, - and _"},
      {{{"name", "openai"}, {"base_url", vendor.base("/v1")}, {"key", kKey}},
       "openai error: `openai` is a built-in provider; give the endpoint another name"},
      {{{"name", "studio"}, {"base_url", "http://models.example/v1"}, {"key", kKey}},
       "studio error: plain http:// is only for this computer; use https://: "
       "http://models.example/v1"},
      {{{"name", "lab"}, {"base_url", vendor.base("/v1")}, {"key", kKey}},
       "There is already an endpoint named lab."},
      {{{"name", "studio"}, {"base_url", vendor.base("/v1")}, {"key", " "}},
       "Paste the endpoint's key first."},
  };
  for (const auto& c : refused) EXPECT_EQ(answer_of(host, "endpoint_add", c.params), c.answer);
  EXPECT_TRUE(vendor.requests().empty());
  vendor.reply(models_list_reply(401));
  EXPECT_EQ(answer_of(host, "endpoint_add",
                      {{"name", "studio"}, {"base_url", vendor.base("/v1/")}, {"key", "sk-bad"}}),
            "That key was not accepted.");
  EXPECT_FALSE(vok_model::endpoints::endpoint("studio"));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(answer_of(host, "model_accounts"), "[]");

  vendor.reply(models_list_reply(200));
  const auto added =
      call_host(host, "endpoint_add",
                {{"name", " studio "}, {"base_url", vendor.base("/v1/")}, {"key", kKey}});
  ASSERT_TRUE(added) << added.error().chain();
  EXPECT_EQ((*added)["name"], "studio");
  EXPECT_EQ((*added)["account"]["provider"], "studio");
  EXPECT_EQ(vendor.requests().back().headers.at("authorization"), fmt::format("Bearer {}", kKey));
  EXPECT_EQ(vok_model::endpoints::base_of("studio"), vendor.base("/v1"));
  EXPECT_EQ(models_read(kept),
            fmt::format(R"([{{"name":"studio","base_url":"{}"}}])", vendor.base("/v1")));
  EXPECT_EQ(models_files_holding(f->root.path(), kKey), std::vector<std::string>{});
  // A new start reads it back.
  vok_model::endpoints::unregister_endpoint("studio");
  ASSERT_TRUE(vok_model::endpoints::keep_in(kept));
  EXPECT_EQ(vok_model::endpoints::base_of("studio"), vendor.base("/v1"));
  ASSERT_TRUE(vok_model::endpoints::forget("studio").value());
  EXPECT_EQ(models_read(kept), "[]");
}

// A model of the catalog chosen for the chat: a saved key's vendor is reachable at once and the
// change announces the chat's new summary; a model that cannot be made changes nothing.
TEST_F(ModelMethods, ChoosingAModelSwitchesTheChatAndAnnouncesItsSummary) {
  auto f = with_keys();
  Host& host = *f->host;
  Subscriber feed(host);
  const std::string before = call_host(host, "summary").value()["model"].dump();

  const std::string refused = answer_of(host, "model", {{"spec", "openai:gpt-5"}});
  EXPECT_NE(refused.find("OPENAI_API_KEY"), std::string::npos) << refused;
  EXPECT_EQ(call_host(host, "summary").value()["model"].dump(), before);

  vendor.reply(models_list_reply(200));
  ASSERT_EQ(answer_of(host, "api_key_save", {{"provider", "openai"}, {"key", kKey}}),
            R"({"saved":["openai"]})");
  const auto chosen = call_host(host, "model", {{"spec", "openai:gpt-5"}});
  ASSERT_TRUE(chosen) << chosen.error().chain();
  EXPECT_NE((*chosen)["model"].dump().find("gpt-5"), std::string::npos) << chosen->dump();
  const auto seen = feed.wait_for_kind("summary");
  EXPECT_EQ(Subscriber::count(seen, "summary"), 1u);
  EXPECT_EQ(last_of(seen, "summary")["summary"]["model"], (*chosen)["model"]);
  EXPECT_EQ(chosen->dump().find(kKey), std::string::npos);
}

// A named endpoint chosen for the chat answers its next turn, with the endpoint's own key.
TEST_F(ModelMethods, AChosenEndpointAnswersTheChatsTurn) {
  env.set("VOK_ENDPOINTS", fmt::format("lab={}/v1", vendor.base())).set("LAB_API_KEY", "sk-lab");
  auto f = with_keys();
  Host& host = *f->host;
  Subscriber feed(host);
  const auto chosen = call_host(host, "model", {{"spec", "lab:lab-model"}});
  ASSERT_TRUE(chosen) << chosen.error().chain();
  // The answer streams in two pieces.
  vendor.reply(fake::chunked_head(200, "text/event-stream") +
               fake::sse_chunk(R"({"choices":[{"delta":{"content":"Hello from "}}]})") +
               fake::sse_chunk(R"({"choices":[{"delta":{"content":"the lab."}}]})") +
               fake::sse_chunk("[DONE]") + fake::last_chunk());
  const auto sent = call_host(host, "send", {{"text", "Who answers?"}});
  ASSERT_TRUE(sent) << sent.error().chain();
  const auto seen = feed.wait_for_kind("turn_finished");
  const Json end = last_of(seen, "turn_finished");
  EXPECT_EQ(end["ok"], true) << end.dump();
  EXPECT_EQ(end["answer"], "Hello from the lab.") << end.dump();
  std::string streamed;
  for (const auto& e : seen)
    if (e.value("kind", "") == "text") streamed += e["text"].get<std::string>();
  EXPECT_EQ(streamed, "Hello from the lab.");
  ASSERT_FALSE(vendor.requests().empty());
  const auto asked = vendor.requests().front();
  EXPECT_EQ(asked.path, "/v1/chat/completions");
  EXPECT_EQ(asked.headers.at("authorization"), "Bearer sk-lab");
  EXPECT_EQ(Json::parse(asked.body)["model"], "lab-model");
}

#ifdef VOK_MODEL_FAKE_CLI_BUILT
// The model layer's stand-ins for the claude and codex programs, linked under both names in a
// folder of the test's own, which is also the programs' temporary folder.
struct ModelsFakePrograms {
  explicit ModelsFakePrograms(vok_test::EnvGuard& env) {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "tmp");
    const auto fake = vok_test::find_upwards("libs/vok-model/vok_model_fake_cli");
    EXPECT_TRUE(fake) << "vok_model_fake_cli is not in the build above the test program";
    for (const char* name : {"claude", "codex"})
      fs::create_symlink(fake.value_or("vok_model_fake_cli"), dir.path() / "bin" / name);
    env.set("VOK_CLAUDE_BIN", (dir.path() / "bin/claude").string())
        .set("VOK_CODEX_BIN", (dir.path() / "bin/codex").string())
        .set("FAKE_CLI_LOG", log().string())
        .set("TMPDIR", (dir.path() / "tmp").string())
        .unset("FAKE_CLI_MODE");
  }
  fs::path log() const { return dir.path() / "fake.log"; }
  vok_test::TempDir dir;
};

// A chosen effort reaches the program as its effort switch, never inside the model's name.
TEST_F(ModelMethods, AChosenEffortReachesTheProgramAsAnEffort) {
  const ModelsFakePrograms programs(env);
  struct Case {
    std::string spec;
    std::string asked;  // what the program's log holds of the model and its effort
  };
  const Case cases[] = {
      {"claude:opus@high", "--model opus --effort high"},
      {"codex:gpt-5-codex@high", R"("model":"gpt-5-codex")"},
  };
  for (const auto& c : cases) {
    fs::remove(programs.log());
    auto f = with_keys();
    Host& host = *f->host;
    Subscriber feed(host);
    const auto chosen = call_host(host, "model", {{"spec", c.spec}});
    ASSERT_TRUE(chosen) << c.spec << ": " << chosen.error().chain();
    const auto sent = call_host(host, "send", {{"text", "Which effort?"}});
    ASSERT_TRUE(sent) << sent.error().chain();
    const auto seen = feed.wait_for_kind("turn_finished");
    const Json end = last_of(seen, "turn_finished");
    ASSERT_TRUE(end.is_object()) << c.spec;
    EXPECT_EQ(end["ok"], true) << c.spec << ": " << end.dump();
    // The program's answer streams to the page as it comes.
    std::string streamed;
    for (const auto& e : seen)
      if (e.value("kind", "") == "text") streamed += e["text"].get<std::string>();
    EXPECT_FALSE(streamed.empty()) << c.spec;
    EXPECT_EQ(streamed, end["answer"].get<std::string>()) << c.spec;
    const std::string asked = models_read(programs.log());
    EXPECT_NE(asked.find(c.asked), std::string::npos) << c.spec << ":\n" << asked;
    EXPECT_EQ(asked.find("opus@"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("gpt-5-codex@"), std::string::npos) << asked;
    if (c.spec.starts_with("codex")) {
      EXPECT_NE(asked.find(R"("effort":"high")"), std::string::npos) << asked;
    }
  }
}

// A tool the program asks for goes through the approval gate like any model's, and the turn
// goes on with its result.
TEST_F(ModelMethods, AProgramsToolCallIsApprovedByThePerson) {
  const ModelsFakePrograms programs(env);
  env.set("FAKE_CLI_MODE", "tool_approval");
  for (const auto& [spec, who] :
       {std::pair{"claude:sonnet", "claude"}, std::pair{"codex:gpt-5-codex", "codex"}}) {
    auto f = with_keys();
    Host& host = *f->host;
    Subscriber feed(host);
    ASSERT_TRUE(call_host(host, "model", {{"spec", spec}}));
    ASSERT_TRUE(call_host(host, "send", {{"text", "Remember that I use metres"}}));
    const Json approval = last_of(feed.wait_for_kind("approval"), "approval");
    ASSERT_TRUE(approval.is_object()) << spec;
    EXPECT_EQ(approval["request"]["action"], "memory.suggest") << approval.dump();
    ASSERT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", approval["id"]}}),
              "{}");
    const Json end = last_of(feed.wait_for_kind("turn_finished"), "turn_finished");
    ASSERT_TRUE(end.is_object()) << spec;
    EXPECT_EQ(end["ok"], true) << spec << ": " << end.dump();
    EXPECT_EQ(end["answer"], fmt::format("noted by {} after the approval", who)) << end.dump();
  }
}
#endif

// A paired device reads the catalog to choose a chat's model; keys and accounts are the
// owner's.
TEST_F(ModelMethods, APairedDeviceReadsTheCatalogButNotTheKeys) {
  auto f = with_keys();
  Host& host = *f->host;
  const vok_server::HostCaller device{.via = vok_server::HostCaller::Via::server,
                                      .scope = vok_server::CallerScope::device,
                                      .owner = "web:phone",
                                      .device = "phone",
                                      .origin = {}};
  EXPECT_TRUE(call_host(host, "models", Json::object(), device));
  for (const std::string_view method : {"api_keys", "api_key_save", "model_accounts"})
    EXPECT_EQ(answer_of(host, method, Json::object(), device),
              "a paired device may not call this method")
        << method;
}

}  // namespace
}  // namespace vok_host::testing
