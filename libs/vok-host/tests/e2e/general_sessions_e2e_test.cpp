// "sessions" with "general": the plain chats of every top project, newest first: a chat bound
// to work, to an execution scope, to a managed execution or kept in the background is left
// out, and so is every chat of a child project.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

TEST(HostGeneralSessions, PlainChatsOfEveryTopProjectNewestFirst) {
  HostFixture f({});
  const auto& store = *f.x().engine->store();
  const vok_core::Project top = *f.x().picture().project();
  const auto other = vok_core::Project::create("other", "");
  const auto child = vok_core::Project::create("inner", "").with_parent(top.id);
  ASSERT_TRUE(store.projects().put(other));
  ASSERT_TRUE(store.projects().put(child));

  // Each chat is written at its own time, seconds apart: `at` orders them.
  const auto chat =
      [&](const std::string& id, const vok_core::Project& project, int at,
          const std::function<void(vok_runtime::session::SessionRecord&)>& adjust = {}) {
        auto r = vok_runtime::session::SessionRecord::empty(vok_core::SessionId(id), project.id, {},
                                                            std::nullopt);
        r.title = id;
        r.created_at = vok_core::time::DateTime::from_unix_nanos(std::int64_t{at} * 1'000'000'000);
        r.updated_at = r.created_at;
        if (adjust) adjust(r);
        ASSERT_TRUE(
            store.sessions().put(id, project.id.str(), vok_core::json::to_value(r).value()));
      };
  chat("s-old", top, 100);
  chat("s-new", other, 300);
  chat("s-mid", top, 200);
  chat("s-work", top, 400, [](auto& r) { r.work_item = "w-1"; });
  chat("s-scope", top, 400, [&](auto& r) { r.execution_scope = other.id; });
  chat("s-run", other, 400, [](auto& r) { r.execution_managed = true; });
  chat("s-quiet", other, 400, [](auto& r) { r.background = true; });
  chat("s-inner", child, 400);

  auto listed = call_host(*f.host, "sessions", Json{{"general", true}});
  ASSERT_TRUE(listed) << listed.error().chain();
  std::vector<std::string> ids;
  for (const Json& row : *listed)
    if (row["id"] != shown_session(*f.host)) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"s-new", "s-mid", "s-old"}));
  for (const Json& row : *listed) EXPECT_FALSE(row.contains("working")) << row.dump();
}

}  // namespace
}  // namespace vok_host::testing
