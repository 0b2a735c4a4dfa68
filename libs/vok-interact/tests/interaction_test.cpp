// Reading model texts, and unique project names.
#include <gtest/gtest.h>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/names/names.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_interact::interaction {
namespace {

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
      // An account id in its other written forms names the account too.
      {"claude~0123456789abcdef0123456789abcdef:m",
       {"claude~0123456789abcdef0123456789abcdef", "m"}},
      {"claude~{00000000-0000-4000-8000-000000000000}:m",
       {"claude~{00000000-0000-4000-8000-000000000000}", "m"}},
      // Not provider names: the whole text is a model of the current provider.
      {"Openai:gpt", {"ollama", "Openai:gpt"}},
      {"open ai~00000000-0000-4000-8000-000000000000",
       {"ollama", "open ai~00000000-0000-4000-8000-000000000000"}},
      {"claude~0123:m", {"ollama", "claude~0123:m"}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_spec(c.text, vok, std::nullopt), c.spec) << c.text;
  // The composed provider names a bare model's provider; the environment is not read here.
  clean.env.set("VOK_PROVIDER", "openai");
  EXPECT_EQ(model_spec("sonnet", vok, "anthropic"),
            (std::pair<std::string, std::string>{"anthropic", "sonnet"}));
  EXPECT_EQ(model_spec("sonnet", vok, std::nullopt),
            (std::pair<std::string, std::string>{"ollama", "sonnet"}));
  EXPECT_EQ(model_spec("openai:gpt", vok, "anthropic"),
            (std::pair<std::string, std::string>{"openai", "gpt"}));
}

TEST(UniqueName, CountsFromTwoAndMindsCase) {
  auto named = [](std::vector<std::string> names) {
    std::vector<Project> out;
    for (auto& n : names) out.push_back(Project::create(n, ""));
    return out;
  };
  EXPECT_EQ(names::unique_name("Notes", named({"Notes", "Notes 2"})), "Notes 3");
  EXPECT_EQ(names::unique_name("Notes", named({"notes"})), "Notes");
}

}  // namespace
}  // namespace vok_interact::interaction
