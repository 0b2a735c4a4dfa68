// The desk's group records read from the text the store keeps: a stored group that gives a key
// twice does not read, whichever value the key repeats, so it is left out of the list, its
// reading by id fails, and an edit of it writes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../src/groups.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/registry.hpp"

namespace vok_host {
namespace {

TEST(GroupRecords, AStoredGroupThatGivesAKeyTwiceDoesNotRead) {
  // This group's stored text gets damaged; the second one stays whole, to show that one unreadable
  // record does not fail the whole list.
  const Group g{.id = "g-1", .name = "Team", .members = {{"p", "ada"}, {"p", "bo"}}};
  const Group other{.id = "g-2", .name = "Crew", .members = {{"p", "cy"}, {"p", "di"}}};
  // Each key comes with its member exactly as the codec writes it, without spaces; if that form
  // changes, the search for it below fails and stops the test.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id", R"("id":"g-1")"},
      {"name", R"("name":"Team")"},
      {"members", R"("members":[{"project":"p","agent":"ada"},{"project":"p","agent":"bo"}])"},
  };
  for (const auto& [key, member] : cases) {
    SCOPED_TRACE(key);
    vok_test::TempDir dir;
    auto store = std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
    const GroupRecords records(
        GroupRecords::Parts{.engine = std::make_shared<const vok_runtime::engine::Engine>(
                                vok_runtime::engine::Engine::create(store, vok_tools::Registry())),
                            .feed = nullptr,
                            .orchestrator = {}});
    ASSERT_TRUE(records.create(g));
    ASSERT_TRUE(records.create(other));
    std::string twice = vok_core::json::dump(*vok_core::json::to_value(g));
    const std::size_t at = twice.find(member);
    ASSERT_NE(at, std::string::npos) << twice;
    // The text then holds "id":"g-1","id":"g-1" for the first case. Both copies are equal, so a
    // reader that kept either one would yield a valid group; only noticing the repeat makes the
    // read fail.
    twice.insert(at, member + ",");
    // Written straight to the database, beneath GroupRecords. The JSON sits unescaped in a quoted
    // SQL literal, which works only while the group's texts hold no single quote.
    ASSERT_EQ(vok_test::run_sql(dir.path() / "meta.db", "UPDATE records SET json='" + twice +
                                                            "' WHERE kind='group' AND id='g-1'"),
              "");

    const auto listed = records.list();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, "g-2");
    const auto read = records.get("g-1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "duplicate field `" + key + "`");
    // Stays false only if the edit gives up on reading, before it calls the function that changes
    // the group.
    bool changed = false;
    const auto edited = records.edit("g-1", [&](Group& group) -> Status {
      changed = true;
      group.name = "Renamed";
      return {};
    });
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), "duplicate field `" + key + "`");
    EXPECT_FALSE(changed);
    // Compared as raw text, since a record read and written again would lose the repeated key even
    // if the name had not changed.
    const auto kept = vok_test::query(dir.path() / "meta.db",
                                      "SELECT json FROM records WHERE kind='group' AND id='g-1'");
    EXPECT_EQ(kept, std::vector<std::string>{twice});
  }
}

}  // namespace
}  // namespace vok_host
