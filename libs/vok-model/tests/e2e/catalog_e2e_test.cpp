// The catalog's probes against fake servers on loopback: the Ollama tags, the OpenCode Go
// list, named endpoints (valid key, 401, slow, huge, redirect, no key) and the whole catalog
// with saved keys and model accounts.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "../fake_key_source.hpp"
#include "catalog/list_fetch.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/catalog/catalog.hpp"
#include "vok_model/catalog/failures.hpp"
#include "vok_model/catalog/ollama_models.hpp"
#include "vok_model/catalog/retired_models.hpp"
#include "vok_model/endpoints/probe.hpp"
#include "vok_model/opencode_go/model_list.hpp"
#include "vok_os/log.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"

namespace vok_model {
namespace {

namespace fake = vok_test::fake;
using catalog::Backend;
using fake::whole;
using Names = std::vector<std::string>;

// Drives the catalog's model probes through real HTTP against fake servers on loopback and checks
// both the resulting entries and the requests the servers recorded. Each test points the
// environment variables or an endpoint at a server, queues replies, calls a probe or the whole
// catalog, then compares names, details and headers. List caches outlive a single test, so the
// fixtures push the cache clock forward before each test instead of clearing anything. Replies
// have to be queued before the call that uses them, and a gate holds one back where timing
// matters.
std::string json_reply(int status, std::string_view body, std::string_view extra = "") {
  return whole(status, "application/json", body, extra);
}

// Gives an address whose connection fails at once, for the cases that expect an unreachable
// server.
std::string refused_base() {
  return fmt::format("http://127.0.0.1:{}", fake::refused_port());
}

TEST(OllamaProbe, Answers) {
  vok_test::EnvGuard env;
  using catalog::ListError;
  const ListError not_running(ListError::Kind::unreachable, "not running");
  env.set("OLLAMA_HOST", refused_base());
  EXPECT_EQ(catalog::ollama_models().error(), not_running);
  env.set("OLLAMA_HOST", "127.0.0.1:11434");  // no scheme: not a usable address
  EXPECT_EQ(catalog::ollama_models().error(), not_running);

  fake::Server s;
  // The probe appends its path without trimming the base, so a base ending in a slash is asked for
  // //api/tags; the plain base further down gives /api/tags.
  env.set("OLLAMA_HOST", s.base("/"));
  // Status 500 is deliberate: this probe reads the body whatever the status. Entries without a
  // string name are dropped and the rest sorted, so qwen3, llama3 comes back as llama3, qwen3.
  s.reply(
      json_reply(500, R"({"models":[{"name":"qwen3"},{"size":1},{"name":"llama3"},{"name":7}]})"));
  EXPECT_EQ(catalog::ollama_models().value(), (Names{"llama3", "qwen3"}));
  EXPECT_EQ(s.requests().at(0).path, "//api/tags");
  env.set("OLLAMA_HOST", s.base());
  s.reply(json_reply(200, R"({"models":[]})"));
  EXPECT_EQ(catalog::ollama_models().value(), Names{});
  // JSON without a models list counts as an empty success; only a body that does not parse is an
  // error.
  s.reply(json_reply(200, R"({"other":1})"));
  EXPECT_EQ(catalog::ollama_models().value(), Names{});
  s.reply(json_reply(200, "not json"));
  const auto bad = catalog::ollama_models();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ListError::Kind::unreadable);
  EXPECT_FALSE(bad.error().message().empty());
  EXPECT_EQ(s.requests().at(1).path, "/api/tags");
}

// Points the OpenCode Go origin at a fake server and starts each test with an expired list cache.
// A list is kept for 300 seconds, so a step of 301 outdates even one fetched at the very end of
// the previous test.
class OpenCodeGoList : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VOK_OPENCODE_GO_ORIGIN", s.base());
    // Whatever an earlier test cached is stale by now.
    catalog::detail::advance_cache_clock(std::chrono::seconds(301));
  }
  vok_test::EnvGuard env;
  fake::Server s;
};

