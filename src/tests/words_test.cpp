// The desktop's tool wording from tables of cases.
#include "vok_desktop/workspace/words.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_runtime/approval/request.hpp"

namespace {

using vok_desktop::workspace::Words;

TEST(DesktopWords, AgentsResultsTable) {
  const Words words;
  struct Case {
    const char* text;
    std::optional<std::string> wording;
  };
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
  EXPECT_EQ(words.result("agents.assign", false, "anything"), "Not done this way; trying another");
}

TEST(DesktopWords, ToolTables) {
  const Words words;
  EXPECT_EQ(words.result("cad.build", true, ""), "Model is ready");
  EXPECT_EQ(words.result("cad.other", true, ""), "Model is ready");
  EXPECT_EQ(words.result("cad.draw", false, ""), "Drawings unchanged");
  EXPECT_EQ(words.result("cad", true, ""), std::nullopt);
  EXPECT_EQ(words.result("games.build", true, ""), std::nullopt);
  EXPECT_EQ(words.result("games.prepare", true, "ready=true, version=3.2.3, changed=true"),
            "Godot is ready");
  EXPECT_EQ(words.result("games.prepare", false, ""), "Godot setup did not finish");
  EXPECT_EQ(words.result("games.remove", true, ""), "Godot setup removed");
  EXPECT_EQ(words.call("meshy.status", nlohmann::ordered_json::object()), "Checking 3D asset");
  EXPECT_EQ(words.call("blender.render", nlohmann::ordered_json::object()),
            "Rendering with Blender");
  EXPECT_EQ(words.call("blender.other", nlohmann::ordered_json::object()), std::nullopt);
  vok_runtime::approval::ApprovalRequest request{};
  request.action = "meshy.status";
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
  // The design and Blender tools are asked about and told in words, never as the raw call or
  // the proposal's identity.
  for (const char* action : {"design.create", "design.propose", "design.export_html",
                             "blender.prepare", "blender.render", "blender.remove"}) {
    request.action = action;
    const auto line = words.approval(request);
    ASSERT_TRUE(line.has_value()) << action;
    EXPECT_EQ(line->find('('), std::string::npos) << *line;
    EXPECT_EQ(line->find('='), std::string::npos) << *line;
    EXPECT_EQ(line->find(action), std::string::npos) << *line;
  }
  EXPECT_EQ(words.result("design.propose", true,
                         "proposal_id=p-1a2b3c4d, document_id=7dac28a8-0000-4000-8000-"
                         "000000000000, patch_digest=ab12"),
            "A change is proposed for your review");
  EXPECT_EQ(words.result("design.propose", false, "The design changed"), std::nullopt);
  // A design read's line says what was found, from the answer (a finished call's output) or
  // its summary for the model, never its ids or rows.
  struct Read {
    const char* action;
    const char* text;
    const char* line;
  };
  const Read reads[] = {
      {"design.list",
       R"(designs=[{"document_id":"c52d1f","name":"Checkout","revision":2},{"document_id":"7dac28","name":"Home","revision":1}])",
       "Found 2 designs: Checkout, Home"},
      {"design.list", R"({"designs":[{"document_id":"c52d1f","name":"Checkout"}]})",
       "Found 1 design: Checkout"},
      {"design.list",
       "designs=7 items (rows not shown: get_evidence on this result, with `match`, reads them)",
       "Found 7 designs"},
      {"design.list",
       R"(designs=[{"name":"A"},{"name":"B"},{"name":"C"},{"name":"D"},{"name":"E"}])",
       "Found 5 designs: A, B, C and 2 more"},
      {"design.list", "designs=[]", "No designs yet"},
      {"design.list", "output recorded", "Looked at the designs"},
      {"design.read",
       "document_id=c52d1f, name=Checkout flow, nodes=3 items, page_count=1, page_ids=[\"p1\"], "
       "revision=2 (rows not shown: get_evidence on this result, with `match`, reads them)",
       "Read Checkout flow"},
      {"design.read", R"({"document_id":"c52d1f","name":"Home","nodes":[]})", "Read Home"},
      {"design.read", "document_id=c52d1f, nodes=3 items", "Read the design"},
      {"design.read_text", "document_id=c52d1f, node_id=n1, offset=0, text=Welcome",
       "Read a text of the design"},
  };
  for (const auto& r : reads) EXPECT_EQ(words.result(r.action, true, r.text), r.line) << r.text;
  EXPECT_EQ(words.result("design.read", false, "Design changed"), std::nullopt);
  EXPECT_EQ(words.result("blender.prepare", true, "ready=true, version=4.2"), "Blender is ready");
  // The design tool's made designs and proposals are drawn as cards; its other calls are lines.
  EXPECT_TRUE(words.card("design.create"));
  EXPECT_TRUE(words.card("design.propose"));
  EXPECT_TRUE(words.card("blender.render"));
  EXPECT_FALSE(words.card("blender.prepare"));
  EXPECT_FALSE(words.card("design.read"));
  EXPECT_FALSE(words.card("cad.build"));
}

}  // namespace
