// The diagram tool through its adapter interface, with an in-memory blob resolver standing in
// for the store's blob folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_tools/diagram/tool.hpp"

namespace {

using vok_tools::ActionOutput;
using vok_tools::AdapterError;
using vok_tools::Result;
using vok_tools::RunCtx;
using vok_tools::Value;
using vok_tools::diagram::Diagrams;

// The shared map resolver, remembering which ids were read.
class RecordingBlobs final : public vok_tools::testing::MapBlobs {
 public:
  void put(std::string id, std::string bytes) { blobs[std::move(id)] = std::move(bytes); }
  // The id is noted before the lookup, so a read that fails is recorded as well.
  Result<std::string> read(std::string_view id) const override {
    asked.emplace_back(id);
    return MapBlobs::read(id);
  }
  // Mutable because read() is const in the resolver interface, yet has to note each id.
  mutable std::vector<std::string> asked;
};

// Each test gets a fresh tool and an empty blob map, so ids noted in one test can't show up in
// another. Blobs put in before a call are visible to it, as run() builds its context on the same
// resolver.
class DiagramTool : public ::testing::Test {
 protected:
  // The input is taken by value, so a test can pass the same Value again after changing one field.
  Result<ActionOutput> run(std::string_view action, Value input) {
    RunCtx ctx(blobs);
    return tool.run(action, std::move(input), ctx, vok_os::sync::CancelToken::never());
  }
  // The display text of a failed call.
  std::string failure(std::string_view action, Value input) {
    // A call that succeeds returns a text too, instead of reading an error that isn't there. The
    // comparison then fails and shows the output that came back.
    auto r = run(action, std::move(input));
    if (r) return "succeeded: " + r->output->dump();
    return r.error().message();
  }
  // Makes a complete input of three strings. Cases with a missing or mistyped field build their
  // Value by hand.
  Value create_input(std::string kind, std::string title, std::string source) {
    return Value{{"kind", kind}, {"title", title}, {"source", source}};
  }