TEST_F(OpenCodeGoList, SupportedModelsInOrderAndTheirCache) {
  // The reply is in the wrong order on purpose. The result follows the supported models' own
  // order, so glm comes before deepseek; the unknown id, the number, the empty object and the
  // repeated glm all disappear.
  s.reply(json_reply(200, R"({"data":[{"id":"deepseek-v4.1-flash"},{"id":"other"},{"id":5},{},
                     {"id":"glm-5.3-flash"},{"id":"glm-5.3-flash"}]})"));
  EXPECT_EQ(opencode_go::listed_models().value(), (Names{"glm-5.3-flash", "deepseek-v4.1-flash"}));
  const auto r = s.requests().at(0);
  EXPECT_EQ(r.path, "/inference/go/v1/models");
  EXPECT_EQ(r.headers.at("user-agent"), "vok/0.55.0");
  // The list is asked for without a key.
  EXPECT_EQ(r.headers.count("authorization"), 0u);
  // At 299 seconds the list still comes from the cache, so the server has seen one request. One
  // more second makes 300, which already counts as expired, and the next call asks again.
  catalog::detail::advance_cache_clock(std::chrono::seconds(299));
  EXPECT_EQ(opencode_go::listed_models().value().size(), 2u);
  EXPECT_EQ(s.requests().size(), 1u);
  catalog::detail::advance_cache_clock(std::chrono::seconds(1));
  // One reply serves the two calls below: x is not a supported model, so the result is empty, and
  // the second call has to find that empty result in the cache.
  s.reply(json_reply(200, R"({"data":[{"id":"x"}]})"));
  EXPECT_EQ(opencode_go::listed_models().value(), Names{});  // an empty success is kept too
  EXPECT_EQ(opencode_go::listed_models().value(), Names{});
  EXPECT_EQ(s.requests().size(), 2u);
}

// Runs the failing replies one after another without moving the clock. This works only because
// listed_models does not keep a failure; otherwise the second case would still report the first
// one's text.
TEST_F(OpenCodeGoList, Failures) {
  fake::Server elsewhere;
  using catalog::ListError;
  struct Case {
    std::string reply;
    std::string failure;
    ListError::Kind kind;
  };
  // Builds a valid body of exactly 1,048,576 bytes. The 2 subtracted are the closing quote and
  // brace added after the padding.
  std::string exact = R"({"data":[{"id":"kimi-k2.7-code"}],"pad":")";
  exact += std::string(1'048'576 - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1'048'576u);
  // The first case cuts those 2 closing bytes and adds 4, giving 1,048,578 bytes, 2 over the
  // limit. The redirect and the 401 are reported by status alone, while a data member that is not
  // an array is as invalid as text that is not JSON.
  const Case cases[] = {
      {json_reply(200, exact.substr(0, exact.size() - 2) + "xx\"}"), "Model list is too large.",
       ListError::Kind::unreadable},
      {json_reply(307, "{}", fmt::format("Location: {}\r\n", elsewhere.base("/m"))),
       "Models: HTTP 307", ListError::Kind::status},
      {json_reply(401, "{}"), "Models: HTTP 401", ListError::Kind::status},
      {json_reply(200, "nope"), "Invalid model list.", ListError::Kind::unreadable},
      {json_reply(200, R"({"data":{}})"), "Invalid model list.", ListError::Kind::unreadable},
  };
  for (const auto& c : cases) {
    s.reply(c.reply);
    EXPECT_EQ(opencode_go::listed_models().error(), ListError(c.kind, c.failure));
  }
  EXPECT_EQ(elsewhere.requests().size(), 0u);  // the redirect was not followed
  // The limit is inclusive: the body of exactly 1,048,576 bytes is still read and its model found.
  s.reply(json_reply(200, exact));
  EXPECT_EQ(opencode_go::fetch_models().value(), Names{"kimi-k2.7-code"});
  env.set("VOK_OPENCODE_GO_ORIGIN", refused_base());
  EXPECT_EQ(opencode_go::fetch_models().error(),
            ListError(ListError::Kind::unreachable, "Models unavailable. Try again."));
  // A plain http origin on a host name outside loopback is reported as a client that could not be
  // made, a different kind from the refused connection above.
  env.set("VOK_OPENCODE_GO_ORIGIN", "http://opencode.test");
  EXPECT_EQ(opencode_go::fetch_models().error(),
            ListError(ListError::Kind::client, "Could not create the model client."));
}

