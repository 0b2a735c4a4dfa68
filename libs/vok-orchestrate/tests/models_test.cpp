// The model lanes: which source serves a lane (the current selection, a fixed provider, a
// provider built by name), the lane's conversation, the account rule, one limiter per
// account, the default version, the selection spec and the capacity listing.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_model/capacity/limited.hpp"
#include "vok_orchestrate/models/models.hpp"

namespace vok_orchestrate::models {
namespace {

using vok_os::sync::CancelToken;

// A provider that notes the conversations it is bound to.
class LaneProvider final : public vok_model::Provider {
 public:
  LaneProvider(std::string describe, std::string model)
      : describe_(std::move(describe)), model_(std::move(model)) {}
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::SharedProvider> for_conversation(
      std::string_view conversation) const override {
    std::lock_guard held(mutex_);
    bound_.emplace_back(conversation);
    return vok_model::SharedProvider();
  }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message>,
                                                    std::span<const vok_model::ToolDef>,
                                                    const vok_model::CancelToken&) const override {
    return vok_model::Completion{};
  }
  std::string describe() const override { return describe_; }
  std::string model_id() const override { return model_; }
  std::vector<std::string> bound() const {
    std::lock_guard held(mutex_);
    return bound_;
  }

 private:
  std::string describe_;
  std::string model_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> bound_;
};

std::shared_ptr<vok_model::capacity::Limiter> models_limiter_of(const AgentModels& set) {
  const auto* limited =
      dynamic_cast<const vok_model::capacity::Limited*>(set.router.strong().get());
  return limited ? limited->limiter() : nullptr;
}

TEST(AccountOf, IsTheSpecUpToItsFirstColonOrBlank) {
  EXPECT_EQ(account_of("claude:opus"), "claude");
  EXPECT_EQ(account_of("claude opus"), "claude");
  EXPECT_EQ(account_of("claude"), "claude");
  EXPECT_EQ(account_of("codex~work:gpt"), "codex~work");
  EXPECT_EQ(account_of(""), "");
}

TEST(Models, TheCurrentSelectionServesAnAgentThatNamesNoModelOrTheOneInUse) {
  auto current_provider = std::make_shared<const LaneProvider>("fake m1", "m1");
  auto current = std::make_shared<vok_runtime::router::CurrentModel>(
      vok_runtime::router::ModelRouter(current_provider));
  ModelsBuilder b;
  b.current = current;
  const auto models = std::move(b).build();
  EXPECT_EQ(models->default_version(), current->version());

  for (std::optional<std::string> spec :
       {std::optional<std::string>(), std::optional<std::string>("m1"),
        std::optional<std::string>("fake:m1")}) {
    auto set = models->resolve("p/writer", spec, CancelToken::never());
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ((*set)->model, "m1");
    EXPECT_EQ((*set)->account, "m1");
    EXPECT_FALSE((*set)->session);
  }
  EXPECT_EQ(current_provider->bound(), std::vector<std::string>(3, "agent/p/writer"));
}

TEST(Models, AFixedProviderServesItsSpecEvenWhenItIsTheModelInUse) {
  auto current_provider = std::make_shared<const LaneProvider>("fake m1", "m1");
  auto fixed = std::make_shared<const LaneProvider>("fixed m1", "m1");
  ModelsBuilder b;
  b.current = std::make_shared<vok_runtime::router::CurrentModel>(
      vok_runtime::router::ModelRouter(current_provider));
  b.fixed.emplace("m1", fixed);
  b.default_spec = "m1";
  const auto models = std::move(b).build();
  EXPECT_EQ(models->default_version(), std::nullopt);  // a default is set
  auto set = models->resolve("p/a", "m1", CancelToken::never());
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ((*set)->account, "m1");
  EXPECT_EQ((*set)->model, "m1");
  EXPECT_EQ(models->selection_spec(**set), "m1");
  auto by_default = models->resolve("p/b", std::nullopt, CancelToken::never());
  ASSERT_TRUE(by_default);
  EXPECT_EQ(fixed->bound(), (std::vector<std::string>{"agent/p/a", "agent/p/b"}));
  EXPECT_TRUE(current_provider->bound().empty());
  EXPECT_TRUE(models->validate_selection("m1", CancelToken::never()));
}

TEST(Models, WithoutAnyModelTheAgentIsToldToChooseOne) {
  const auto models = ModelsBuilder{}.build();
  EXPECT_EQ(models->resolve("p/a", std::nullopt, CancelToken::never()).error().message(),
            "no model: set a default model or give the agent one");
  EXPECT_EQ(models->validate_selection("ollama", CancelToken::never()).error().message(),
            "that model, account or reasoning effort is unavailable");
  EXPECT_EQ(models->default_version(), std::nullopt);
}

TEST(Models, SpecsOfOneAccountShareOneLimiter) {
  ModelsBuilder b;
  b.capacities.emplace("ollama", vok_model::capacity::Capacity{.max_concurrent = 2});
  const auto models = std::move(b).build();
  auto a = models->resolve("p/a", "ollama:qwen", CancelToken::never());
  auto c = models->resolve("p/c", "ollama:llama", CancelToken::never());
  ASSERT_TRUE(a && c);
  EXPECT_EQ((*a)->account, "ollama");
  EXPECT_EQ((*a)->model, "qwen");
  EXPECT_EQ((*a)->capacity.max_concurrent, 2u);
  EXPECT_EQ(models_limiter_of(**a), models_limiter_of(**c));
  ASSERT_TRUE(models_limiter_of(**a));
  // Two calls in flight fill the account: a third waits.
  auto first = models_limiter_of(**a)->acquire(CancelToken::never());
  auto second = models_limiter_of(**c)->acquire(CancelToken::never());
  ASSERT_TRUE(first && second);
  CancelToken gave_up;
  gave_up.cancel();
  EXPECT_FALSE(models_limiter_of(**a)->acquire(gave_up));
  const auto listed = models->capacity();
  ASSERT_FALSE(listed.empty());
  EXPECT_TRUE(std::ranges::is_sorted(listed, {}, &vok_model::capacity::CapacitySnapshot::account));
  EXPECT_EQ(std::ranges::count(listed, std::string("ollama"),
                               &vok_model::capacity::CapacitySnapshot::account),
            1);
  EXPECT_TRUE(models->is_current(**a));  // no model account named
  EXPECT_EQ(models->selection_spec(**a), "ollama:qwen");
}

}  // namespace
}  // namespace vok_orchestrate::models
