// The model layer with the application's key source installed: saved keys and model
// accounts in a real encrypted secret store in a temporary store folder reach the adapters
// and the catalog, the environment still winning, and no key reaches the catalog's JSON or
// any file of the store folder.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/list_fetch.hpp"
#include "vok_connect/api_keys/api_keys.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/catalog/catalog.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_model {
namespace {

namespace fake = vok_test::fake;
namespace fs = std::filesystem;

bool any_file_holds(const fs::path& dir, std::string_view needle) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(SavedKeysE2e, FromThePasteToTheModelCall) {
  vok_test::EnvGuard env;
  vok_test::TempDir store;
  fake::Server vendor, lab, go;
  env.set("VOK_SECRETS_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
      .set("OPENAI_BASE_URL", vendor.base("/v1"))
      .set("VOK_OPENCODE_GO_ORIGIN", go.base())
      .set("VOK_ENDPOINTS", fmt::format("lab={}/v1", lab.base()))
      .set("VOK_CLAUDE_BIN", "/nonexistent/claude")
      .set("VOK_CODEX_BIN", "/nonexistent/codex")
      .set("OLLAMA_HOST", fmt::format("http://127.0.0.1:{}", fake::refused_port()))
      .unset("OPENAI_API_KEY")
      .unset("OPENCODE_GO_API_KEY")
      .unset("ANTHROPIC_API_KEY")
      .unset("LAB_API_KEY");
  catalog::detail::advance_cache_clock(std::chrono::seconds(301));
  auto secrets = vok_connect::secrets::FileSecrets::in_store(store.path()).value();
  auto saved = std::make_shared<vok_connect::api_keys::ApiKeys>(
      vok_connect::api_keys::ApiKeys::open(store.path(), secrets, &endpoints::base_of));
  const auto before = keys::source();
  keys::set_source(saved);

  vendor.reply(fake::whole(200, "application/json", R"({"data":[]})"));
  ASSERT_TRUE(saved->save("openai", " sk-saved-openai "));
  ASSERT_TRUE(saved->save("opencode-go", "sk-saved-go"));
  lab.reply(fake::whole(200, "application/json", R"({"data":[]})"));
  ASSERT_TRUE(saved->validate_account_key("lab", "sk-lab-acct"));
  const auto account =
      saved->accounts()
          .create("lab", "3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", "Lab work", "sk-lab-acct")
          .value();
  EXPECT_EQ(keys::api_key("OPENAI_API_KEY"), "sk-saved-openai");

  // A model call on the saved key.
  vendor.reply(
      fake::whole(200, "application/json", R"({"choices":[{"message":{"content":"hi"}}]})"));
  auto openai = build("openai", "gpt-x").value();
  const std::vector<Message> hello{Message::user("hello")};
  EXPECT_EQ(openai->complete("", hello, {}, CancelToken::never()).value().text, "hi");
  EXPECT_EQ(vendor.requests().back().headers.at("authorization"), "Bearer sk-saved-openai");

  // The catalog from the saved keys and the account.
  go.reply(fake::whole(200, "application/json", R"({"data":[{"id":"glm-5.3-flash"}]})"));
  lab.reply(fake::whole(200, "application/json", R"({"data":[{"id":"lab-m"}]})"));
  lab.reply(fake::whole(200, "application/json", R"({"data":[{"id":"lab-acct-m"}]})"));
  const std::size_t vendor_asked = vendor.requests().size();
  const auto list = catalog::catalog();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[4].detail, "key set");
  EXPECT_EQ(list[4].models, std::vector<std::string>{"gpt-5"});
  EXPECT_EQ(vendor.requests().size(), vendor_asked);  // a saved key is not tried on the vendor
  EXPECT_EQ(list[5].detail, "Key saved");
  EXPECT_EQ(list[6].detail, "no key (LAB_API_KEY)");
  EXPECT_EQ(list[7].provider, account.id);
  EXPECT_EQ(list[7].detail, "connected");
  EXPECT_EQ(list[7].models, std::vector<std::string>{"lab-acct-m"});
  // The account's probe carried the account's key; the endpoint's own carried none.
  int with_account_key = 0;
  for (const auto& r : lab.requests())
    if (r.headers.count("authorization") && r.headers.at("authorization") == "Bearer sk-lab-acct")
      ++with_account_key;
  EXPECT_EQ(with_account_key, 2);  // the check and the probe

  // The environment wins over the saved key.
  env.set("OPENAI_API_KEY", "sk-env");
  EXPECT_EQ(keys::api_key("OPENAI_API_KEY"), "sk-env");

  const std::string text = vok_core::json::to_text(list).value();
  for (const char* k : {"sk-saved-openai", "sk-saved-go", "sk-lab-acct"}) {
    EXPECT_EQ(text.find(k), std::string::npos) << k;
    EXPECT_FALSE(any_file_holds(store.path(), k)) << k;
  }
  keys::set_source(before);
}

}  // namespace
}  // namespace vok_model