// Probes single named endpoints on one fake server. LAB_API_KEY is unset first, so a key comes
// only from with_key unless a test sets the variable itself.
class EndpointProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("LAB_API_KEY").unset("VOK_ENDPOINTS");
    catalog::detail::advance_cache_clock(std::chrono::seconds(301));
  }
  // A fresh name per case keeps cache entries apart.
  endpoints::Endpoint on(const fake::Server& server, std::string name, std::string key = "sk-lab") {
    return endpoints::Endpoint::make(std::move(name), server.base("/v1/")).with_key(std::move(key));
  }
  vok_test::EnvGuard env;
  testing::InstalledSource source;
  fake::Server s;
};

TEST_F(EndpointProbe, Entries) {
  struct Case {
    std::string reply;
    bool ready;
    std::string detail;
    Names models;
  };
  // An endpoint's list keeps the reply's order and its duplicates (b, a, b), and JSON of another
  // shape means no models. The 401 body repeats the key, so a detail built from the body would
  // leak it into the JSON checked below. The last body is valid JSON that would also mean no
  // models; only its size makes it unreadable.
  const Case cases[] = {
      {json_reply(200, R"({"data":[{"id":"b"},{"id":"a"},{"id":3},"x",{"id":"b"}]})"),
       true,
       "connected",
       {"b", "a", "b"}},
      {json_reply(200, R"({"data":[]})"), false, "no models", {}},
      {json_reply(200, R"({"object":"list"})"), false, "no models", {}},
      {json_reply(200, R"([1,2])"), false, "no models", {}},
      {json_reply(401, R"({"error":"sk-lab is wrong"})"), false, "models: HTTP 401", {}},
      {json_reply(200, "<html>"), false, "models: not a model list", {}},
      {json_reply(200, "[\"" + std::string(1'048'577, 'a') + "\"]"),
       false,
       "models: not a model list",
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    s.reply(c.reply);
    const Backend b = endpoints::backend(on(s, fmt::format("lab{}", n++)));
    EXPECT_EQ(b.ready, c.ready) << c.detail;
    EXPECT_EQ(b.detail, c.detail);
    EXPECT_EQ(b.models, c.models);
    EXPECT_EQ(b.kind, catalog::BackendKind::Endpoint);
    // The key reaches the endpoint, and nothing the probe gives back.
    EXPECT_EQ(vok_core::json::to_text(b).value().find("sk-lab"), std::string::npos);
  }
  for (const auto& r : s.requests()) {
    EXPECT_EQ(r.path, "/v1/models");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-lab");
  }
  const auto nowhere = endpoints::Endpoint::make("gone", refused_base()).with_key("k");
  EXPECT_EQ(endpoints::backend(nowhere).detail, "not reachable");
}

// Traces one cache entry by the clock: the 401 is stored at 0 s and expires at 20 s, when the list
// with m is stored; that list still answers at 319 s and is replaced at 320 s.
TEST_F(EndpointProbe, FailuresAreKeptTwentySecondsListsFiveMinutes) {
  const auto e = on(s, "lab");
  s.reply(json_reply(401, "{}"));
  EXPECT_EQ(endpoints::backend(e).detail, "models: HTTP 401");
  // No second reply is queued: this answer comes from the cache, as the request count confirms.
  EXPECT_EQ(endpoints::backend(e).detail, "models: HTTP 401");
  EXPECT_EQ(s.requests().size(), 1u);
  catalog::detail::advance_cache_clock(std::chrono::seconds(20));
  s.reply(json_reply(200, R"({"data":[{"id":"m"}]})"));
  EXPECT_EQ(endpoints::backend(e).detail, "connected");
  catalog::detail::advance_cache_clock(std::chrono::seconds(299));
  EXPECT_EQ(endpoints::backend(e).models, Names{"m"});
  EXPECT_EQ(s.requests().size(), 2u);
  catalog::detail::advance_cache_clock(std::chrono::seconds(1));
  s.reply(json_reply(200, R"({"data":[{"id":"n"}]})"));
  EXPECT_EQ(endpoints::backend(e).models, Names{"n"});
  // Another key is another entry: asked at once.
  s.reply(json_reply(200, R"({"data":[{"id":"o"}]})"));
  EXPECT_EQ(endpoints::backend(on(s, "lab", "sk-other")).models, Names{"o"});
  EXPECT_EQ(s.requests().back().headers.at("authorization"), "Bearer sk-other");
}

TEST_F(EndpointProbe, WithoutKeyRedirectAndSlowReply) {
  // Made without a key, so the probe looks for one in LAB_API_KEY, a variable named after the
  // endpoint.
  auto bare = endpoints::Endpoint::make("lab", s.base("/v1"));
  s.reply(json_reply(200, R"({"data":[{"id":"m"}]})"));
  Backend b = endpoints::backend(bare);
  // A missing key does not stop the request, which goes out without an authorization header. The
  // server answers with a good list, yet the entry stays not ready and offers none of it.
  EXPECT_EQ(b.detail, "no key (LAB_API_KEY)");
  EXPECT_TRUE(b.models.empty());
  EXPECT_FALSE(b.ready);
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].headers.count("authorization"), 0u);
  env.set("LAB_API_KEY", "sk-env");  // a new fingerprint: asked again at once
  s.reply(json_reply(200, R"({"data":[{"id":"m"}]})"));
  // The same endpoint object now finds the key, so the variable is read at each probe and not when
  // the endpoint is made.
  EXPECT_EQ(endpoints::backend(bare).detail, "connected");
  EXPECT_EQ(s.requests().at(1).headers.at("authorization"), "Bearer sk-env");

  fake::Server elsewhere;
  s.reply(json_reply(307, "{}", fmt::format("Location: {}\r\n", elsewhere.base("/v1/models"))));
  EXPECT_EQ(endpoints::backend(on(s, "moved")).detail, "models: HTTP 307");
  // A followed redirect would take the request to a server the endpoint does not name.
  EXPECT_EQ(elsewhere.requests().size(), 0u);

  // The gate opens only after the probe has returned, so the result can come only from the probe's
  // own time limit. Opening it afterwards lets the held script finish.
  auto gate = s.gate();
  s.reply(fake::Script{fake::Wait{gate}, fake::Send{json_reply(200, R"({"data":[]})")}});
  EXPECT_EQ(endpoints::backend(on(s, "slow")).detail, "not reachable");
  gate->open();
}

