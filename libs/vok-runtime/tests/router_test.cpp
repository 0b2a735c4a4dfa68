// The model router: tiers from the environment, which tier serves which role, its labels,
// binding to a conversation, and the versioned holder of the router in use.
#include "vok_runtime/router/router.hpp"

#include <gtest/gtest.h>

#include "vok_os/env.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_runtime::router {
namespace {

using events::CallRole;
using vok_os::env::Vars;

// The key the OpenAI provider looks up when it is built.
struct RouterEnv {
  vok_test::EnvGuard env;
  // The key goes into the process environment through the guard, not into the Vars that the tests
  // pass to the router, so the guard has to live as long as the test builds providers.
  RouterEnv() { env.set("OPENAI_API_KEY", "test-key"); }
};

TEST(Router, OneDefaultProviderServesBothTiers) {
  RouterEnv e;
  auto router = ModelRouter::from(Vars::of({{"VOK_PROVIDER", "ollama"}, {"VOK_MODEL", "small"}}));
  ASSERT_TRUE(router) << router.error().message();
  EXPECT_TRUE(router->single_tier());
  EXPECT_EQ(router->label(), router->fast()->describe());
  // With a single tier the label is the provider's description alone, and describe adds the
  // suffix, so the two texts differ on purpose.
  EXPECT_EQ(router->describe(), router->fast()->describe() + " (single tier)");
  EXPECT_EQ(router->model_id(CallRole::Plan), router->model_id(CallRole::Reason));
  EXPECT_EQ(router->model_id(CallRole::Plan), "small");
}

TEST(Router, ATierWithOnlyAModelUsesTheDefaultProviderName) {
  RouterEnv e;
  // Only the strong model is named. That tier borrows the provider name openai from the default,
  // while the fast tier keeps the default provider with its own model, so the two become separate.
  auto router =
      ModelRouter::from(Vars::of({{"VOK_PROVIDER", "openai"}, {"VOK_MODEL_STRONG", "big-model"}}));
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
  auto router = ModelRouter::from(
      Vars::of({{"VOK_PROVIDER_FAST", "ollama"}, {"VOK_PROVIDER_STRONG", "ollama"}}));
  ASSERT_TRUE(router) << router.error().message();
  // Both tiers describe themselves in the same words, yet the router does not count as single
  // tier. Equal descriptions therefore do not prove a shared provider, and the label repeats the
  // text.
  EXPECT_FALSE(router->single_tier());
  const std::string one = router->fast()->describe();
  EXPECT_EQ(router->strong()->describe(), one);
  EXPECT_EQ(router->label(), one + " \u00b7 " + one);
}

TEST(Router, AnUnknownTierProviderFailsTheRouter) {
  RouterEnv e;
  const auto vars =
      Vars::of({{"VOK_PROVIDER_FAST", "ollama"}, {"VOK_PROVIDER_STRONG", "no-such-provider"}});
  // The fast tier is valid here, but one tier that cannot be built fails the whole router instead
  // of falling back to the other.
  EXPECT_FALSE(ModelRouter::from(vars));
  EXPECT_FALSE(tier_from(vars, "STRONG"));
  // A tier without variables is no error: the result succeeds and holds nothing. Callers have to
  // test the result first and then its content.
  auto none = tier_from(vars, "OTHER");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Router, RolesPickTheirTier) {
  auto router =
      ModelRouter::from(Vars::of({{"VOK_MODEL_FAST", "quick"}, {"VOK_MODEL_STRONG", "deep"}}));
  ASSERT_TRUE(router) << router.error().message();
  // Five roles go to the fast tier and three to the strong one. The table is written by hand, so a
  // new role needs its own row to be covered.
  const std::pair<CallRole, const char*> cases[] = {
      {CallRole::Classify, "quick"},  {CallRole::Plan, "quick"},    {CallRole::Summarize, "quick"},
      {CallRole::Select, "quick"},    {CallRole::Extract, "quick"}, {CallRole::Reason, "deep"},
      {CallRole::Synthesize, "deep"}, {CallRole::Critic, "deep"},
  };
  for (const auto& [role, model] : cases)
    EXPECT_EQ(router->model_id(role), model) << events::role_name(role);
}

TEST(Router, ConversationBindingKeepsStatelessProviders) {
  auto router = ModelRouter::from(Vars::of({{"VOK_MODEL_STRONG", "deep"}}));
  ASSERT_TRUE(router);
  auto bound = router->for_conversation("c-1");
  ASSERT_TRUE(bound) << bound.error().message();
  // The bound router hands out the very same providers, so binding to a conversation makes no
  // copies of stateless ones.
  EXPECT_EQ(bound->fast(), router->fast());
  EXPECT_EQ(bound->strong(), router->strong());
}

TEST(Router, CurrentModelCountsSwitches) {
  auto first = ModelRouter::from(Vars::of({}));
  ASSERT_TRUE(first);
  auto second = ModelRouter::from(Vars::of({{"VOK_MODEL", "other"}}));
  ASSERT_TRUE(second);
  CurrentModel current(*first);
  EXPECT_EQ(current.version(), 0u);
  current.set(*second);
  // Setting the same router again still counts, so the version goes from 0 to 2. It numbers the
  // calls to set, not the changes of model.
  current.set(*second);
  EXPECT_EQ(current.version(), 2u);
  EXPECT_EQ(current.get().fast(), second->fast());
}

}  // namespace
}  // namespace vok_runtime::router
