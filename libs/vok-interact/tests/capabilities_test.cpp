// The capability list: the built-in capabilities whose tool is offered, in the catalog's
// order, then the person's plug-ins (a stopped one listed as unavailable, never dropped); its
// JSON and report; and the switch that nothing can be turned with here.
#include <gtest/gtest.h>

#include <fstream>

#include "../../vok-runtime/tests/engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::capabilities {
namespace {

namespace json = vok_core::json;
using vok_runtime::testing::NamedAdapter;

TEST(Capabilities, ListsOfferedCapabilitiesThenPlugins) {
  vok_test::TempDir root;
  // A plug-in whose server cannot start is kept, stopped, with its error.
  std::ofstream(root.path() / "plugins.json")
      << R"({"plugins":[{"name":"gone","command":")" << (root.path() / "no-such-server").string()
      << R"("}]})";
  auto opened =
      vok_runtime::engine::Engine::open_with(root.path(), vok_tools::Registry()
                                                              .with(NamedAdapter::of("files"))
                                                              .with(NamedAdapter::of("journal"))
                                                              .with(NamedAdapter::of("web")));
  ASSERT_TRUE(opened) << opened.error().message();
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(std::move(*opened));
  const auto added = engine->plugins()->list();
  ASSERT_EQ(added.size(), 1u);
  ASSERT_FALSE(added[0].running);
  ASSERT_TRUE(added[0].error);

  const auto list = list_parts_for(Parts{.engine = engine, .per_agent = {}}, std::nullopt);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*json::to_text(list[0]),
            R"({"id":"web","label":"Web","says":"search the web and read pages","state":"ready",)"
            R"("added":false})");
  EXPECT_EQ(list[1].id, "files");
  EXPECT_EQ(list[2].id, "gone");
  EXPECT_EQ(list[2].says, "0 tools from a server you added");
  EXPECT_EQ(list[2].state, "unavailable");
  EXPECT_EQ(list[2].why, added[0].error);
  EXPECT_TRUE(list[2].added);

  const auto r = report(list);
  const auto& table = std::get<vok_turn::report::blocks::TableBlock>(r.blocks.at(0).kind).table;
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0].cells[0].text, "✓");
  EXPECT_EQ(table.rows[0].cells[0].tone, vok_turn::report::Tone::Success);
  EXPECT_EQ(table.rows[0].cells[2].text, "search the web and read pages");
  EXPECT_EQ(table.rows[0].command, std::nullopt);
  EXPECT_EQ(table.rows[2].cells[0].text, "!");
  EXPECT_EQ(table.rows[2].cells[0].tone, vok_turn::report::Tone::Warning);
  EXPECT_EQ(table.rows[2].cells[2].text, "0 tools from a server you added · " + *added[0].error);
}

TEST(Capabilities, AnEmptyListAndTheSwitch) {
  EXPECT_EQ(*json::to_text(report({})),
            R"({"blocks":[{"type":"text","text":"This app gives its agents no capabilities yet.",)"
            R"("tone":"muted"}]})");
  Listed off;
  off.id = "computer";
  off.label = "Computer";
  off.says = "use the apps on this computer, one agent at a time";
  off.state = "off";
  off.switchable = true;
  EXPECT_EQ(*json::to_text(off),
            R"({"id":"computer","label":"Computer","says":"use the apps on this computer, one )"
            R"(agent at a time","state":"off","added":false,"switch":true})");
  const auto row = std::get<vok_turn::report::blocks::TableBlock>(report({&off, 1}).blocks[0].kind)
                       .table.rows.at(0);
  EXPECT_EQ(row.cells[0].text, "○");
  EXPECT_EQ(row.cells[2].text,
            "use the apps on this computer, one agent at a time · /connect computer");
  EXPECT_EQ(row.command, "/connect computer");
  for (const std::string name : {"computer", " COMPUTER ", "web"}) {
    EXPECT_FALSE(switchable(name));
    EXPECT_EQ(turn(name, true).error().message(),
              "`" + name + "` is not one this app turns on and off");
  }
}

}  // namespace
}  // namespace vok_interact::capabilities