// Runs the whole catalog with every built-in back end under the test's control. The first six
// entries have a fixed order (claude, codex, ollama, anthropic, openai, opencode-go), and the
// tests index into it.
class CatalogE2e : public ::testing::Test {
 protected:
  // The program paths do not exist and the key variables are unset, so programs or keys on the
  // developer's machine cannot change an entry. Vendor addresses lead to fake servers, where an
  // unwanted request would be counted.
  void SetUp() override {
    env.set("VOK_CLAUDE_BIN", "/nonexistent/claude")
        .set("VOK_CODEX_BIN", "/nonexistent/codex")
        .set("OLLAMA_HOST", refused_base())
        .set("VOK_OPENCODE_GO_ORIGIN", go.base())
        .set("OPENAI_BASE_URL", openai_api.base("/v1"))
        .set("ANTHROPIC_BASE_URL", anthropic_api.base("/v1"))
        .unset("VOK_ENDPOINTS")
        .unset("ANTHROPIC_API_KEY")
        .unset("OPENAI_API_KEY")
        .unset("OPENCODE_GO_API_KEY");
    catalog::detail::advance_cache_clock(std::chrono::seconds(301));
  }
  static Names providers(const std::vector<Backend>& list) {
    Names out;
    for (const auto& b : list) out.push_back(b.provider);
    return out;
  }
  vok_test::EnvGuard env;
  // Tests fill source.fake before calling the catalog: keys by variable name, accounts as a list,
  // and account_keys by account id.
  testing::InstalledSource source;
  fake::Server go, openai_api, anthropic_api;
};

