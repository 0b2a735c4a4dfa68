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

}  // namespace
}  // namespace vok_host
