// Action inputs: artifact references in the strict form of guarded views and the lenient
// form of the others, and the descriptor fingerprint.
#include <gtest/gtest.h>

#include <set>

#include "engine_fakes.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/inputs.hpp"

namespace vok_runtime::engine {
namespace {

using testing::StoreFolder;
using vok_core::Artifact;
using vok_core::ArtifactId;

constexpr std::string_view kProject = "6f1c2a0e-8d4b-4c7e-9a55-0b1e2f3a4b5c";

// Members initialise in declaration order, so the folder must come first, then lenient, which
// opens on its store, then strict, which is derived from lenient. An artifact added once is
// therefore looked up by both views, and a difference in their results comes from the form of the
// lookup.
struct Fixture {
  StoreFolder folder;
  Engine lenient = Engine::create(folder.store, Registry());
  Engine strict = lenient.guarded(std::make_shared<testing::AllowGuard>());

  // Stores an artifact record named `name` whose id is the hash of `content`, created at
  // second `second` of a fixed minute.
  std::string add(std::string_view content, std::string name, int second) {
    // The id depends on the content alone. Two adds may share a name, but they need different
    // content to get different ids.
    auto a = Artifact::create(ArtifactId::of_bytes(content), vok_core::ArtifactKind(),
                              std::move(name), content.size(), vok_core::Provenance());
    // The time is set by hand, so which artifact is newest follows from `second` and not from how
    // fast the test runs. The sum is multiplied into nanoseconds: second 2 gives 1,800,000,002 *
    // 10^9, about 1.8e18, which still fits a signed 64-bit integer.
    a.created_at =
        vok_core::time::DateTime::from_unix_nanos((1'800'000'000LL + second) * 1'000'000'000LL);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(folder.store->projects().put_artifact(kProject, a));
    return a.id.str();
  }
};

// The reference sits between two unrelated members that must survive resolution. "path" comes
// first here but would sort after "artifact", so a check of the first key can tell kept order from
// sorted order.
Value ref(std::string text) {
  return Value{{"path", "a.txt"}, {"artifact", std::move(text)}, {"n", 1}};
}

TEST(ActionInputs, InputsWithoutAReferenceAreUnchanged) {
  Fixture f;
  // The artifact exists, so an input resolved by mistake would come back changed instead of
  // passing as a miss.
  f.add("one", "one.txt", 1);
  // Null, a bare string, an array, a reference under another key and a number under "artifact" all
  // count as having no reference. The strict view must return them as they are too, not refuse
  // them.
  for (const Value& input : {Value(), Value("art:one.txt"), Value::array({"art:one.txt"}),
                             Value{{"path", "art:one.txt"}}, Value{{"artifact", 7}}}) {
    EXPECT_EQ(engine::canonical_input(f.lenient, kProject, input), input);
    EXPECT_EQ(engine::action_input(f.strict, kProject, input).value(), input);
  }
}

TEST(ActionInputs, ReferencesResolveToTheNewestMatch) {
  Fixture f;
  const std::string older = f.add("first", "report.md", 1);
  const std::string newer = f.add("second", "report.md", 2);
  struct Case {
    std::string reference;
    std::string id;
  };
  // Both artifacts share a name, so a name gives the one from second 2, while a full id or its
  // first 12 characters still reaches the older one. "art:" is stripped repeatedly:
  // "art:art:report.md" ends up as "report.md".
  const std::vector<Case> cases = {
      {"report.md", newer},
      {"art:report.md", newer},
      {"art:art:report.md", newer},
      {older, older},
      {"art:" + older.substr(0, 12), older},
  };
  for (const auto& c : cases) {
    const Value expected = ref(c.id);
    EXPECT_EQ(engine::canonical_input(f.lenient, kProject, ref(c.reference)), expected)
        << c.reference;
    auto strict = engine::action_input(f.strict, kProject, ref(c.reference));
    ASSERT_TRUE(strict) << c.reference;
    EXPECT_EQ(*strict, expected);
    // Member order is kept.
    EXPECT_EQ(strict->begin().key(), "path");
  }
  // A prefix shared by both ids resolves to the newer.
  std::size_t common = 0;
  while (older[common] == newer[common]) ++common;
  // With no shared first character the prefix would be empty, and an empty reference names
  // nothing, so there would be no tie to check. The loop above ends because different contents
  // give different ids.
  if (common > 0) {
    EXPECT_EQ(engine::canonical_input(f.lenient, kProject, ref(older.substr(0, common))),
              ref(newer));
  }
  // A view without a guard resolves leniently through action_input too.
  EXPECT_EQ(engine::action_input(f.lenient, kProject, ref(" art:report.md ")).value(), ref(newer));
}

TEST(ActionInputs, BlanksAndEmptyReferences) {
  Fixture f;
  const std::string id = f.add("x", "notes.txt", 1);
  // The lenient form trims; the strict form looks the text up as written.
  EXPECT_EQ(engine::canonical_input(f.lenient, kProject, ref(" art:notes.txt")), ref(id));
  auto strict = engine::action_input(f.strict, kProject, ref(" art:notes.txt"));
  ASSERT_FALSE(strict);
  // Two spaces follow the colon: one belongs to the message, the other is the leading blank of the
  // reference, which the strict form neither trims nor hides.
  EXPECT_EQ(strict.error().message(), "artifact not found:  art:notes.txt");

  // An empty reference names nothing: lenient leaves it, strict refuses it rather than
  // taking the project's newest artifact.
  for (std::string empty : {"", "art:", "art:art:", "  "}) {
    EXPECT_EQ(engine::canonical_input(f.lenient, kProject, ref(empty)), ref(empty)) << empty;
    // For "" and "  " only the lenient half runs here; the strict result for "" is checked after
    // the loop. "art:" and "art:art:" are not blank as written, but nothing is left once the
    // prefixes are gone.
    if (!vok_core::text::trim_white_space(empty).empty()) {
      auto refused = engine::action_input(f.strict, kProject, ref(empty));
      ASSERT_FALSE(refused) << empty;
      EXPECT_TRUE(refused.error().is<AgentError::ArtifactNotFound>());
      EXPECT_EQ(refused.error().message(), "artifact not found: " + empty);
    }
  }
  auto refused = engine::action_input(f.strict, kProject, ref(""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "artifact not found: ");
}

TEST(ActionInputs, MissesDifferByForm) {
  Fixture f;
  f.add("x", "notes.txt", 1);
  // On a miss the lenient form hands the input back with its "art:" prefix still in place.
  EXPECT_EQ(engine::canonical_input(f.lenient, kProject, ref("art:nothing")), ref("art:nothing"));
  auto strict = engine::action_input(f.strict, kProject, ref("art:nothing"));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "artifact not found: art:nothing");
  // Another project's artifacts are not found.
  EXPECT_FALSE(
      engine::action_input(f.strict, "0e9d8c7b-6a5f-4e3d-8c1b-a9f8e7d6c5b4", ref("notes.txt")));
}

TEST(DescriptorFingerprint, HashesTheCompactJson) {
  auto d = vok_core::ActionDescriptor::create("files.write", "Writes a file",
                                              vok_core::RiskTier::Mutate);
  const std::string fp = descriptor_fingerprint(d).value();
  EXPECT_EQ(fp.size(), 64u);
  // The adjacent literals join into one JSON text, which pins the member order and the absence of
  // spaces. Flags, capabilities and grant at their defaults do not appear in it, so writing out a
  // further default member would change the fingerprint of descriptors that never set it.
  EXPECT_EQ(fp, vok_core::hash::blake3_hex(
                    R"({"name":"files.write","summary":"Writes a file","risk":"mutate",)"
                    R"("input_schema":{"type":"object","properties":{}},)"
                    R"("output_schema":{"type":"object"},"reuse":"auto"})"));

  // Each entry makes one edit that must show in the hash. A new descriptor field that matters to
  // the fingerprint needs an entry of its own.
  std::vector<std::function<void(vok_core::ActionDescriptor&)>> changes = {
      [](auto& x) { x.summary = "Writes"; },
      [](auto& x) { x.risk = vok_core::RiskTier::Read; },
      [](auto& x) {
        (*x.input_schema)["properties"]["path"] = Value{{"type", "string"}};
      },
      [](auto& x) { x.output_schema = Value::object(); },
      [](auto& x) { x.reuse = vok_core::Reuse::Volatile; },
      [](auto& x) { x.ask_each_time = true; },
      [](auto& x) { x.person_only = true; },
      [](auto& x) { x.once_a_turn = true; },
      [](auto& x) { x.ends_with_short_reply = true; },
      [](auto& x) { x.capabilities.push_back(vok_core::action::Capability("write files")); },
      [](auto& x) { x.grant = vok_core::GrantKey{.group = "files", .fields = {"path"}}; },
      // Reordering the members of a schema object.
      [](auto& x) {
        x.input_schema = Value{{"properties", Value::object()}, {"type", "object"}};
      },
  };
  // Starting with the unchanged fingerprint makes one insert test two things: it fails if a change
  // leaves the hash as it was, and if two changes give the same hash.
  std::set<std::string> seen = {fp};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Each change starts from a fresh copy, so edits do not pile up and hide one that has no
    // effect.
    auto changed = d;
    changes[i](changed);
    EXPECT_TRUE(seen.insert(descriptor_fingerprint(changed).value()).second) << i;
  }
}

}  // namespace
}  // namespace vok_runtime::engine