TEST_F(CatalogE2e, NothingSetUp) {
  const auto list = catalog::catalog();
  ASSERT_EQ(providers(list),
            (Names{"claude", "codex", "ollama", "anthropic", "openai", "opencode-go"}));
  EXPECT_EQ(list[0].step, "install");
  EXPECT_EQ(list[0].fix, "npm install -g @anthropic-ai/claude-code");
  EXPECT_EQ(list[0].detail, "not installed (npm install -g @anthropic-ai/claude-code)");
  EXPECT_EQ(list[1].fix, "npm install -g @openai/codex");
  // Entries that are not ready still offer their model, here and for openai below.
  EXPECT_EQ(list[1].models, Names{"default"});
  EXPECT_EQ(list[2].detail, "not running");
  EXPECT_EQ(list[2].fix, "ollama serve");
  EXPECT_EQ(list[3].detail, "no key");
  EXPECT_EQ(list[4].detail, "no key");
  EXPECT_EQ(list[4].models, Names{"gpt-5"});
  EXPECT_EQ(list[5].detail, "No key");
  // Without a key, not even the OpenCode Go list is asked for.
  EXPECT_EQ(go.requests().size(), 0u);
  EXPECT_EQ(openai_api.requests().size(), 0u);
  EXPECT_EQ(anthropic_api.requests().size(), 0u);
  // A missing fix is written as null, while a missing step or last_failure leaves no member at
  // all.
  EXPECT_EQ(
      vok_core::json::to_text(list[3]).value(),
      R"({"provider":"anthropic","label":"Anthropic API","kind":"api","ready":false,"detail":"no key","fix":null,"models":["claude-sonnet-5-5"]})");
}