  Diagrams tool;
  RecordingBlobs blobs;
};

TEST_F(DiagramTool, DescribesItself) {
  EXPECT_EQ(tool.name(), "diagram");
  EXPECT_EQ(tool.summary(), std::nullopt);
  EXPECT_TRUE(tool.continued(std::vector<std::string>{"w1"}).empty());
  const auto health = tool.health(vok_os::sync::CancelToken::never());
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(health.detail, "");

  const auto actions = tool.actions();
  ASSERT_EQ(actions.size(), 2u);
  // The whole descriptor is compared as text, so key order, the list of kinds and every
  // description are fixed here. A change to the wording or a new kind has to be made in this text
  // as well.
  EXPECT_EQ(
      vok_core::json::to_text(actions[0]).value(),
      R"j({"name":"diagram.create","summary":"store a diagram (Mermaid source) as an artifact after checking its structure; sequence, class, state and er kinds use those Mermaid types, the others a flowchart","risk":"read","input_schema":{"type":"object","required":["kind","title","source"],"properties":{"kind":{"type":"string","enum":["flowchart","sequence","class","state","er","component","dependency","architecture","orchestration"]},"title":{"type":"string"},"source":{"type":"string","description":"Mermaid text, starting with its type line (flowchart LR, sequenceDiagram, classDiagram, stateDiagram-v2, erDiagram)"},"revises":{"type":"string","description":"art:<id> of the diagram this one replaces"}}},"output_schema":{"type":"object"},"reuse":"stable"})j");
  EXPECT_EQ(
      vok_core::json::to_text(actions[1]).value(),
      R"({"name":"diagram.read","summary":"read a stored diagram's source and metadata","risk":"read","input_schema":{"type":"object","required":["artifact"],"properties":{"artifact":{"type":"string","description":"art:<id> of the diagram"}}},"output_schema":{"type":"object"},"reuse":"stable"})");
}

// An unknown name under the tool's own prefix and a name from another tool get the same error.
TEST_F(DiagramTool, UnknownAction) {
  EXPECT_EQ(failure("diagram.delete", Value::object()), "unknown action: diagram.delete");
  EXPECT_EQ(failure("web.search", Value::object()), "unknown action: web.search");
}

// The kind goes through the lenient parse, the title is trimmed, and blank lines and spaces around
// the source are dropped. The count of 2 covers the cleaned source alone: the metadata line added
// in the stored content isn't counted.
TEST_F(DiagramTool, CreatesTheStoredArtifact) {
  auto r = run("diagram.create", create_input(" Sequence Diagram ", "  Login / Logout ",
                                              "\n  sequenceDiagram\nA->>B: hi  \n\n"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      r->output->dump(),
      R"({"stored":"login-logout.mmd","kind":"sequence","title":"Login / Logout","version":1,"revises":null,"lines":2})");
  ASSERT_EQ(r->produced.size(), 1u);
  const auto& produced = r->produced[0];
  EXPECT_EQ(produced.kind, vok_core::ArtifactKind::other("diagram"));
  EXPECT_EQ(produced.name, "login-logout.mmd");
  EXPECT_EQ(produced.content,
            "%% vok-diagram {\"kind\":\"sequence\",\"title\":\"Login / Logout\",\"version\":1,"
            "\"revises\":null}\nsequenceDiagram\nA->>B: hi\n");
  EXPECT_EQ(produced.provenance, std::nullopt);
  EXPECT_EQ(produced.path, std::nullopt);
  EXPECT_FALSE(produced.pre_change);
  EXPECT_TRUE(r->pictures.empty());
  EXPECT_EQ(r->command, std::nullopt);
  // Without "revises" there is no reason to read any blob.
  EXPECT_TRUE(blobs.asked.empty());

  // A title without letters or digits still names a file.
  auto untitled = run("diagram.create", create_input("er", "???", "erDiagram\nA ||--o{ B : has"));
  ASSERT_TRUE(untitled);
  EXPECT_EQ((*untitled->output)["stored"], "diagram.mmd");
  EXPECT_EQ((*untitled->output)["lines"], 2);
}

// The checks run in a fixed order, kind, then title, then source, and the first that fails decides
// the error. Only the source check reports several problems at once, joined by "; ".
TEST_F(DiagramTool, RefusesBadKindsTitlesAndSources) {
  struct Case {
    Value input;
    std::string error;
  };
  const std::string prefix = "invalid input for `diagram.create`: ";
  const std::string problems = prefix + "the diagram has problems; fix them and call again: ";
  // A field of the wrong type is treated like a missing one: a kind of 3 reads as an empty kind, a
  // source of 7 as an empty diagram. Issues about the diagram as a whole carry no "line N: "
  // prefix. The kind is quoted trimmed, so " graph " shows as "graph".
  const std::vector<Case> cases = {
      {create_input("journey", "T", "flowchart TD\nA"), prefix + "unknown kind `journey`"},
      {Value{{"kind", 3}, {"title", "T"}}, prefix + "unknown kind ``"},
      {Value::array(), prefix + "unknown kind ``"},
      // A bad kind hides every other problem.
      {create_input(" graph ", " ", ""), prefix + "unknown kind `graph`"},
      {create_input("class", "   ", "classDiagram\nA"), prefix + "a diagram needs a title"},
      {Value{{"kind", "class"}, {"title", 5}, {"source", "classDiagram\nA"}},
       prefix + "a diagram needs a title"},
      {create_input("sequence", "S", "sequenceDiagram\nA->>B: x\nelse"),
       problems + "line 3: `else` outside a block"},
      {create_input("flowchart", "F", "flowchart TD"),
       problems + "the diagram has a header and nothing else"},
      {Value{{"kind", "flowchart"}, {"title", "F"}}, problems + "the diagram is empty"},
      {Value{{"kind", "flowchart"}, {"title", "F"}, {"source", 7}},
       problems + "the diagram is empty"},
      {create_input("component", "C", "sequenceDiagram\n#\nsubgraph x"),
       problems +
           "line 1: a component diagram is written as `flowchart`, not `sequenceDiagram`; line 2: "
           "expected a node, an edge or a statement, found `#`; line 3: `subgraph` is never "
           "closed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure("diagram.create", c.input), c.error) << c.input.dump();
}

TEST_F(DiagramTool, ListsEveryIssueWithoutACap) {
  std::string source = "flowchart TD\n";
  for (int i = 0; i < 500; ++i) source += "#\n";
  const std::string error = failure("diagram.create", create_input("flowchart", "F", source));
  EXPECT_NE(error.find("line 501: expected a node"), std::string::npos);
  // 500 issues need 499 separators, and the fixed text in front ("has problems; fix them") adds
  // one more: 499 + 1 = 500.
  EXPECT_EQ(std::count(error.begin(), error.end(), ';'), 500);
}

// The new version is the old one plus one, here 4 + 1 = 5, and the id is stored without its
// prefix. The old diagram may be of another kind: a flowchart replaces a state diagram here. What
// the old one itself revised is not carried over.
TEST_F(DiagramTool, Revisions) {
  blobs.put("abc",
            "%% vok-diagram {\"kind\":\"state\",\"title\":\"Old\",\"version\":4,"
            "\"revises\":\"zzz\"}\nstateDiagram-v2\n[*] --> A\n");
  blobs.put("plain", "graph TD\nA --> B\n");
  // The explicit length of 10 is needed: built from the literal alone, the string would end before
  // the first zero byte.
  blobs.put("picture", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  blobs.put("prose", "Hello, world.\n");

  auto input = create_input("flowchart", "New", "flowchart LR\nA --> B");
  // Spaces around the value and repeated "art:" prefixes are removed, so the resolver is asked for
  // "abc".
  input["revises"] = "  art:art:abc ";
  auto r = run("diagram.create", input);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      r->output->dump(),
      R"({"stored":"new.mmd","kind":"flowchart","title":"New","version":5,"revises":"abc","lines":2})");
  EXPECT_EQ(r->produced.at(0).content,
            "%% vok-diagram {\"kind\":\"flowchart\",\"title\":\"New\",\"version\":5,"
            "\"revises\":\"abc\"}\nflowchart LR\nA --> B\n");
  EXPECT_EQ(blobs.asked, std::vector<std::string>{"abc"});

  // A plain Mermaid artifact counts as version 1.
  input["revises"] = "plain";
  EXPECT_EQ((*run("diagram.create", input)->output)["version"], 2);

  // "art:" alone and a non-string are no revision: nothing is looked up.
  for (Value revises : {Value("art:"), Value(" art:art: "), Value(12), Value(nullptr)}) {
    input["revises"] = revises;
    auto none = run("diagram.create", input);
    ASSERT_TRUE(none) << revises.dump();
    EXPECT_EQ((*none->output)["version"], 1);
    EXPECT_TRUE((*none->output)["revises"].is_null());
  }
  // Still just the two reads from above, "abc" and "plain".
  EXPECT_EQ(blobs.asked.size(), 2u);

  // The replaced diagram is checked before the structure; its errors name diagram.read.
  auto broken = create_input("flowchart", "New", "flowchart TD");
  // The source in "broken" is a header and nothing else, which would be refused by itself. Getting
  // these errors instead shows that the lookup comes first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"art:missing", "artifact not found: missing: no such blob"},
      {"picture", "invalid input for `diagram.read`: the artifact is not text"},
      {"prose", "invalid input for `diagram.read`: the artifact is not a diagram"},
  };
  for (const auto& [revises, error] : cases) {
    broken["revises"] = revises;
    EXPECT_EQ(failure("diagram.create", broken), error) << revises;
  }
}

TEST_F(DiagramTool, ReadsStoredAndPlainDiagrams) {
  // The stored blob is made by diagram.create itself, so this also checks that one action can read
  // what the other writes. The metadata is what brings the kind back as architecture, where the
  // "graph" header alone would give flowchart.
  auto created =
      run("diagram.create", create_input("architecture", "Système", "graph TB\nA --> B"));
  ASSERT_TRUE(created);
  blobs.put("stored", created->produced.at(0).content);
  // A plain artifact keeps the line ends inside its source: the CRLF between its lines comes back,
  // and only the one at the end is dropped.
  blobs.put("plain", "classDiagram\r\nA <|-- B\r\n");
  // These bytes aren't valid UTF-8, which gives "not text". The prose below is valid text without
  // a Mermaid type line, which gives "not a diagram".
  blobs.put("picture", "\xff\xd8\xff\xe0");
  blobs.put("prose", "just words");

  auto stored = run("diagram.read", Value{{"artifact", "stored"}});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(
      stored->output->dump(),
      R"({"artifact":"stored","kind":"architecture","title":"Système","version":1,"revises":null,"source":"graph TB\nA --> B"})");
  EXPECT_TRUE(stored->produced.empty());

  auto plain = run("diagram.read", Value{{"artifact", "plain"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(
      plain->output->dump(),
      R"({"artifact":"plain","kind":"class","title":"","version":1,"revises":null,"source":"classDiagram\r\nA <|-- B"})");

  const std::string prefix = "invalid input for `diagram.read`: ";
  // An input that isn't an object gets the same message as one without the field, and a failed
  // lookup passes on the resolver's reason behind the id.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value{{"artifact", "picture"}}, prefix + "the artifact is not text"},
      {Value{{"artifact", "prose"}}, prefix + "the artifact is not a diagram"},
      {Value{{"artifact", "nope"}}, "artifact not found: nope: no such blob"},
      {Value{{"artifact", 5}}, prefix + "missing string field `artifact`"},
      {Value::object(), prefix + "missing string field `artifact`"},
      {Value("stored"), prefix + "missing string field `artifact`"},
  };
  for (const auto& [input, error] : cases)
    EXPECT_EQ(failure("diagram.read", input), error) << input.dump();
}

}  // namespace
