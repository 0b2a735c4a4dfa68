// Saved API keys against fake vendor model lists on loopback (a valid key, a wrong key
// (401), a busy answer, a redirect, nothing listening) with the real encrypted secret store
// in a temporary store folder: what is kept where, the key source over it, and that the key
// is in no file of the folder and no log line.
#include "vok_connect/api_keys/api_keys.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_os/log.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fake = vok_test::fake;
using vok_connect::api_keys::ApiKeys;

constexpr const char* kKey = "sk-live-0123456789abcdef";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `dir` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& dir, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && slurp(e.path()).find(needle) != std::string::npos)
      out.push_back(e.path().string());
  return out;
}

struct Keys {
  vok_test::EnvGuard env;
  vok_test::TempDir store;
  fake::Server vendor;
  std::shared_ptr<vok_connect::secrets::FileSecrets> secrets;
  std::optional<ApiKeys> keys;

  Keys() {
    env.set("VOK_SECRETS_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
        .set("OPENAI_BASE_URL", "  " + vendor.base("/v1/") + " ")
        .set("ANTHROPIC_BASE_URL", vendor.base("/v1"));
    secrets = vok_connect::secrets::FileSecrets::in_store(store.path()).value();
    keys = ApiKeys::open(store.path(), secrets, [this](std::string_view name) {
      return name == "lab" ? std::optional<std::string>(vendor.base("/lab")) : std::nullopt;
    });
  }
};

std::string answer(int status, std::string_view extra = "") {
  return fake::whole(status, "application/json", R"({"data":[]})", extra);
}

TEST(ApiKeysE2e, KeptOnlyWhenTheVendorAcceptsIt) {
  Keys k;
  vok_os::log::Capture capture;
  k.vendor.reply(answer(401));
  EXPECT_EQ(k.keys->save("openai", fmt::format("\n {} \n", kKey)).error().message(),
            "That key was not accepted.");
  EXPECT_EQ(k.keys->saved(), std::vector<std::string>{});
  EXPECT_EQ(k.keys->saved_key("openai"), std::nullopt);
  const auto first = k.vendor.requests().at(0);
  EXPECT_EQ(first.path, "/v1/models");
  EXPECT_EQ(first.headers.at("authorization"), fmt::format("Bearer {}", kKey));

  k.vendor.reply(answer(200));
  ASSERT_TRUE(k.keys->save("openai", fmt::format("  {}\n", kKey)));
  k.vendor.reply(answer(200));
  ASSERT_TRUE(k.keys->save("anthropic", "sk-ant-1"));
  const auto ant = k.vendor.requests().at(2);
  EXPECT_EQ(ant.headers.at("x-api-key"), "sk-ant-1");
  EXPECT_EQ(ant.headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(slurp(k.store.path() / "api-keys.json"), R"(["openai","anthropic"])");
  k.vendor.reply(answer(200));
  ASSERT_TRUE(k.keys->save("openai", kKey));  // listed already: the index stays
  EXPECT_EQ(slurp(k.store.path() / "api-keys.json"), R"(["openai","anthropic"])");

  // The key source: the table, then the store when the index lists the provider.
  EXPECT_EQ(k.keys->key("OPENAI_API_KEY"), kKey);
  EXPECT_TRUE(k.keys->has("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(k.keys->has("LAB_API_KEY"));
  EXPECT_EQ(k.keys->key("LAB_API_KEY"), std::nullopt);
  const ApiKeys reopened = ApiKeys::open(k.store.path(), k.secrets);
  EXPECT_EQ(reopened.key("OPENAI_API_KEY"), kKey);

  // The value is only in the sealed secret store: no file of the folder holds it in clear.
  EXPECT_EQ(files_holding(k.store.path(), kKey), std::vector<std::string>{});
  EXPECT_EQ(files_holding(k.store.path(), "sk-ant-1"), std::vector<std::string>{});
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find(kKey), std::string::npos);
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find(kKey), std::string::npos);
  }

  ASSERT_TRUE(k.keys->forget("openai"));
  EXPECT_EQ(slurp(k.store.path() / "api-keys.json"), R"(["anthropic"])");
  EXPECT_EQ(k.keys->key("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(k.secrets->get(ApiKeys::secret("openai")).value(), std::nullopt);
  EXPECT_TRUE(k.keys->forget("openai"));  // nothing saved: still a success
}

TEST(ApiKeysE2e, CheckOutcomes) {
  Keys k;
  fake::Server elsewhere;
  struct Case {
    std::string reply;
    std::string outcome;
  };
  const Case cases[] = {
      {answer(403), "That key was not accepted."},
      {answer(429), "The provider answered 429. Try again in a moment."},
      {answer(307, fmt::format("Location: {}\r\n", elsewhere.base("/v1/models"))),
       "The provider answered 307. Try again in a moment."},
  };
  for (const auto& c : cases) {
    k.vendor.reply(c.reply);
    EXPECT_EQ(k.keys->save("openai", kKey).error().message(), c.outcome);
  }
  EXPECT_EQ(elsewhere.requests().size(), 0u);  // a request carrying a key never follows one
  EXPECT_EQ(k.keys->saved(), std::vector<std::string>{});
  k.env.set("OPENAI_BASE_URL", fmt::format("http://127.0.0.1:{}/v1", fake::refused_port()));
  EXPECT_EQ(k.keys->save("openai", kKey).error().message(),
            "Could not reach the provider. Check the connection.");
  const std::pair<std::string, std::string> refused[] = {
      {"   ", "Paste the key first."},
      {"sk-1\r\nX-Injected: 1", "That key contains invalid characters."},
      {"sk-\xc3\xa9", "That key contains invalid characters."},
  };
  for (const auto& [key, error] : refused)
    EXPECT_EQ(k.keys->save("openai", key).error().message(), error);
  EXPECT_EQ(k.keys->save("mistral", kKey).error().message(), "unknown capability `mistral`");
  EXPECT_EQ(k.keys->check("opencode-go", kKey).error().message(),
            "OpenCode Go access is checked on the first task. Listing models does not verify a "
            "key.");
  // OpenCode Go keys are kept without a request; 8192 printable bytes at most.
  const std::size_t before = k.vendor.requests().size();
  EXPECT_TRUE(k.keys->save("opencode-go", std::string(8192, 'k')));
  EXPECT_EQ(k.keys->save("opencode-go", std::string(8193, 'k')).error().message(),
            "That key contains invalid characters.");
  EXPECT_EQ(k.vendor.requests().size(), before);
  EXPECT_EQ(k.keys->key("OPENCODE_GO_API_KEY"), std::string(8192, 'k'));
}

TEST(ApiKeysE2e, TheIndexDecidesWhatTheKeySourceReads) {
  Keys k;
  // A key in the secret store that the index does not list: `saved_key` finds it, the key
  // source does not.
  ASSERT_TRUE(k.secrets->set(ApiKeys::secret("opencode-go"), "sk-unlisted"));
  EXPECT_EQ(k.keys->saved_key("opencode-go"), "sk-unlisted");
  EXPECT_EQ(k.keys->key("OPENCODE_GO_API_KEY"), std::nullopt);
  EXPECT_FALSE(k.keys->has("OPENCODE_GO_API_KEY"));
  ASSERT_TRUE(k.keys->save("opencode-go", "sk-listed"));
  // A damaged index: nothing is listed, and only what the memory table holds is answered.
  std::ofstream(k.store.path() / "api-keys.json") << "[\"opencode-go\"";
  EXPECT_FALSE(k.keys->has("OPENCODE_GO_API_KEY"));
  EXPECT_EQ(k.keys->key("OPENCODE_GO_API_KEY"), "sk-listed");
  const ApiKeys fresh = ApiKeys::open(k.store.path(), k.secrets);
  EXPECT_EQ(fresh.key("OPENCODE_GO_API_KEY"), std::nullopt);
  EXPECT_EQ(fresh.saved(), std::vector<std::string>{});
}

TEST(ApiKeysE2e, AccountKeyChecks) {
  Keys k;
  EXPECT_TRUE(k.keys->validate_account_key("claude", ""));
  EXPECT_EQ(k.keys->validate_account_key("openai", " ").error().message(),
            "Paste a valid key first.");
  EXPECT_EQ(k.keys->validate_account_key("nobody", "k").error().message(),
            "unknown capability `nobody`");
  EXPECT_TRUE(k.keys->validate_account_key("opencode-go", "k"));
  EXPECT_TRUE(k.vendor.requests().empty());
  k.vendor.reply(answer(200));
  EXPECT_TRUE(k.keys->validate_account_key("lab", " sk-lab "));
  EXPECT_EQ(k.vendor.requests().at(0).path, "/lab/models");
  EXPECT_EQ(k.vendor.requests().at(0).headers.at("authorization"), "Bearer sk-lab");
  k.vendor.reply(answer(302, "Location: /elsewhere\r\n"));
  EXPECT_EQ(k.keys->validate_account_key("lab", "sk-lab").error().message(),
            "That key was not accepted.");
  EXPECT_EQ(k.vendor.requests().size(), 2u);
}

TEST(ApiKeysE2e, AccountsThroughTheKeySource) {
  Keys k;
  const auto a = k.keys->accounts()
                     .create("openai", "3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", "", "sk-acct")
                     .value();
  EXPECT_EQ(k.keys->model_accounts().value(), std::vector{a});
  EXPECT_EQ(k.keys->account_key(a.id), "sk-acct");
  EXPECT_EQ(k.keys->account_directory(a.id), k.keys->accounts().folder() / a.id);
  EXPECT_EQ(k.keys->account_key("openai~nobody"), std::nullopt);
  EXPECT_EQ(files_holding(k.store.path(), "sk-acct"), std::vector<std::string>{});
  auto stale = a;
  stale.revision = 9;
  EXPECT_EQ(k.keys->activate_account(stale, std::nullopt).error().message(),
            "This sign-in is no longer active.");
}

}  // namespace