TEST_F(CatalogE2e, KeysEndpointsAndAccounts) {
  fake::Server ollama, lab;
  env.set("OLLAMA_HOST", ollama.base());
  ollama.reply(
      json_reply(200, R"({"models":[{"name":"qwen3:4b-instruct"},{"name":"gemma-old:latest"}]})"));
  // Retired without a tag, the name also removes gemma-old:latest from the reply above.
  catalog::retire("ollama", "gemma-old");
  go.reply(json_reply(200, R"({"data":[{"id":"kimi-k2.7-code"}]})"));
  source.fake->keys["OPENCODE_GO_API_KEY"] = "sk-go";
  source.fake->keys["ANTHROPIC_API_KEY"] = "sk-ant";
  env.set("VOK_ENDPOINTS", fmt::format("lab={}/v1", lab.base())).set("LAB_API_KEY", "sk-lab");
  lab.reply(json_reply(200, R"({"data":[{"id":"lab-model"}]})"));
  // Shared tail of the account ids; each id is the provider, a tilde, eight digits and this tail.
  const std::string u = "-1d2c-4a5b-8c7d-0123456789ab";
  using accounts::AccountState;
  source.fake->accounts = {
      {"openai~10000000" + u, "openai", "Work", {}, 1, AccountState::Active, false},
      {"openai~20000000" + u, "openai", "Home", {}, 2, AccountState::Reconnecting, false},
      {"unknown~30000000" + u, "unknown", "Nobody", {}, 1, AccountState::Active, false},
      {"lab~40000000" + u, "lab", "Lab account", {}, 7, AccountState::Active, false},
      {"lab~50000000" + u, "lab", "Lab no key", {}, 1, AccountState::Active, false},
      {"codex~60000000" + u, "codex", "Codex 2", {}, 1, AccountState::Removing, false},
  };
  // Only two accounts get a key. Lab no key is active but has none, which leads to its error entry
  // below.
  source.fake->account_keys["lab~40000000" + u] = "sk-acct";
  source.fake->account_keys["openai~10000000" + u] = "sk-work";
  // Second reply of the lab server. The endpoint's own probe takes the first and the account's
  // probe this one, so the recorded request at index 1 must carry the account's key.
  lab.reply(json_reply(200, R"({"data":[{"id":"acct-model"}]})"));

  const auto list = catalog::catalog();
  Names got = providers(list);
  // Six built-in entries, the lab endpoint and five of the six accounts make 12; the account of
  // the unknown provider is left out.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(Names(got.begin(), got.begin() + 7),
            (Names{"claude", "codex", "ollama", "anthropic", "openai", "opencode-go", "lab"}));
  std::map<std::string, Backend> by;
  // Indexing the map can insert an entry, but references into a std::map stay valid, so those
  // taken below can be held. The unknown account is checked with count, which inserts nothing.
  for (const auto& b : list) by[b.provider] = b;
  EXPECT_EQ(by["ollama"].models, Names{"qwen3:4b-instruct"});
  EXPECT_TRUE(by["ollama"].ready);
  EXPECT_EQ(by["anthropic"].detail, "key set");
  EXPECT_TRUE(by["anthropic"].ready);
  EXPECT_EQ(by["anthropic"].models, Names{"claude-sonnet-5-5"});
  EXPECT_EQ(by["opencode-go"].detail, "Key saved");
  EXPECT_EQ(by["opencode-go"].models, Names{"kimi-k2.7-code"});
  EXPECT_EQ(by["lab"].detail, "connected");
  const Backend& work = by["openai~10000000" + u];
  EXPECT_EQ(work.label, "Work");
  EXPECT_TRUE(work.ready);
  EXPECT_EQ(work.detail, "key saved");
  // A key account offers its provider's model; nothing is asked of the vendor.
  EXPECT_EQ(work.models, Names{"gpt-5"});
  EXPECT_EQ(openai_api.requests().size(), 0u);
  EXPECT_EQ(anthropic_api.requests().size(), 0u);
  const Backend& home = by["openai~20000000" + u];
  EXPECT_FALSE(home.ready);
  EXPECT_EQ(home.detail, "Reconnect required");
  EXPECT_EQ(home.models, Names{"gpt-5"});
  EXPECT_EQ(by.count("unknown~30000000" + u), 0u);
  const Backend& lab_account = by["lab~40000000" + u];
  EXPECT_EQ(lab_account.label, "Lab account");
  EXPECT_EQ(lab_account.detail, "connected");
  EXPECT_EQ(lab_account.models, Names{"acct-model"});
  EXPECT_EQ(lab.requests().at(1).headers.at("authorization"), "Bearer sk-acct");
  const Backend& no_key = by["lab~50000000" + u];
  // LAB_API_KEY is set, yet this account is not ready: an account without its own key does not
  // borrow the endpoint's.
  EXPECT_FALSE(no_key.ready);
  EXPECT_EQ(no_key.detail,
            "lab error: This account is unavailable. Choose an account or reconnect it in Models.");
  EXPECT_EQ(no_key.kind, catalog::BackendKind::Endpoint);
  const Backend& codex = by["codex~60000000" + u];
  EXPECT_EQ(codex.detail, "Removing account");
  EXPECT_EQ(codex.label, "Codex 2");
  // The kind follows the account's provider: subscription for codex, endpoint for lab.
  EXPECT_EQ(codex.kind, catalog::BackendKind::Subscription);
  // No key of any kind is in the catalog's JSON.
  const std::string text = vok_core::json::to_text(list).value();
  for (const char* k : {"sk-go", "sk-ant", "sk-lab", "sk-acct", "sk-work"})
    EXPECT_EQ(text.find(k), std::string::npos) << k;
}

