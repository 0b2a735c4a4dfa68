// Who watches which resource: a resource's watchers are those of its own id and those of
// every resource of its kind in the project ("*"), each once; an unsubscribed reference is
// gone from every key.
#include <gtest/gtest.h>

#include "vok_host/resources.hpp"

namespace vok_host {
namespace {

using vok_core::resource::ResourceKind;
using vok_core::resource::ResourceRef;

ResourceRef watcher(std::string session, std::string id) {
  return ResourceRef{.location = {.runtime = "r", .project = "p1", .session = std::move(session)},
                     .kind = ResourceKind::Process,
                     .id = std::move(id),
                     .authority = {}};
}

TEST(ResourceSubscribers, AResourcesWatchersAreItsOwnAndTheProjectsEachOnce) {
  ResourceSubscribers table;
  table.subscribe(ResourceKind::Process, "p1", "p7", watcher("a", "p7"));
  table.subscribe(ResourceKind::Process, "p1", "*", watcher("b", ""));
  table.subscribe(ResourceKind::Process, "p1", "*", watcher("a", "p7"));
  table.subscribe(ResourceKind::Process, "p2", "*", watcher("c", ""));
  table.subscribe(ResourceKind::File, "p1", "*", watcher("d", ""));
  EXPECT_EQ(table.aliases(ResourceKind::Process, "p1", "p7"),
            (std::vector<ResourceRef>{watcher("a", "p7"), watcher("b", "")}));
  EXPECT_EQ(table.aliases(ResourceKind::Process, "p1", "p8"),
            (std::vector<ResourceRef>{watcher("b", ""), watcher("a", "p7")}));
  EXPECT_EQ(table.aliases(ResourceKind::Process, "p1", "*"),
            (std::vector<ResourceRef>{watcher("b", ""), watcher("a", "p7")}));
  EXPECT_TRUE(table.aliases(ResourceKind::Terminal, "p1", "p7").empty());

  table.unsubscribe(watcher("a", "p7"));
  EXPECT_EQ(table.aliases(ResourceKind::Process, "p1", "p7"),
            (std::vector<ResourceRef>{watcher("b", "")}));
  table.unsubscribe(watcher("nobody", "p7"));  // never subscribed: nothing changes
  table.remove_session("b");
  EXPECT_TRUE(table.aliases(ResourceKind::Process, "p1", "p7").empty());
  EXPECT_EQ(table.aliases(ResourceKind::Process, "p2", "p7"),
            (std::vector<ResourceRef>{watcher("c", "")}));
}

// References are told apart whole: two views of one chat, each its own reference, both hold
// their watch and both get the events.
TEST(ResourceSubscribers, TwoReferencesOfOneChatBothWatch) {
  ResourceSubscribers table;
  auto task = watcher("a", "t1");
  task.kind = ResourceKind::Terminal;
  auto project = watcher("a", "x");
  project.kind = ResourceKind::Project;
  table.subscribe(ResourceKind::Project, "p1", "orch", project);
  table.subscribe(ResourceKind::Project, "p1", "orch", task);
  table.subscribe(ResourceKind::Project, "p1", "orch", task);  // held once
  EXPECT_EQ(table.aliases(ResourceKind::Project, "p1", "orch"),
            (std::vector<ResourceRef>{project, task}));
}

// A caller that keeps opening files holds at most the bound: its oldest subscription goes,
// another caller's stay; the caller's stream ending drops all of its own.
TEST(ResourceSubscribers, ACallerHoldsABoundedNumberAndLosesThemWithItsStream) {
  ResourceSubscribers table;
  const auto file = [](std::string session, std::string id) {
    auto ref = watcher(std::move(session), id);
    ref.kind = ResourceKind::File;
    return ref;
  };
  table.subscribe(ResourceKind::File, "p1", "other.md", file("b", "other.md"), "web:b");
  const std::size_t most = ResourceSubscribers::kMostPerCaller;
  for (std::size_t i = 0; i <= most; ++i) {
    const std::string path = "f" + std::to_string(i);
    table.subscribe(ResourceKind::File, "p1", path, file("a", path), "web:a");
  }
  EXPECT_EQ(table.held_by("web:a"), most);
  EXPECT_TRUE(table.aliases(ResourceKind::File, "p1", "f0").empty());  // the oldest went
  EXPECT_EQ(table.aliases(ResourceKind::File, "p1", "f1").size(), 1U);
  EXPECT_EQ(table.aliases(ResourceKind::File, "p1", "f" + std::to_string(most)).size(), 1U);
  EXPECT_EQ(table.held_by("web:b"), 1U);

  table.stream_opened("web:a");
  table.stream_ended("web:a");
  EXPECT_EQ(table.held_by("web:a"), 0U);
  EXPECT_TRUE(table.aliases(ResourceKind::File, "p1", "f1").empty());
  EXPECT_EQ(table.aliases(ResourceKind::File, "p1", "other.md"),
            (std::vector<ResourceRef>{file("b", "other.md")}));
  // A chat subscribed again by another caller is held for that caller alone.
  table.subscribe(ResourceKind::File, "p1", "other.md", file("b", "other.md"), "web:c");
  EXPECT_EQ(table.held_by("web:b"), 0U);
  EXPECT_EQ(table.held_by("web:c"), 1U);
}

// A caller's subscriptions go when its last event stream ends; one of its several streams
// ending keeps them, and another caller's stay.
TEST(ResourceSubscribers, ACallersWatchesGoWhenItsLastStreamEnds) {
  ResourceSubscribers table;
  table.stream_ended("web:a");  // no stream open: nothing to end
  table.subscribe(ResourceKind::Process, "p1", "*", watcher("a", ""), "web:a");
  table.stream_opened("web:a");
  table.stream_opened("web:a");
  table.stream_opened("web:b");
  table.subscribe(ResourceKind::Process, "p1", "p7", watcher("a", "p7"), "web:a");
  table.subscribe(ResourceKind::Process, "p1", "p7", watcher("b", "p7"), "web:b");
  table.stream_ended("web:a");
  EXPECT_EQ(table.held_by("web:a"), 2U);
  table.stream_ended("web:a");
  EXPECT_EQ(table.held_by("web:a"), 0U);
  EXPECT_EQ(table.aliases(ResourceKind::Process, "p1", "p7"),
            (std::vector<ResourceRef>{watcher("b", "p7")}));
  // A new stream of the caller starts with nothing, and what it subscribes goes with it.
  table.stream_opened("web:a");
  table.subscribe(ResourceKind::Process, "p1", "p8", watcher("a", "p8"), "web:a");
  table.stream_ended("web:a");
  EXPECT_EQ(table.held_by("web:a"), 0U);
  EXPECT_EQ(table.held_by("web:b"), 1U);
}

// The watchers a change to several files tells, one reference per watching chat (the last
// met for it); a Terminal's end takes its own watchers and keeps those of every Terminal; a
// chat that goes leaves the project routes' watches.
TEST(ResourceSubscribers, AFileChangeTellsEachWatchingChatOnceAndATerminalsEndKeepsTheProjects) {
  ResourceSubscribers table;
  const auto file = [](std::string session, std::string id) {
    auto ref = watcher(std::move(session), std::move(id));
    ref.kind = ResourceKind::File;
    return ref;
  };
  table.subscribe(ResourceKind::File, "p1", "*", file("a", ""));
  table.subscribe(ResourceKind::File, "p1", "one.md", file("a", "one.md"));
  table.subscribe(ResourceKind::File, "p1", "two.md", file("a", "two.md"));
  table.subscribe(ResourceKind::File, "p1", "two.md", file("b", "two.md"));
  table.subscribe(ResourceKind::File, "p2", "*", file("c", ""));
  const std::vector<std::string> paths{"one.md", "two.md"};
  EXPECT_EQ(table.file_watchers("p1", paths),
            (std::vector<ResourceRef>{file("a", "two.md"), file("b", "two.md")}));
  EXPECT_TRUE(table.file_watchers("p3", paths).empty());

  const auto terminal = [](std::string session, std::string id) {
    auto ref = watcher(std::move(session), std::move(id));
    ref.kind = ResourceKind::Terminal;
    return ref;
  };
  auto routed = terminal("", "t1");
  routed.authority = {vok_core::resource::ResourceAuthority::Scope::Project, "r1"};
  table.subscribe(ResourceKind::Terminal, "p1", "t1", terminal("a", "t1"));
  table.subscribe(ResourceKind::Terminal, "p1", "t1", routed);
  table.subscribe(ResourceKind::Terminal, "p1", "*", terminal("b", ""));
  table.remove_session("a");
  EXPECT_EQ(table.aliases(ResourceKind::Terminal, "p1", "t1"),
            (std::vector<ResourceRef>{routed, terminal("b", "")}));
  EXPECT_EQ(table.file_watchers("p1", paths), (std::vector<ResourceRef>{file("b", "two.md")}));
  EXPECT_EQ(table.take_resource(ResourceKind::Terminal, "p1", "t1"),
            (std::vector<ResourceRef>{routed}));
  EXPECT_EQ(table.aliases(ResourceKind::Terminal, "p1", "t1"),
            (std::vector<ResourceRef>{terminal("b", "")}));
  EXPECT_TRUE(table.take_resource(ResourceKind::Terminal, "p1", "t1").empty());
}

}  // namespace
}  // namespace vok_host
