// The catalog's records (their exact JSON), the retired-model list and the subscription
// entries.
#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_model/catalog/backend.hpp"
#include "vok_model/catalog/retired_models.hpp"
#include "vok_model/catalog/subscription.hpp"
#include "vok_model/cli/status.hpp"

namespace vok_model::catalog {
namespace {

namespace json = vok_core::json;

TEST(CatalogRecords, JsonForms) {
  struct Case {
    Backend backend;
    std::string text;
  };
  // "fix" is written as null when unset, whereas "identity", "model_options", "step" and a model's
  // "default_effort" are left out. The text is compared as a whole, so the key order is pinned as
  // well.
  const Case cases[] = {
      {Backend{.provider = "ollama",
               .label = "Ollama",
               .kind = BackendKind::Local,
               .detail = "not running",
               .fix = "ollama serve"},
       R"({"provider":"ollama","label":"Ollama","kind":"local","ready":false,"detail":"not running","fix":"ollama serve","models":[]})"},
      {Backend{.provider = "openai",
               .label = "OpenAI API",
               .kind = BackendKind::Api,
               .ready = true,
               .detail = "key set",
               .models = {"gpt-5"}},
       R"({"provider":"openai","label":"OpenAI API","kind":"api","ready":true,"detail":"key set","fix":null,"models":["gpt-5"]})"},
      {Backend{.provider = "claude",
               .label = "Claude subscription",
               .identity = "a@b",
               .kind = BackendKind::Subscription,
               .detail = "d",
               .models = {"x"},
               .model_options = {{"x", "X", {}, std::nullopt}, {"y", "Y", {"low"}, "low"}},
               .step = "sign_in"},
       R"({"provider":"claude","label":"Claude subscription","identity":"a@b","kind":"subscription","ready":false,"detail":"d","fix":null,"models":["x"],"model_options":[{"id":"x","label":"X","efforts":[]},{"id":"y","label":"Y","efforts":["low"],"default_effort":"low"}],"step":"sign_in"})"},
      {Backend{.provider = "lab", .label = "lab", .kind = BackendKind::Endpoint},
       R"({"provider":"lab","label":"lab","kind":"endpoint","ready":false,"detail":"","fix":null,"models":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(c.backend).value(), c.text);
    // Reading back must fill left-out keys with their defaults, or the records would not compare
    // equal.
    EXPECT_EQ(json::from_text<Backend>(c.text).value(), c.backend);
  }
}

TEST(RetiredModels, LatestSpellingsAndProvidersApart) {
  // A name without a tag and the same name with ":latest" count as one model, and retiring it
  // again changes nothing. The ":2b" tag is another model and stays.
  retire("ollama", "gemma-retired:latest");
  retire("ollama", "gemma-retired");
  retire("ollama", "gemma-retired:latest");
  std::vector<Backend> entries = {
      {.provider = "ollama",
       .ready = true,
       .detail = "running",
       .models = {"gemma-retired", "qwen", "gemma-retired:latest", "gemma-retired:2b"}},
      {.provider = "ollama~3f0c1b9e-0000-4000-8000-000000000000", .models = {"gemma-retired"}},
      {.provider = "claude",
       .models = {"gemma-retired"},
       .model_options = {{"gemma-retired", "G", {}, {}}}},
  };
  // Retired after the entries were built: the filter works with the list as it is when
  // without_retired runs.
  retire("claude", "gemma-retired");
  // The entries are edited in place. Matching goes by the full provider key, so the entry with "~"
  // in its key keeps the model that "ollama" lost.
  without_retired(entries);
  EXPECT_EQ(entries[0].models, (std::vector<std::string>{"qwen", "gemma-retired:2b"}));
  // Losing models does not touch readiness or detail.
  EXPECT_TRUE(entries[0].ready);
  EXPECT_EQ(entries[0].detail, "running");
  EXPECT_EQ(entries[1].models, (std::vector<std::string>{"gemma-retired"}));
  EXPECT_TRUE(entries[2].models.empty());
  // The model is stored twice, by name and as an option, and both have to go.
  EXPECT_TRUE(entries[2].model_options.empty());
}

TEST(Subscription, EntriesFromStatus) {
  using cli::Cli;
  struct Case {
    cli::CliStatus status;
    // Unset and empty differ: without options a built-in list is used, such as "default" for
    // Codex, while an empty list is taken as it is and leaves no models.
    std::optional<std::vector<ModelOption>> options;
    bool ready;
    std::optional<std::string> fix, step;
    std::vector<std::string> models;
  };
  const std::vector<std::string> claude_models = {"sonnet", "opus", "fable"};
  // The first flag of a status outranks the second: with false and true the step is "install", not
  // "sign_in". A ready entry has neither step nor fix.
  const Case cases[] = {
      {{Cli::Claude, true, false, "not signed in", {}},
       {},
       false,
       "claude auth login",
       "sign_in",
       claude_models},
      {{Cli::Claude, false, true, "x", {}},
       {},
       false,
       "npm install -g @anthropic-ai/claude-code",
       "install",
       claude_models},
      {{Cli::Codex, true, true, "ChatGPT", "me@x"}, {}, true, {}, {}, {"default"}},
      {{Cli::Codex, true, true, "ChatGPT", {}}, std::vector<ModelOption>{}, true, {}, {}, {}},
      {{Cli::Codex, false, false, "not installed", {}},
       {},
       false,
       "npm install -g @openai/codex",
       "install",
       {"default"}},
  };
  for (const auto& c : cases) {
    const Backend b = subscription(c.status, c.options);
    EXPECT_EQ(b.ready, c.ready);
    EXPECT_EQ(b.fix, c.fix);
    EXPECT_EQ(b.step, c.step);
    EXPECT_EQ(b.models, c.models);
    // Detail and identity are passed on from the status as they are, the empty ones included.
    EXPECT_EQ(b.detail, c.status.detail);
    EXPECT_EQ(b.identity, c.status.identity);
    EXPECT_EQ(b.kind, BackendKind::Subscription);
  }
  const Backend claude = subscription({Cli::Claude, true, false, "", {}}, std::nullopt);
  EXPECT_EQ(claude.label, "Claude subscription");
  // Index 1 is "opus", by the order of claude_models. It has no default effort, so that key is
  // left out.
  EXPECT_EQ(json::to_text(claude.model_options[1]).value(),
            R"({"id":"opus","label":"Opus","efforts":["low","medium","high","xhigh","max"]})");
  EXPECT_EQ(subscription({Cli::Codex, true, true, "", {}}, std::vector<ModelOption>{}).label,
            "ChatGPT subscription (Codex)");
  // An empty option list drops the whole key instead of writing an empty array.
  EXPECT_EQ(
      json::to_text(subscription({Cli::Codex, true, true, "", {}}, std::vector<ModelOption>{}))
          .value()
          .find("model_options"),
      std::string::npos);
}

TEST(Cli, OfAndModelLabels) {
  EXPECT_EQ(cli::cli_of("claude"), cli::Cli::Claude);
  EXPECT_EQ(cli::cli_of("codex"), cli::Cli::Codex);
  // The name has to match exactly, upper and lower case included.
  EXPECT_EQ(cli::cli_of("Claude"), std::nullopt);
  EXPECT_EQ(cli::cli_of("claude-code"), std::nullopt);
  // Each part between hyphens gets a capital first letter. An empty part stays empty, so "a--b"
  // becomes "A--B", and a part that starts with a digit is unchanged.
  const std::pair<std::pair<cli::Cli, std::string>, std::string> cases[] = {
      {{cli::Cli::Codex, "opus"}, "Opus"},
      {{cli::Cli::Claude, "claude-opus-4"}, "Claude-Opus-4"},
      {{cli::Cli::Claude, "a--b"}, "A--B"},
      {{cli::Cli::Codex, "gpt-5-codex"}, "Gpt-5-Codex"},
      {{cli::Cli::Claude, "fable"}, "Fable"},
      {{cli::Cli::Codex, "default"}, "Default"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cli::model_label(in.first, in.second), out);
}

}  // namespace
}  // namespace vok_model::catalog
