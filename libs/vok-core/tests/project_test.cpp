// Projects and notes in their JSON forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/project.hpp"

namespace {

namespace json = vok_core::json;
using namespace vok_core;
using namespace vok_core::project;

// Checks how a project travels through the JSON codec in both directions: what a new or changed
// value is written as, what stands in for absent members, and the exact wording of each refusal.
// The refusals go through one helper that turns a read into a single string, "ok" or the error's
// message, so accepted and refused texts can share a table. Notes are checked in the writing
// direction, down to the spelling of their enum values.
std::string project_read_error(std::string_view t) {
  auto r = json::from_text<Project>(t);
  return r ? std::string("ok") : r.error().message();
}

TEST(Project, NewProjectWritesFourMembersAndParentGoesBeforeTheTime) {
  auto p = Project::create("Demo", "");
  const std::string text = *json::to_text(p);
  EXPECT_EQ(text.substr(0, 7), R"({"id":")");
  EXPECT_NE(text.find(R"(","name":"Demo","target":"","created_at":")"), std::string::npos);
  // Four members means that an unset workspace and parent are left out altogether, not written as
  // null.
  EXPECT_EQ(json::parse(text)->size(), 4u);
  p.workspace = "/w";
  p = std::move(p).with_parent(ProjectId("p1"));
  // The second parent replaces the first, so the text below holds p2 alone.
  p = std::move(p).with_parent(ProjectId("p2"));
  const std::string with = *json::to_text(p);
  EXPECT_NE(with.find(R"("target":"","workspace":"/w","parent":"p2","created_at")"),
            std::string::npos);
}

TEST(Project, ReadsWithDefaultsAndTheReaderMessages) {
  auto p = json::from_text<Project>(
      R"({"name":"n","id":"i","workspace":null,"x":{"y":[1]},"created_at":"2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target, "");
  EXPECT_FALSE(p->workspace);
  // The null workspace and the unknown member x both disappear on writing, while the absent target
  // comes back as an empty string.
  EXPECT_EQ(*json::to_text(*p),
            R"({"id":"i","name":"n","target":"","created_at":"2024-01-01T00:00:00Z"})");
  struct Case {
    const char* text;
    const char* outcome;
  };
  // In array form the reported length is the position of the first required element that is
  // lacking. ["i","n"] passes target, workspace and parent by default and stops at created_at,
  // index 5, hence "invalid length 5" for two elements.
  const Case cases[] = {
      {R"({"target":"t","created_at":"2024-01-01T00:00:00Z"})", "missing field `id`"},
      {R"({"id":"i","name":"n"})", "missing field `created_at`"},
      {R"({"id":"i","name":"n","name":"n","created_at":"2024-01-01T00:00:00Z"})",
       "duplicate field `name`"},
      {R"({"id":"i","name":"n","created_at":"2024-01-01T00:00:00"})",
       "invalid value: string \"2024-01-01T00:00:00\", expected an RFC 3339 date and time with an "
       "offset"},
      {R"(["i","n","t","/w","p","2024-01-01T00:00:00Z"])", "ok"},
      {R"(["i","n"])", "invalid length 5, expected struct Project with 6 elements"},
      {R"(["i"])", "invalid length 1, expected struct Project with 6 elements"},
      {R"([])", "invalid length 0, expected struct Project with 6 elements"},
      {R"(["i","n","t","/w","p","2024-01-01T00:00:00Z",1])", "trailing characters"},
      {"[] x", "trailing characters"},
      {R"("p")", "invalid type: string \"p\", expected struct Project"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_read_error(c.text), c.outcome) << c.text;
}

TEST(Note, WritesAllSevenMembers) {
  auto n = Note::create(NoteKind::NextStep, "do it", Author::Agent);
  auto m = Note::create(NoteKind::Fact, "x", Author::Human);
  // Two notes made in a row must get different ids.
  EXPECT_NE(n.id, m.id);
  const std::string text = *json::to_text(n);
  EXPECT_NE(
      text.find(
          R"(","kind":"next_step","body":"do it","author":"agent","cites_invocations":[],"cites_artifacts":[],"created_at":")"),
      std::string::npos);
  EXPECT_EQ(*json::to_text(Author::Human), R"("human")");
}

}  // namespace
