// The desktop's tool wording from tables of cases.
#include "vok_desktop/workspace/words.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_runtime/approval/request.hpp"

namespace {

using vok_desktop::workspace::Words;

// Checks how tool activity is put into words for a person: results, running calls, approval
// questions and the choice between card and line. A missing wording is a valid answer, and the
// tests check it as carefully as a present one. The first test covers agent results, whose wording
// is taken from the text itself. The second covers the tools whose wording depends on the action
// name and on success.
TEST(DesktopWords, AgentsResultsTable) {
  const Words words;
  struct Case {
    const char* text;
    std::optional<std::string> wording;
  };
  // The task id is cut out and the rest kept: "writer done task t-1 for the bakery" becomes
  // "writer finished for the bakery". No wording comes back for the id "x-1" or for a line without
  // an agent's name. Text after the first line is dropped, and an unknown state such as "odd" is
  // kept as it stands.
  const Case cases[] = {
      {"writer queued task t-7f3a9c21: Draft the welcome note",
       "writer has it: Draft the welcome note"},
      {"writer done task t-1 for the bakery", "writer finished for the bakery"},
      {"writer done task x-1: ok", std::nullopt},
      {"queued task t-1", std::nullopt},
      {"writer waiting task t-2\r\nmore lines", "writer is waiting"},
      {"writer odd task t-3: x", "writer odd: x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(words.result("agents.assign", true, c.text), c.wording) << c.text;
  // For a failed call the text is not parsed, so any input gives the same line.
  EXPECT_EQ(words.result("agents.assign", false, "anything"), "Not done this way; trying another");
}

TEST(DesktopWords, ToolTables) {
  const Words words;
  EXPECT_EQ(words.result("cad.build", true, ""), "Model is ready");
  // An unlisted action after "cad." still gets the family's wording, but the bare "cad" below gets
  // none.
  EXPECT_EQ(words.result("cad.other", true, ""), "Model is ready");
  EXPECT_EQ(words.result("cad.draw", false, ""), "Drawings unchanged");
  EXPECT_EQ(words.result("cad", true, ""), std::nullopt);
  EXPECT_EQ(words.result("games.build", true, ""), std::nullopt);
  EXPECT_EQ(words.call("meshy.status", nlohmann::ordered_json::object()), "Checking 3D asset");
  // Only the tables' tools are worded while they run and when they end; every other tool is
  // said by the general labels.
  for (const char* action :
       {"games.prepare", "games.remove", "design.list", "design.read", "design.read_text",
        "design.create", "design.propose", "design.export_html", "blender.prepare",
        "blender.render", "blender.remove"}) {
    EXPECT_EQ(words.result(action, true, "ready=true, version=3.2.3"), std::nullopt) << action;
    EXPECT_EQ(words.result(action, false, ""), std::nullopt) << action;
    // The check on running calls leaves out the games actions; for them just the results are
    // checked above.
    if (std::string_view(action).starts_with("games.")) continue;
    EXPECT_EQ(words.call(action, nlohmann::ordered_json::object()), std::nullopt) << action;
  }
  // One request is reused and only its action changes, so each wording below follows from the
  // action alone.
  vok_runtime::approval::ApprovalRequest request{};
  request.action = "meshy.status";
  // An action may have a wording while it runs and none for approval, as "meshy.status" shows.
  EXPECT_EQ(words.approval(request), std::nullopt);
  request.action = "games.build";
  EXPECT_EQ(words.approval(request),
            "Build a new game revision in this project. Keep earlier games");
  request.action = "games.prepare";
  EXPECT_EQ(words.approval(request),
            "Set up Godot on this computer with its installed Godot 3: nothing is downloaded");
  request.action = "cad.prepare";
  EXPECT_EQ(words.approval(request),
            "Set up CAD on the project's computer with its installed FreeCAD: nothing is "
            "downloaded. First setup can take a few minutes.");
  // The design and Blender tools are asked about in words, never as the raw call.
  for (const char* action : {"design.create", "design.propose", "design.export_html",
                             "blender.prepare", "blender.render", "blender.remove"}) {
    request.action = action;
    const auto line = words.approval(request);
    // Stops the test here when there is no wording, because the lines below dereference it.
    ASSERT_TRUE(line.has_value()) << action;
    // A parenthesis, an equals sign or the action's own name would show that the raw call had
    // leaked into the question.
    EXPECT_EQ(line->find('('), std::string::npos) << *line;
    EXPECT_EQ(line->find('='), std::string::npos) << *line;
    EXPECT_EQ(line->find(action), std::string::npos) << *line;
  }
  // The design tool's made designs and proposals are drawn as cards; its other calls are lines.
  EXPECT_TRUE(words.card("design.create"));
  EXPECT_TRUE(words.card("design.propose"));
  EXPECT_TRUE(words.card("blender.render"));
  EXPECT_FALSE(words.card("blender.prepare"));
  EXPECT_FALSE(words.card("design.read"));
  EXPECT_FALSE(words.card("cad.build"));
}

}  // namespace
