// The model router: tiers from the environment, which tier serves which role, its labels,
// binding to a conversation, and the versioned holder of the router in use.
#include "vok_runtime/router/router.hpp"

#include <gtest/gtest.h>

#include "vok_test/env_guard.hpp"

namespace vok_runtime::router {
namespace {

using events::CallRole;

// The environment of a test: every variable the router reads, unset unless the test sets it.
struct RouterEnv {
  vok_test::EnvGuard env;
  RouterEnv() {
    for (const char* name : {"VOK_PROVIDER", "VOK_MODEL", "VOK_PROVIDER_FAST", "VOK_MODEL_FAST",
                             "VOK_PROVIDER_STRONG", "VOK_MODEL_STRONG"})
      env.unset(name);
    env.set("OPENAI_API_KEY", "test-key");
  }
};

TEST(Router, OneDefaultProviderServesBothTiers) {
  RouterEnv e;
  e.env.set("VOK_PROVIDER", "ollama").set("VOK_MODEL", "small");
  auto router = ModelRouter::from_env();
  ASSERT_TRUE(router) << router.error().message();
  EXPECT_TRUE(router->single_tier());
  EXPECT_EQ(router->label(), router->fast()->describe());
  EXPECT_EQ(router->describe(), router->fast()->describe() + " (single tier)");
  EXPECT_EQ(router->model_id(CallRole::Plan), router->model_id(CallRole::Reason));
  EXPECT_EQ(router->model_id(CallRole::Plan), "small");
}

TEST(Router, ATierWithOnlyAModelUsesTheDefaultProviderName) {
  RouterEnv e;
  e.env.set("VOK_PROVIDER", "openai").set("VOK_MODEL_STRONG", "big-model");
  auto router = ModelRouter::from_env();
  ASSERT_TRUE(router) << router.error().message();
  EXPECT_FALSE(router->single_tier());
  EXPECT_EQ(router->model_id(CallRole::Reason), "big-model");
  EXPECT_NE(router->model_id(CallRole::Classify), "big-model");
  EXPECT_EQ(router->label(),
            router->fast()->describe() + " \u00b7 " + router->strong()->describe());
  EXPECT_EQ(router->describe(), "fast=" + router->fast()->describe() +
                                    " \u00b7 strong=" + router->strong()->describe());
}

TEST(Router, TwoTiersOfOneNameAreStillTwoProviders) {
  RouterEnv e;
  e.env.set("VOK_PROVIDER_FAST", "ollama").set("VOK_PROVIDER_STRONG", "ollama");
  auto router = ModelRouter::from_env();
  ASSERT_TRUE(router) << router.error().message();
  EXPECT_FALSE(router->single_tier());
  const std::string one = router->fast()->describe();
  EXPECT_EQ(router->strong()->describe(), one);
  EXPECT_EQ(router->label(), one + " \u00b7 " + one);
}

TEST(Router, AnUnknownTierProviderFailsTheRouter) {
  RouterEnv e;
  e.env.set("VOK_PROVIDER_FAST", "ollama").set("VOK_PROVIDER_STRONG", "no-such-provider");
  EXPECT_FALSE(ModelRouter::from_env());
  EXPECT_FALSE(tier_from_env("STRONG"));
  auto none = tier_from_env("OTHER");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Router, RolesPickTheirTier) {
  RouterEnv e;
  e.env.set("VOK_MODEL_FAST", "quick").set("VOK_MODEL_STRONG", "deep");
  auto router = ModelRouter::from_env();
  ASSERT_TRUE(router) << router.error().message();
  const std::pair<CallRole, const char*> cases[] = {
      {CallRole::Classify, "quick"},  {CallRole::Plan, "quick"},    {CallRole::Summarize, "quick"},
      {CallRole::Select, "quick"},    {CallRole::Extract, "quick"}, {CallRole::Reason, "deep"},
      {CallRole::Synthesize, "deep"}, {CallRole::Critic, "deep"},
  };
  for (const auto& [role, model] : cases)
    EXPECT_EQ(router->model_id(role), model) << events::role_name(role);
}

TEST(Router, ConversationBindingKeepsStatelessProviders) {
  RouterEnv e;
  e.env.set("VOK_MODEL_STRONG", "deep");
  auto router = ModelRouter::from_env();
  ASSERT_TRUE(router);
  auto bound = router->for_conversation("c-1");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->fast(), router->fast());
  EXPECT_EQ(bound->strong(), router->strong());
}

TEST(Router, CurrentModelCountsSwitches) {
  RouterEnv e;
  auto first = ModelRouter::from_env();
  ASSERT_TRUE(first);
  e.env.set("VOK_MODEL", "other");
  auto second = ModelRouter::from_env();
  ASSERT_TRUE(second);
  CurrentModel current(*first);
  EXPECT_EQ(current.version(), 0u);
  current.set(*second);
  current.set(*second);
  EXPECT_EQ(current.version(), 2u);
  EXPECT_EQ(current.get().fast(), second->fast());
}

}  // namespace
}  // namespace vok_runtime::router
