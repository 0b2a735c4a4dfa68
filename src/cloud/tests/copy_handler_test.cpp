// "reduzuv.cloud_copy" over a real engine's store: only a top-level project of this computer
// is copied, from its workspace folder, with its progress on the event feed.
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "vok_cloud/handlers.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/builder.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_cloud::testing {
namespace {

TEST(CloudCopyHandler, OnlyATopLevelProjectIsCopiedFromItsFolder) {
  vok_test::TempDir dir;
  auto vok = vok_sdk::Vok::builder().store_root(dir / "store").build();
  ASSERT_TRUE(vok) << vok.error().message();
  const auto engine = vok->engine();
  const auto& store = *engine->store();
  auto top = vok_runtime::workspace::create_project(store, "Field notes", "");
  ASSERT_TRUE(top);
  auto child = vok_core::Project::create("Part", "").with_parent(top->id);
  ASSERT_TRUE(store.projects().put(child));
  const auto folder = vok_runtime::workspace::workspace_dir(store, top->id.str());
  ASSERT_TRUE(folder);
  vok_test::write_file(*folder / "a.txt", "abc");

  CloudStandIn standin;
  standin.runtime_url = standin.origin();
  std::vector<std::string> sent;
  std::mutex m;
  auto cloud = cloud_on(standin, std::make_shared<MemorySecrets>(), dir / "store", true,
                        [&](const RuntimeAccess&, std::string_view method, const Value& params,
                            const CancelToken&) -> CloudResult<Value> {
                          std::lock_guard lock(m);
                          // The finish call need not carry "parts", so a missing list counts as
                          // empty here.
                          for (const auto& p : params.value("parts", Value::array()))
                            sent.push_back(p["path"].get<std::string>());
                          if (method == "upload_project_finish")
                            return Value{{"id", "p-9"}, {"name", params["name"]}};
                          return Value::object();
                        });
  auto table = handlers(cloud, {});
  auto feed = vok_host::Feed::create();
  const vok_host::WindowHandlerCtx ctx{
      .engine = engine, .feed = vok_host::Emitter(feed), .links = nullptr};
  // Looks the handler up anew for each call; at() and std::get throw if the name is absent or is
  // not a window handler.
  auto copy = [&](const std::string& id) {
    return std::get<vok_host::WindowHandler>(table.at("reduzuv.cloud_copy"))(
        ctx, Value{{"project", id}}, CancelToken::never());
  };

  // A child that is in the store gets the same answer as an unknown or empty id.
  for (const std::string& id : {child.id.str(), std::string("nope"), std::string()}) {
    auto refused = copy(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message(), "There is no such project on this computer.");
  }
  EXPECT_TRUE(standin.seen().empty());

  auto copied = copy(top->id.str());
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, (Value{{"id", "p-9"}, {"name", "Field notes"}}));
  // The path is relative to the workspace folder, and the opening call adds nothing because its
  // parts list is empty.
  EXPECT_EQ(sent, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(cloud->copies().last()["phase"], "done");
  EXPECT_EQ(feed->seq(), 3U);  // starting, copying, done: each an "ext" event on the feed
}

}  // namespace
}  // namespace vok_cloud::testing
