// Opening an engine on a store root: plug-ins that do not start still let it open, calls
// left running by a process that ended are marked by the time it returns, and the listed
// plug-ins' names are taken for tool sources.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "engine_fakes.hpp"
#include "vok_os/process/command.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::engine {
namespace {

using testing::FakeSource;
using testing::NamedAdapter;

constexpr std::string_view kOpenProject = "6f1c2a0e-8d4b-4c7e-9a55-0b1e2f3a4b5c";

TEST(OpenWith, OpensWithABrokenPluginAndMarksDeadWritersCalls) {
  vok_test::TempDir root;
  {
    std::ofstream(root.path() / "plugins.json")
        << R"({"plugins":[{"name":"notes","command":"/nonexistent/vok-notes-server"}]})";
  }
  vok_core::Invocation left = vok_core::Invocation::create("files.read", vok_core::RiskTier::Read,
                                                           vok_core::json::Value::object());
  {
    // A call stamped by a child process that has ended since.
    auto child = VOK_MUST(vok_os::process::Command("/bin/true").spawn());
    left.pid = static_cast<std::uint32_t>(*child.id());
    ASSERT_TRUE(child.wait(vok_os::sync::CancelToken::never()));
    left.pid_start = 1;
    auto store = VOK_MUST(vok_store::Store::open(root.path()));
    ASSERT_TRUE(store.invocations().create(kOpenProject, left));
  }

  auto opened = Engine::open_with(root.path(), Registry().with(NamedAdapter::of("files")));
  ASSERT_TRUE(opened) << opened.error().message();
  Engine& engine = *opened;
  ASSERT_TRUE(engine.plugins());
  auto listed = engine.plugins()->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "notes");
  EXPECT_FALSE(listed[0].running);
  EXPECT_TRUE(listed[0].error);

  auto now = engine.store()->invocations().get(kOpenProject, left.id.str()).value().value();
  EXPECT_EQ(now.status, vok_core::InvocationStatus::Failed);
  EXPECT_EQ(now.error, "interrupted: the process stopped before this call finished");

  // A listed plug-in's name is taken, whatever its state; views drop the plug-ins.
  auto source = std::make_shared<FakeSource>();
  source->reserved = {"notes"};
  EXPECT_EQ(engine::Registrar(engine).try_add_source(source).error().message(),
            "Tool namespace `notes` is already in use");
  EXPECT_FALSE(engine.scoped(Registry()).plugins());
  EXPECT_EQ(engine.for_work("w").plugins(), engine.plugins());

  // add_plugin reserves the registered adapters' names.
  auto clash = engine::add_plugin(engine, plugins::PluginSpec::create("files", "/bin/true"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "`files` is already the name of the app's own tools");
}

TEST(OpenWith, AStoreThatCannotOpenFailsTheOpening) {
  vok_test::TempDir root;
  // A store root that is a file.
  std::ofstream(root.path() / "file") << "x";
  auto opened = Engine::open_with(root.path() / "file", Registry());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<AgentError::Store>());
}

// A store another program uses is refused before any of the person's plug-ins starts.
TEST(OpenWith, AStoreInUseIsRefusedBeforeThePluginsStart) {
  vok_test::TempDir root;
  { auto made = VOK_MUST(vok_store::Store::open(root.path())); }
  const auto marker = root.path() / "started";
  std::ofstream(root.path() / "plugins.json")
      << R"({"plugins":[{"name":"probe","command":"/bin/sh","args":["-c","touch )" +
             marker.string() + R"("]}]})";
  // The writer lock held through a file of its own, as another process holds it.
  const int held = ::open((root.path() / "runtime.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto opened = Engine::open_with(root.path(), Registry());
  ::close(held);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<AgentError::Store>()) << opened.error().message();
  EXPECT_NE(opened.error().message().find("is using the store"), std::string::npos)
      << opened.error().message();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vok_runtime::engine