// A vendor's key makes its entry ready without any request: the vendor is not asked, even
// where it would not answer, and the entry offers its one model.
TEST_F(CatalogE2e, VendorKeysAreReadyWithoutAnyRequest) {
  env.set("OPENAI_API_KEY", "sk-env-openai").set("OPENAI_BASE_URL", refused_base() + "/v1");
  source.fake->keys["ANTHROPIC_API_KEY"] = "sk-ant";
  auto list = catalog::catalog();
  ASSERT_EQ(list.size(), 6u);
  // Indexes 3 and 4 are anthropic, with a key from the source, and openai, with one from the
  // environment. Both read "key set"; only OpenCode Go's detail tells the two origins apart.
  for (std::size_t i : {3u, 4u}) {
    EXPECT_TRUE(list[i].ready) << list[i].provider;
    EXPECT_EQ(list[i].detail, "key set") << list[i].provider;
  }
  EXPECT_EQ(list[3].models, Names{"claude-sonnet-5-5"});
  EXPECT_EQ(list[4].models, Names{"gpt-5"});
  EXPECT_EQ(anthropic_api.requests().size(), 0u);
  EXPECT_FALSE(list[4].last_failure);

  // A turn's failure on a back end stays on its entry until a call of it works again.
  catalog::note_failure("openai", "Could not reach the model's server.");
  // The list is a snapshot, so the noted failure shows only in a new one, and only on the openai
  // entry.
  list = catalog::catalog();
  ASSERT_TRUE(list[4].last_failure);
  EXPECT_EQ(list[4].last_failure->detail, "Could not reach the model's server.");
  EXPECT_GT(list[4].last_failure->at_ms, 0u);
  EXPECT_FALSE(list[3].last_failure);
  EXPECT_NE(vok_core::json::to_text(list[4]).value().find(
                R"("last_failure":{"detail":"Could not reach the model's server.","at_ms":)"),
            std::string::npos);
  catalog::note_success("openai");
  EXPECT_FALSE(catalog::catalog()[4].last_failure);
}

// Every probed list's failure reaches its entry whole, texts longer than a short string's
// inline buffer included (those live on the heap, where a text shared by mistake between a
// probe's result and its entry is freed twice).
TEST_F(CatalogE2e, EveryListsLongFailureReachesItsEntry) {
  fake::Server ollama;
  const std::string too_large = json_reply(200, std::string(catalog::detail::kListLimit + 1, 'x'));
  // Queued twice because the Ollama list is fetched twice: once directly for the expected text,
  // once by the catalog.
  ollama.reply(too_large);
  ollama.reply(too_large);
  env.set("OLLAMA_HOST", ollama.base()).set("OPENCODE_GO_API_KEY", "sk-go");
  go.reply(json_reply(401, "{}"));
  const std::string unreadable = catalog::ollama_models().error().message();
  // Guards the test's purpose: common standard libraries hold up to 15 characters inline, so a
  // shorter text would never reach the heap. "Models: HTTP 401", with 16, passes that mark as
  // well.
  ASSERT_GT(unreadable.size(), 15u);
  const auto list = catalog::catalog();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[2].detail, unreadable);
  EXPECT_EQ(list[5].detail, "Models: HTTP 401");
  for (std::size_t i : {2u, 5u}) EXPECT_FALSE(list[i].ready) << list[i].provider;
}

