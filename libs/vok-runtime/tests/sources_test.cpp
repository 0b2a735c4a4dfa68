// Tool sources: admitting a source, the names it may not reserve, and the snapshot of the
// tools offered per call with conflicting namespaces left out.
#include <gtest/gtest.h>

#include "engine_fakes.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_tools/filtered.hpp"

namespace vok_runtime::engine {
namespace {

using testing::action_names;
using testing::FakeSource;
using testing::NamedAdapter;
using testing::names;
using testing::StoreFolder;
using Names = std::vector<std::string>;

constexpr std::string_view kSourcesProject = "6f1c2a0e-8d4b-4c7e-9a55-0b1e2f3a4b5c";

std::shared_ptr<FakeSource> source(Names reserved,
                                   std::vector<std::shared_ptr<Adapter>> general = {}) {
  auto s = std::make_shared<FakeSource>();
  s->reserved = std::move(reserved);
  s->general = std::move(general);
  return s;
}

TEST(ToolSources, ReservedNamesMustBeFree) {
  StoreFolder folder;
  Engine e = Engine::create(folder.store, Registry().with(NamedAdapter::of("files")));
  engine::Registrar registrar(e);
  ASSERT_TRUE(registrar.try_add_source(source({"design"}, {NamedAdapter::of("cloud")})));

  struct Case {
    Names reserved;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {{"files"}, "files"},        // a registered adapter
      {{"design"}, "design"},      // another source's reserved name
      {{"x", "cloud"}, "cloud"},   // another source's adapter
      {{"mail", "mail"}, "mail"},  // its own name twice
      {{"ok", ""}, ""},            // an empty name
  };
  for (const auto& c : cases) {
    auto refused = registrar.try_add_source(source(c.reserved));
    ASSERT_FALSE(refused) << c.refused;
    EXPECT_TRUE(refused.error().is<AgentError::Plugin>());
    EXPECT_EQ(refused.error().message(),
              fmt::format("Tool namespace `{}` is already in use", c.refused));
  }
  EXPECT_EQ(e.sources().size(), 1u);

  // add_source logs the refusal and drops the source.
  vok_os::log::Capture capture;
  registrar.add_source(source({"files"}));
  EXPECT_EQ(e.sources().size(), 1u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "tool source could not be registered");
  EXPECT_EQ(events[0].target, "vok_runtime::engine");
  EXPECT_EQ(events[0].fields[0].second, "Tool namespace `files` is already in use");

  // A source that reserves nothing is admitted even when its adapters clash; the snapshot
  // then skips its clashing adapter because the name is used.
  auto clashing = NamedAdapter::of("files", {"other"});
  registrar.add_source(source({}, {clashing, NamedAdapter::of("maps")}));
  EXPECT_EQ(e.sources().size(), 2u);
  EXPECT_EQ(names(engine::tools(e)), (Names{"files", "cloud", "maps"}));
  EXPECT_EQ(engine::tools(e).adapter_for("files.do"), e.registry().adapters()[0]);
}

TEST(ToolSources, ANamespaceClaimedTwiceIsOfferedByNobody) {
  StoreFolder folder;
  // A registry adapter with an action in its own namespace and one in "design".
  auto mixed = std::make_shared<NamedAdapter>("files", Names{"files.read", "design.open"});
  Engine e = Engine::create(folder.store, Registry().with(mixed).with(NamedAdapter::of("web")));
  engine::Registrar registrar(e);
  auto a = source({"design"}, {NamedAdapter::of("design")});
  ASSERT_TRUE(registrar.try_add_source(a));
  auto b = source({"boards"});
  b->per_project[std::string(kSourcesProject)] = {NamedAdapter::of("design"),
                                                  NamedAdapter::of("boards")};
  ASSERT_TRUE(registrar.try_add_source(b));

  // Without a project B offers nothing named "design", and a namespace is claimed by
  // adapter names only (the registry's action "design.open" claims nothing): no conflict.
  EXPECT_TRUE(engine::source_conflicts_for(e, std::nullopt).empty());
  EXPECT_EQ(names(engine::tools(e)), (Names{"files", "web", "design"}));

  // For the project, B offers an adapter named "design": A's reserved name conflicts.
  EXPECT_EQ(engine::source_conflicts_for(e, kSourcesProject), (Names{"design"}));
  auto tools = engine::tools_for(e, kSourcesProject);
  EXPECT_EQ(names(tools), (Names{"files", "web", "boards"}));
  EXPECT_EQ(action_names(tools), (Names{"files.read", "web.do", "boards.do"}));
  auto* filtered = dynamic_cast<vok_tools::Filtered*>(tools.adapters()[0].get());
  ASSERT_NE(filtered, nullptr);
  EXPECT_EQ(filtered->inner(), mixed);
  // The untouched adapter is offered itself.
  EXPECT_EQ(tools.adapters()[1], e.registry().adapters()[1]);
}

TEST(ToolSources, FirstSupplierWinsWithoutConflicts) {
  StoreFolder folder;
  auto first = NamedAdapter::of("notes");
  auto second = NamedAdapter::of("notes");
  Engine f = Engine::create(folder.store, Registry());
  engine::Registrar registrar(f);
  registrar.add_source(source({}, {first}));
  registrar.add_source(source({}, {second, NamedAdapter::of("maps")}));
  auto tools = engine::tools(f);
  EXPECT_EQ(names(tools), (Names{"notes", "maps"}));
  EXPECT_EQ(tools.adapters()[0], first);
}

TEST(ToolSources, ToolsOfAnotherProjectAskNoSource) {
  StoreFolder folder;
  Engine e = Engine::create(folder.store, Registry());
  auto s = source({"design"}, {NamedAdapter::of("design")});
  engine::Registrar(e).add_source(s);
  Engine a = e.scoped_for(Registry(), kSourcesProject);
  s->asked = 0;
  EXPECT_TRUE(engine::tools_for(a, "0e9d8c7b-6a5f-4e3d-8c1b-a9f8e7d6c5b4").adapters().empty());
  EXPECT_EQ(s->asked.load(), 0);
  // Each snapshot asks every source once.
  (void)engine::tools_for(e, kSourcesProject);
  EXPECT_EQ(s->asked.load(), 1);
}

}  // namespace
}  // namespace vok_runtime::engine
