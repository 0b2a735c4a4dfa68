// Reading model texts, unique project names, the wording of a failed turn, and the pacing of
// a running turn's trace saves.
#include <gtest/gtest.h>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/turn.hpp"
#include "vok_interact/turn_parts.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/trace/stored.hpp"

namespace vok_interact::interaction {
namespace {

using vok_runtime::events::HarnessEvent;
using vok_sdk::VokError;

vok_sdk::Vok facade(const std::filesystem::path& root, std::string model = "mock-script") {
  return VOK_MUST(vok_sdk::Vok::builder()
                      .store_root(root)
                      .provider(std::make_shared<vok_sdk::testing::Recorded>("[]", model))
                      .build());
}

TEST(ModelSpec, ReadsTheThreeForms) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto vok = facade(root.path());  // described "recorded mock-script": no provider word
  struct Case {
    std::string text;
    std::pair<std::string, std::string> spec;
  };
  const std::vector<Case> cases = {
      {"openai:gpt-4o:latest", {"openai", "gpt-4o:latest"}},
      {"llama3:8b", {"ollama", "llama3:8b"}},
      {"claude sonnet extra", {"claude", "sonnet"}},
      {"big model", {"ollama", "big model"}},
      {"mock:", {"mock", ""}},
      {"  qwen  ", {"ollama", "qwen"}},
      {"openai~00000000-0000-4000-8000-000000000000 gpt",
       {"openai~00000000-0000-4000-8000-000000000000", "gpt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_spec(c.text, vok), c.spec) << c.text;
  clean.env.set("VOK_PROVIDER", "anthropic");
  EXPECT_EQ(model_spec("sonnet", vok),
            (std::pair<std::string, std::string>{"anthropic", "sonnet"}));
  EXPECT_FALSE(is_provider("Openai"));
  EXPECT_FALSE(is_provider("open ai~00000000-0000-4000-8000-000000000000"));
}

TEST(UniqueName, CountsFromTwoAndMindsCase) {
  auto named = [](std::vector<std::string> names) {
    std::vector<Project> out;
    for (auto& n : names) out.push_back(Project::create(n, ""));
    return out;
  };
  EXPECT_EQ(unique_name("Notes", named({"Notes", "Notes 2"})), "Notes 3");
  EXPECT_EQ(unique_name("Notes", named({"notes"})), "Notes");
}

TEST(TurnEnd, WordsAFailedTurnForThePerson) {
  const auto ended = [](VokError e) {
    return TurnEnd{.footer = {},
                   .undelivered = {},
                   .outcome = std::move(e),
                   .trace_index = {},
                   .elapsed_ms = 0};
  };
  EXPECT_EQ(
      ended(VokError(VokError::ResultNotStored{.answer = "a", .reason = "disk full"})).error_line(),
      "the answer could not be saved: disk full");
  const auto unusable = ended(vok_runtime::AgentError(
      vok_runtime::AgentError::UnusableReply{.provider = "mock", .detail = "no text"}));
  EXPECT_EQ(unusable.error_line(), "The model's reply could not be used.");
  EXPECT_FALSE(unusable.out_of_credit());

  const auto broke = ended(vok_model::ProviderError(
      vok_model::ProviderError::OutOfCredit{.provider = "acme", .detail = "balance is 0"}));
  ASSERT_TRUE(broke.out_of_credit());
  EXPECT_EQ(*vok_core::json::to_text(*broke.out_of_credit()),
            R"({"provider":"acme","message":"balance is 0","hint":"Add credit to your acme )"
            R"(account, or pick another model."})");
  EXPECT_FALSE(ended(vok_model::ProviderError(vok_model::ProviderError::Overloaded{
                         .provider = "acme", .detail = "busy"}))
                   .out_of_credit());

  vok_runtime::harness::HarnessOutcome stopped;
  stopped.cancelled = true;
  const TurnEnd answered{
      .footer = {}, .undelivered = {}, .outcome = stopped, .trace_index = {}, .elapsed_ms = 0};
  EXPECT_FALSE(answered.error_line());
  EXPECT_FALSE(answered.out_of_credit());
}

TEST(Journal, SavesAtOnceOnlyWhatMattersAndTextAtMostOnceASecond) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto vok = facade(root.path());
  auto recorder = trace::TurnRecorder::shared();
  recorder->start("hi");
  Journal journal(vok.engine()->store(), "s1", 0, trace::TraceMode::Full);
  const HarnessEvent delta{HarnessEvent::TextDelta{"a"}};
  const HarnessEvent context{HarnessEvent::Context{}};
  const HarnessEvent answer{HarnessEvent::Answer{"done", false}};
  journal.saw(context, *recorder);
  EXPECT_EQ(journal.saves(), 0U);
  journal.saw(delta, *recorder);
  journal.saw(delta, *recorder);
  EXPECT_EQ(journal.saves(), 1U);
  journal.saw(answer, *recorder);
  EXPECT_EQ(journal.saves(), 2U);
  EXPECT_TRUE(trace::load_trace(*vok.engine()->store(), "s1", 0));
}

}  // namespace
}  // namespace vok_interact::interaction