TEST_F(CatalogE2e, EnvironmentKeyAndFailedAccountListing) {
  env.set("OPENCODE_GO_API_KEY", "sk-env");
  go.reply(json_reply(200, R"({"data":[{"id":"glm-5.3-flash"}]})"));
  // Makes the account listing fail. The catalog must still return its six built-in entries and
  // only log a warning.
  source.fake->failing = true;
  // Has to exist before the catalog runs in order to collect its events.
  vok_os::log::Capture capture;
  const auto list = catalog::catalog();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[5].detail, "Environment key set");
  EXPECT_TRUE(list[5].ready);
  bool warned = false;
  for (const auto& e : capture.events())
    if (e.target == "vok_model::catalog" && e.message == "model accounts could not be listed")
      warned = e.fields.size() == 1 && e.fields[0].first == "error" &&
               e.fields[0].second == "accounts error: Could not read model accounts.";
  EXPECT_TRUE(warned);
}

// The OpenCode Go list is asked alone, once every other probe has answered: while an endpoint
// still waits for its answer, the service hears nothing.
TEST_F(CatalogE2e, OpenCodeGoIsAskedAfterTheOtherProbes) {
  fake::Server lab;
  auto held = lab.gate();
  lab.reply(fake::Script{fake::Wait{held},
                         fake::Send{json_reply(200, R"({"data":[{"id":"lab-model"}]})")}});
  env.set("VOK_ENDPOINTS", fmt::format("lab={}/v1", lab.base())).set("LAB_API_KEY", "sk-lab");
  source.fake->keys["OPENCODE_GO_API_KEY"] = "sk-go";
  go.reply(json_reply(200, R"({"data":[{"id":"kimi-k2.7-code"}]})"));
  std::vector<Backend> got;
  // The catalog blocks on the held endpoint, so it runs on its own thread while this one watches
  // the servers and opens the gate.
  std::thread run([&] { got = catalog::catalog(); });
  ASSERT_TRUE(lab.wait_requests(1));
  // Waiting for lab's request first proves that the probes are under way; 300 ms of silence then
  // shows that OpenCode Go is waiting for them. The pause must stay shorter than the endpoint
  // probe's time limit, since a probe that gave up would let the request through.
  EXPECT_FALSE(go.wait_requests(1, std::chrono::milliseconds(300)));
  held->open();
  run.join();
  EXPECT_EQ(go.requests().size(), 1u);
}

TEST_F(CatalogE2e, EndpointsInListOrderWhateverOrderTheyAnswer) {
  // Held by pointer, so a growing vector does not move a running server.
  std::vector<std::unique_ptr<fake::Server>> servers;
  std::vector<std::shared_ptr<fake::Gate>> gates;
  std::string list;
  for (int i = 0; i < 5; ++i) {
    servers.push_back(std::make_unique<fake::Server>());
    gates.push_back(servers.back()->gate());
    // Doubled braces are fmt's escape for one literal brace: for i = 2 the body is
    // {"data":[{"id":"m2"}]}.
    servers.back()->reply(fake::Script{
        fake::Wait{gates.back()},
        fake::Send{json_reply(200, fmt::format(R"({{"data":[{{"id":"m{}"}}]}})", i))}});
    list += fmt::format("{}e{}={}", i ? "," : "", i, servers.back()->base());
    // The variable is the endpoint's name in capitals plus _API_KEY, so e2 reads E2_API_KEY.
    env.set(fmt::format("E{}_API_KEY", i), "k");
  }
  env.set("VOK_ENDPOINTS", list);
  std::vector<Backend> got;
  std::thread run([&] { got = catalog::catalog(); });
  // Answer in reverse order, each once its request is there.
  for (int i = 4; i >= 0; --i) {
    // The last server's request must arrive while all the gates are still shut, which requires the
    // endpoints to be probed at the same time. Asked one by one, e0 would block and e4 would hear
    // nothing.
    ASSERT_TRUE(servers[i]->wait_requests(1));
    gates[i]->open();
  }
  run.join();
  // Six built-in entries plus five endpoints, which fill indexes 6 to 10 in the order of
  // VOK_ENDPOINTS, although e4 answered first.
  ASSERT_EQ(got.size(), 11u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[6 + i].provider, fmt::format("e{}", i));
    EXPECT_EQ(got[6 + i].models, Names{fmt::format("m{}", i)});
  }
}

}  // namespace
}  // namespace vok_model
