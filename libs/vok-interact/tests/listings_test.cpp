// The listings a window reads: the top projects, a project's chats and /history's search by
// title, each over a store written for the case (child projects, chats without turns, a chat
// of tasked work, chats of several projects with fixed times).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/inspect/listings.hpp"

namespace vok_interact::interaction {
namespace {

// Gives each case its own store in a temporary folder, writes projects and chats into it, and
// compares what list_projects, project_sessions and history read back through the engine. Top
// projects go through the Vok object, while child projects and edited chats are put straight into
// the store that the same engine reads. A case writes its projects first, since chats and children
// need their ids, and then its chats with fixed minutes so that the expected order is known. The
// results are reduced to titles in the order returned, so one comparison checks both the selection
// and the order.
struct Store {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  // Members are initialised in declaration order, so `root` has to stay above `vok`: open() reads
  // the folder's path while `vok` is being built. Destruction runs the other way, and `vok` goes
  // before its folder does.
  vok_sdk::Vok vok = open(root.path());

  static vok_sdk::Vok open(const std::filesystem::path& at) {
    return VOK_MUST(vok_sdk::testing::builder()
                        .store_root(at)
                        .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                        .critic(false)
                        .build());
  }

  const vok_runtime::engine::Engine& engine() const { return *vok.engine(); }
  const vok_store::Store& store() const { return *vok.engine()->store(); }

  vok_core::Project project(std::string_view name) {
    return VOK_MUST(vok.create_project(name, ""));
  }
  vok_core::Project child(std::string_view name, const vok_core::Project& parent) {
    // The parent link is set on the record itself and the record is put directly into the store;
    // this link is what sets it apart from a project made by project().
    vok_core::Project p = vok_core::Project::create(name, "").with_parent(parent.id);
    VOK_MUST(store().projects().put(p));
    return p;
  }
  // A chat titled `title` with `turns` turns, last active `minute` minutes after the epoch.
  std::string chat(const vok_core::Project& in, std::string_view title, std::uint32_t turns,
                   std::int64_t minute) {
    // The session is started first to get a real id and record, then its fields are overwritten in
    // memory. The save below is what brings the title, count and time into the store.
    auto s = VOK_MUST(vok.start_session(in.id));
    s.record.title = std::string(title);
    s.record.turn_count = turns;
    // The time is given in nanoseconds, 60'000'000'000 to the minute, so minute 10 becomes
    // 600'000'000'000. Chats in one case need different minutes, or their order would not be
    // determined by the times.
    s.record.updated_at = vok_core::time::DateTime::from_unix_nanos(minute * 60'000'000'000LL);
    VOK_MUST(s.save(store()));
    return s.record.id.str();
  }
};

std::vector<std::string> titles(const std::vector<vok_turn::inspect::SessionSummary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

TEST(Listings, ProjectsAreTheTopOnesWithTheCurrentMarked) {
  Store s;
  const auto a = s.project("Alpha");
  const auto b = s.project("Beta");
  s.child("Alpha notes", a);
  const auto listed = VOK_MUST(list_projects(s.engine(), b.id.str()));
  ASSERT_EQ(listed.size(), 2u);
  // The check goes by id and not by position, so it does not depend on the order of the two
  // projects. Just Beta's id was passed as the current one, so Alpha must come back unmarked.
  for (const auto& p : listed) {
    EXPECT_NE(p.name, "Alpha notes");
    EXPECT_EQ(p.current, p.id == b.id.str()) << p.name;
  }
}

TEST(Listings, AChildProjectHasNoChatListOfItsOwn) {
  Store s;
  const auto top = s.project("Alpha");
  const auto kid = s.child("Alpha notes", top);
  // The child exists in the store, yet it is refused with the same words as an id that was never
  // written.
  const auto refused = project_sessions(s.engine(), kid.id.str(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no project with id `" + kid.id.str() + "`");
  const auto missing = history(s.engine(), "nope", "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no project with id `nope`");
}

TEST(Listings, HistoryMatchesEveryWordOfTheTitleAndSkipsWhatIsNotThePersonsChat) {
  Store s;
  const auto top = s.project("Alpha");
  s.chat(top, "q3 planning notes", 2, 10);
  // Holds "plan" but not "q3", so it drops out of the two-word searches and returns when the
  // search is empty.
  s.chat(top, "Plan for Q4", 1, 20);
  const std::string empty = s.chat(top, "Plan Q3 draft", 0, 30);
  // A chat of work that tasks carry out is the work's, not the person's.
  {
    auto s2 = VOK_MUST(s.vok.start_session(top.id));
    auto item = vok_orchestrate::board::WorkItem::make(top.id.str(), "b-1", "user", "Q3 plan");
    item.conversation = s2.record.id.str();
    item.tasks.push_back("t-00000001");
    VOK_MUST(s.store().records().put(vok_orchestrate::board::kWorkKind, item.id, top.id.str(),
                                     VOK_MUST(vok_core::json::to_value(item))));
    // Title and turn count would both pass the search, so the chat's tie to the work item is what
    // must keep it out.
    s2.record.title = "Q3 plan";
    s2.record.turn_count = 3;
    s2.record.work_item = item.id;
    VOK_MUST(s2.save(s.store()));
  }

  // Spaces and tabs around and between the words do not count, nor do case and word order: "Plan"
  // is found inside "planning" although "q3" comes first in that title.
  EXPECT_EQ(titles(VOK_MUST(history(s.engine(), top.id.str(), "", "  Plan \t Q3 "))),
            std::vector<std::string>{"q3 planning notes"});
  // A chat without turns is listed only as the window's own.
  EXPECT_EQ(titles(VOK_MUST(history(s.engine(), top.id.str(), empty, "plan q3"))),
            (std::vector<std::string>{"Plan Q3 draft", "q3 planning notes"}));
  // An empty search matches every title, and minute 20 comes before minute 10. The draft is
  // missing again because its id is not passed as the window's own.
  EXPECT_EQ(titles(VOK_MUST(history(s.engine(), top.id.str(), "", ""))),
            (std::vector<std::string>{"Plan for Q4", "q3 planning notes"}));
}

TEST(Listings, HistoryOfATopProjectSearchesEveryTopProjectAndOfAChildOnlyItself) {
  Store s;
  const auto a = s.project("Alpha");
  const auto b = s.project("Beta");
  const auto kid = s.child("Alpha notes", a);
  s.chat(a, "one", 1, 10);
  s.chat(b, "two", 1, 30);
  s.chat(a, "three", 1, 20);
  s.chat(kid, "four", 1, 40);
  EXPECT_EQ(titles(VOK_MUST(history(s.engine(), a.id.str(), "", ""))),
            (std::vector<std::string>{"two", "three", "one"}))
      << "newest first across the top projects; the child's chat is not among them";
  const auto own = VOK_MUST(history(s.engine(), kid.id.str(), "", ""));
  EXPECT_EQ(titles(own), std::vector<std::string>{"four"});
  // The comparison above does not stop the case when it fails, so the size is asserted before the
  // first row is read.
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].project_name, "Alpha notes");
}

}  // namespace
}  // namespace vok_interact::interaction
