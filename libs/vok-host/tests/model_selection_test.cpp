// Model selections: display texts, canonical and requested specs and the reverse lookup,
// from one provider list.
#include "vok_host/model_selection.hpp"

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"

namespace vok_host {
namespace {

using vok_protocol::ModelProvider;
using vok_protocol::ModelSelection;

const std::vector<ModelProvider> kProviders = {
    {"anthropic",
     "Anthropic API",
     std::nullopt,
     {{"claude-sonnet-5-5", "Sonnet", {{"low", "Low"}, {"high", "High"}}, "low"},
      {"a@b", "At", {}, std::nullopt},
      {"a", "A", {{"b", "B effort"}}, std::nullopt}}},
    {"other",
     "Other",
     "conn-1",
     {{"claude-sonnet-5-5", "Sonnet again", {{"max", "Max"}}, std::nullopt}}},
};

TEST(ModelSelection, DisplayAndCanonical) {
  struct Case {
    ModelSelection selection;
    std::optional<std::string> display, canonical;
    std::string requested;
  };
  const Case cases[] = {
      {{"claude-sonnet-5-5", std::nullopt},
       "Anthropic API \u00b7 Sonnet",
       "claude-sonnet-5-5",
       "claude-sonnet-5-5"},
      {{"claude-sonnet-5-5", "high"},
       "Anthropic API \u00b7 Sonnet \u00b7 High",
       "claude-sonnet-5-5@high",
       "claude-sonnet-5-5@high"},
      // Only the first model of the model spec counts, though a later one lists the effort.
      {{"claude-sonnet-5-5", "max"}, std::nullopt, std::nullopt, "claude-sonnet-5-5@max"},
      {{"gpt-9", std::nullopt}, std::nullopt, std::nullopt, "gpt-9"},
      {{"gpt-9", "low"}, std::nullopt, std::nullopt, "gpt-9@low"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection_display(kProviders, c.selection), c.display) << c.requested;
    EXPECT_EQ(canonical_selection(kProviders, c.selection), c.canonical) << c.requested;
    EXPECT_EQ(requested_model_spec(c.selection), c.requested);
  }
  EXPECT_EQ(selection_display({}, {"claude-sonnet-5-5", std::nullopt}), std::nullopt);
}

TEST(ModelSelection, ReverseLookup) {
  const std::pair<std::string, std::optional<ModelSelection>> cases[] = {
      {"claude-sonnet-5-5@high", ModelSelection{"claude-sonnet-5-5", "high"}},
      {"claude-sonnet-5-5", ModelSelection{"claude-sonnet-5-5", std::nullopt}},
      // Unlike the forward lookup, the walk goes on to a later model of the same model spec.
      {"claude-sonnet-5-5@max", ModelSelection{"claude-sonnet-5-5", "max"}},
      {"claude-sonnet-5-5@medium", std::nullopt},
      {"claude-sonnet-5-5@", std::nullopt},
      // The exact model spec is tried before the "@" split, model by model.
      {"a@b", ModelSelection{"a@b", std::nullopt}},
      {"nothing", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(selection_for_canonical(kProviders, text), want) << text;
  EXPECT_EQ(selection_for_canonical({}, "a"), std::nullopt);
}

TEST(ModelSelection, JsonForms) {
  namespace json = vok_core::json;
  EXPECT_EQ(
      json::to_text(kProviders[1]).value(),
      R"({"id":"other","title":"Other","connectionId":"conn-1","models":[{"spec":"claude-sonnet-5-5","title":"Sonnet again","efforts":[{"id":"max","title":"Max"}]}]})");
  EXPECT_EQ(json::to_text(ModelSelection{"m", std::nullopt}).value(), R"({"spec":"m"})");
  EXPECT_EQ(json::from_text<ModelSelection>(R"({"spec":"m","effortId":"e","x":1})").value(),
            (ModelSelection{"m", "e"}));
  EXPECT_FALSE(json::from_text<ModelSelection>(R"({"effortId":"e"})"));
}

}  // namespace
}  // namespace vok_host
