// "sessions" with "general": the person's chats of every top project, newest first: a plain
// chat, or the chat of work the person started (its work item bound to it, with no task and no
// run); a chat of an agent's task or of a run, one bound to an execution scope alone, to a
// managed execution or kept in the background is left out, and so is every chat of a child
// project. The page of the sidebar ("sessions" with "limit") lists the same chats of the
// project, reading on past the chats it leaves out until its limit is filled.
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
  // Work items: the person's own chat's (no task, no run), an agent's task's, a run's.
  const auto item = [&](const std::string& id, const std::string& conversation, Json tasks,
                        Json run) {
    ASSERT_TRUE(store.records().put("orch_work", id, top.id.str(),
                                    Json{{"id", id},
                                         {"tasks", std::move(tasks)},
                                         {"run", std::move(run)},
                                         {"conversation", conversation}}));
  };
  item("w-mine", "s-mine", Json::array(), nullptr);
  item("w-task", "s-task", Json::array({"t-1"}), nullptr);
  item("w-run", "s-runchat", Json::array(), "r-1");
  item("w-elsewhere", "s-other-chat", Json::array(), nullptr);
  chat("s-mine", top, 250, [&](auto& r) {
    r.work_item = "w-mine";
    r.execution_scope = other.id;
  });
  chat("s-task", top, 260, [&](auto& r) {
    r.work_item = "w-task";
    r.execution_scope = other.id;
  });
  chat("s-runchat", top, 270, [](auto& r) { r.work_item = "w-run"; });
  chat("s-bound-elsewhere", top, 280, [](auto& r) { r.work_item = "w-elsewhere"; });

  auto listed = call_host(*f.host, "sessions", Json{{"general", true}});
  ASSERT_TRUE(listed) << listed.error().chain();
  std::vector<std::string> ids;
  for (const Json& row : *listed)
    if (row["id"] != shown_session(*f.host)) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"s-new", "s-mine", "s-mid", "s-old"}));
  for (const Json& row : *listed) EXPECT_FALSE(row.contains("working")) << row.dump();

  // The sidebar's pages of the shown project: the same chats, two at a time, each page full
  // although the chats left out lie between them.
  std::vector<std::string> paged;
  Json params{{"limit", 2}};
  for (int pages = 0; pages < 5; ++pages) {
    auto page = call_host(*f.host, "sessions", params);
    ASSERT_TRUE(page) << page.error().chain();
    for (const Json& row : (*page)["sessions"])
      if (row["id"] != shown_session(*f.host)) paged.push_back(row["id"]);
    if ((*page)["next"].is_null()) break;
    params["cursor"] = (*page)["next"];
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"s-mine", "s-mid", "s-old"}));
}

}  // namespace
}  // namespace vok_host::testing
