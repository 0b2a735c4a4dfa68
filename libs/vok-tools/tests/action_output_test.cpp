/*
 * Builds the values an action run hands back (its output, artifacts, pictures, command and
 * external effect) and checks what their chained builders keep, replace or append. The helpers for
 * the "artifact" argument are checked beside them, both the schema that asks for it and the reader
 * that takes it out of the input or fails with an error naming the action.
 */
#include "vok_tools/action_output.hpp"

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_tools/artifact_input.hpp"

namespace {

using vok_core::artifact::ArtifactKind;
using vok_tools::ActionOutput;
using vok_tools::ProducedArtifact;
using vok_tools::Value;
using Fixed = ArtifactKind::Fixed;

// The name is what follows the last slash, so "build/" gives an empty name while the path is kept
// in full.
TEST(ProducedArtifact, BeforeIsNamedAfterTheLastPathComponent) {
  struct Case {
    std::string path;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"src/app/main.cpp", "main.cpp"},
                                         {"README.md", "README.md"},
                                         {"build/", ""},
                                         {"/abs/x", "x"}}) {
    auto a = ProducedArtifact::before(Fixed::Source, c.path, "old");
    EXPECT_EQ(a.name, c.name) << c.path;
    EXPECT_EQ(a.path, c.path);
    EXPECT_TRUE(a.pre_change);
    EXPECT_EQ(a.content, "old");
    EXPECT_FALSE(a.provenance);
  }
}

TEST(ProducedArtifact, BytesAndAt) {
  auto a = ProducedArtifact::bytes(Fixed::Blob, "chart.png", "\x89PNG");
  EXPECT_EQ(a.kind, ArtifactKind(Fixed::Blob));
  EXPECT_EQ(a.name, "chart.png");
  EXPECT_EQ(a.content, "\x89PNG");
  EXPECT_FALSE(a.path);
  EXPECT_FALSE(a.pre_change);
  // at() is called on an rvalue and returns the artifact, so calls chain. A second call replaces
  // the path: "out/one.png" is gone.
  auto placed = std::move(a).at("out/one.png").at("out/chart.png");
  EXPECT_EQ(placed.path, "out/chart.png");
}

TEST(ActionOutput, StartsWithTheOutputOnly) {
  ActionOutput out(Value{{"ok", true}});
  EXPECT_EQ(out.output->dump(), R"({"ok":true})");
  EXPECT_FALSE(out.command);
  EXPECT_TRUE(out.produced.empty());
  EXPECT_TRUE(out.pictures.empty());
  EXPECT_FALSE(out.effect);
}

// Effect and command hold one value, so the later call wins: "git status" replaces "ls". Artifacts
// and images are lists and keep the order of the calls.
TEST(ActionOutput, BuildersReplaceOrAppend) {
  vok_core::ExternalEffect sent{.id = "msg-1",
                                .state = vok_core::ExternalEffectState::Unconfirmed,
                                .retry_allowed = false,
                                .user_message = std::nullopt};
  vok_core::ExternalEffect confirmed{.id = "msg-2",
                                     .state = vok_core::ExternalEffectState::Confirmed,
                                     .retry_allowed = true,
                                     .user_message = "sent"};
  auto out = ActionOutput(Value::object())
                 .with_effect(sent)
                 .with_effect(confirmed)
                 .with_command({"ls"})
                 .with_command({"git", "status"})
                 .with_artifact(ProducedArtifact::bytes(Fixed::Text, "a.txt", "a"))
                 .with_artifact(ProducedArtifact::bytes(Fixed::Text, "b.txt", "b"))
                 .with_image("image/png", "one")
                 .with_image("image/jpeg", "two");
  EXPECT_EQ(out.effect, confirmed);
  EXPECT_EQ(out.command, (std::vector<std::string>{"git", "status"}));
  ASSERT_EQ(out.produced.size(), 2u);
  EXPECT_EQ(out.produced[0].name, "a.txt");
  EXPECT_EQ(out.produced[1].name, "b.txt");
  ASSERT_EQ(out.pictures.size(), 2u);
  EXPECT_EQ(out.pictures[0].media_type, "image/png");
  EXPECT_EQ(*out.pictures[0].data, "one");
  EXPECT_EQ(out.pictures[1].media_type, "image/jpeg");
  EXPECT_EQ(*out.pictures[1].data, "two");

  // The pointers are compared, not the bytes: equal bytes in two separate buffers would fail here.
  auto copy = out.pictures[1];  // copies share one buffer
  EXPECT_EQ(copy.data.get(), out.pictures[1].data.get());
}

// The dumped text is compared because comparing parsed objects could hide a change in key order.
TEST(ArtifactInput, SchemaKeepsItsKeyOrder) {
  EXPECT_EQ(vok_tools::artifact_input_schema("the diagram to read").dump(),
            R"({"type":"object","required":["artifact"],"properties":{"artifact":)"
            R"({"type":"string","description":"the diagram to read"}}})");
}

// The reader neither trims nor refuses an empty string, so callers must handle " art:ab12 " and ""
// themselves. A wrong type, a missing key, another letter case and an input that is no object all
// end in the same message.
TEST(ArtifactInput, ReadsTheArtifactArgumentUnchanged) {
  EXPECT_EQ(vok_tools::arg_artifact("diagram.read", Value{{"artifact", " art:ab12 "}}).value(),
            " art:ab12 ");
  EXPECT_EQ(vok_tools::arg_artifact("diagram.read", Value{{"artifact", ""}}).value(), "");
  for (const Value& input : {Value{{"artifact", 12}}, Value::object(), Value::array({"artifact"}),
                             Value("artifact"), Value{{"Artifact", "x"}}}) {
    auto r = vok_tools::arg_artifact("diagram.read", input);
    ASSERT_FALSE(r) << input.dump();
    EXPECT_EQ(r.error().message(),
              "invalid input for `diagram.read`: missing string field `artifact`");
  }
}

}  // namespace
