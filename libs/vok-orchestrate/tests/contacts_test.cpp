// The contacts of a project and the participants of its chats, read from a real store.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/contacts/contacts.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;

// Builds an agent with fixed times, so that the whole JSON text of a list can be compared. The
// scope is made from `a.name` because `name` has already been moved from.
record::AgentRecord contacts_agent(std::string name, std::string project = "p") {
  record::AgentRecord a;
  a.name = std::move(name);
  a.project = std::move(project);
  a.scope = "s-" + a.name;
  a.created_ms = 10;
  a.updated_ms = 20;
  return a;
}

// A stored task of project "p" owned by `owner`.
void contacts_task(const CoreFolder& f, std::string id, std::string owner,
                   std::optional<std::string> parent = std::nullopt,
                   std::optional<std::string> report_to = std::nullopt) {
  // Goes straight to the store; no core is running here. `report_to` ties a task to a chat and
  // `parent` ties it to another task, the two links by which participants are found.
  record::TaskRecord t = core_task(std::move(id));
  t.owner = std::move(owner);
  t.parent = std::move(parent);
  t.report_to = std::move(report_to);
  f.save(t);
}

// A list that cannot be written gives an empty text after the failed check, so the comparison in
// the caller fails too.
std::string contacts_text(const std::vector<contacts::AgentContact>& list) {
  auto text = json::to_text(list);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

TEST(Contacts, EveryAgentOfTheProjectSortedByNameWithItsShownFields) {
  CoreFolder f;
  // A project without agents is an empty list, not an error.
  auto empty = contacts::agent_contacts(*f.store, "p");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // Saved before Alice, so the order expected below must come from sorting. Alice is terminated
  // and is listed all the same.
  record::AgentRecord bob = contacts_agent("bob");
  bob.spec.role = "reviews";
  bob.spec.title = "Reviewer";
  bob.spec.description = "reads every draft";
  record::AgentRecord alice = contacts_agent("Alice");
  alice.state = record::AgentState::Terminated;
  for (const auto& a : {bob, alice}) ASSERT_TRUE(record::save_agent(*f.store, a));
  // Another project's agents are not listed.
  ASSERT_TRUE(record::save_agent(*f.store, contacts_agent("zed", "q")));

  auto listed = contacts::agent_contacts(*f.store, "p");
  ASSERT_TRUE(listed) << listed.error().message();
  // An unset title or description is left out of the text, while an empty role is still written.
  EXPECT_EQ(contacts_text(*listed),
            R"([{"name":"Alice","role":"","state":"terminated","created_ms":10,"updated_ms":20},)"
            R"({"name":"bob","title":"Reviewer","description":"reads every draft",)"
            R"("role":"reviews","state":"idle","created_ms":10,"updated_ms":20}])");
}

TEST(Contacts, ARecordThatDoesNotReadOrBelongsElsewhereFailsTheList) {
  CoreFolder f;
  const auto& records = f.store->records();
  // Put in as raw JSON, since an AgentRecord could not hold a number as its name. One such record
  // fails the whole list; it is not skipped.
  ASSERT_TRUE(records.put(record::kAgentKind, "p/odd", "p", json::Value::object({{"name", 1}})));
  auto broken = contacts::agent_contacts(*f.store, "p");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<OrchError::Json>()) << broken.error().debug();

  // A second store, because the unreadable record in the first would fail the list before this
  // check is reached.
  CoreFolder g;
  auto stray = json::to_value(contacts_agent("stray", "q"));
  ASSERT_TRUE(stray);
  // Filed under project "p" while the record itself says "q". The list compares the field inside
  // the record as well and does not go by the filing alone.
  ASSERT_TRUE(g.store->records().put(record::kAgentKind, "p/stray", "p", *stray));
  auto elsewhere = contacts::agent_contacts(*g.store, "p");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "agent belongs to another project");
}

TEST(Participants, ChatsCollectTheOwnersOfTheirTasksAndDescendants) {
  CoreFolder f;
  auto none = participants::chat_participants(*f.store, "p", {"c"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Two trees: t1, t2, t3 in a line under chat "c", and t4 with the children t5 and t6 under chat
  // "d", where t6 also reports to "c".
  contacts_task(f, "t1", "Ada", std::nullopt, "c");
  contacts_task(f, "t2", "Bo", "t1");
  contacts_task(f, "t3", "Ada", "t2");
  contacts_task(f, "t4", "Cy", std::nullopt, "d");  // a chat not asked about
  contacts_task(f, "t5", "Di", "t4");
  contacts_task(f, "t6", "Ed", "t4", "c");  // reached through its own report_to

  struct Case {
    std::set<std::string> chats;
    participants::Participants want;
  };
  // Chat "c" gets Ada once though she owns t1 and t3, Bo through t1, and Ed through t6. The walk
  // goes from parent to child only, so t6 does not bring in Cy or Di. A chat without tasks, like
  // "e", has no entry at all, not an empty one.
  const std::vector<Case> cases = {
      {{"c"}, {{"c", {"Ada", "Bo", "Ed"}}}},
      {{"e"}, {}},
      {{}, {}},
      {{"c", "d"}, {{"c", {"Ada", "Bo", "Ed"}}, {"d", {"Cy", "Di", "Ed"}}}},
  };
  for (const Case& k : cases) {
    auto got = participants::chat_participants(*f.store, "p", k.chats);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k.want) << k.chats.size();
  }
}

TEST(Participants, ATaskReachedTwiceCountsOnceAndLoopsEnd) {
  CoreFolder f;
  contacts_task(f, "t1", "Ada", std::nullopt, "c");
  // Reached both as a task of the chat and as a child of t1.
  contacts_task(f, "t2", "Bo", "t1", "c");
  // x and y are each other's parent. The walk enters at x, finds y as its child and must stop when
  // y leads back to x. Yu is found only by this way.
  contacts_task(f, "x", "Xi", "y", "c");
  contacts_task(f, "y", "Yu", "x");
  auto got = participants::chat_participants(*f.store, "p", {"c"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (participants::Participants{{"c", {"Ada", "Bo", "Xi", "Yu"}}}));
}

TEST(Participants, OneBadTaskRecordFailsTheView) {
  struct Case {
    const char* what;
    json::Value value;
    std::string message;
  };
  // These records all decode; it is their content that is refused. The id inside the value is what
  // counts, not the key "bad" it is filed under, so "t1" there clashes with the good task.
  const std::vector<Case> cases = {
      {"empty owner", json::Value::object({{"id", "t9"}, {"project", "p"}, {"owner", ""}}),
       "invalid participant assignment"},
      {"empty id", json::Value::object({{"id", ""}, {"project", "p"}, {"owner", "Ada"}}),
       "invalid participant assignment"},
      {"other project", json::Value::object({{"id", "t9"}, {"project", "q"}, {"owner", "Ada"}}),
       "invalid participant assignment"},
      {"same id", json::Value::object({{"id", "t1"}, {"project", "p"}, {"owner", "Ada"}}),
       "duplicate participant assignment"},
  };
  for (const Case& k : cases) {
    CoreFolder f;
    contacts_task(f, "t1", "Ada", std::nullopt, "c");
    ASSERT_TRUE(f.store->records().put(record::kTaskKind, "bad", "p", k.value)) << k.what;
    // The empty set asks for no chat, yet the bad record still fails the call: the tasks are
    // checked before it matters who asked for what.
    for (const std::set<std::string>& chats : {std::set<std::string>{"c"}, {}}) {
      auto got = participants::chat_participants(*f.store, "p", chats);
      ASSERT_FALSE(got) << k.what;
      EXPECT_EQ(got.error().message(), k.message) << k.what;
    }
  }
  CoreFolder f;
  contacts_task(f, "t1", "Ada", std::nullopt, "c");
  // Here the project is missing, not empty, so the record does not decode and the error is a JSON
  // one.
  ASSERT_TRUE(f.store->records().put(record::kTaskKind, "bad", "p",
                                     json::Value::object({{"id", "t9"}, {"owner", "Ada"}})));
  auto unread = participants::chat_participants(*f.store, "p", {"c"});
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is<OrchError::Json>()) << unread.error().debug();
}

// A stored task whose text gives a key of its assignment twice fails the view as a JSON error,
// even with the value it holds.
TEST(Participants, AStoredTaskThatGivesAKeyTwiceFailsTheView) {
  // Each member repeats the value t1 already holds, so the fault is the repetition and not a
  // conflict.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id", R"("id":"t1")"},
      {"project", R"("project":"p")"},
      {"owner", R"("owner":"Ada")"},
      {"report_to", R"("report_to":"c")"},
  };
  for (const auto& [key, member] : cases) {
    SCOPED_TRACE(key);
    CoreFolder f;
    contacts_task(f, "t1", "Ada", std::nullopt, "c");
    // The record reads well before it is edited, which ties the failure below to the doubled key.
    ASSERT_TRUE(participants::chat_participants(*f.store, "p", {"c"}));
    // Writes the member in right after the opening brace: substr counts from 1, so starting at 2
    // drops the old brace and keeps the rest of the text.
    ASSERT_EQ(vok_test::run_sql(f.dir / "meta.db", "UPDATE records SET json='{" + member +
                                                       ",'||substr(json,2) "
                                                       "WHERE kind='orch_task' AND id='t1'"),
              "");
    auto got = participants::chat_participants(*f.store, "p", {"c"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<OrchError::Json>()) << got.error().debug();
    EXPECT_EQ(got.error().message(), "duplicate field `" + key + "`");
  }
}

TEST(Participants, AssignmentsReadFromEitherForm) {
  // Keys may come in any order, an unknown key is passed over, and a null `report_to` is the same
  // as none.
  auto obj = json::from_text<participants::Assignment>(
      R"({"report_to":null,"owner":"Ada","extra":[1],"project":"p","id":"t1"})");
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(*obj, (participants::Assignment{.id = "t1", .project = "p", .owner = "Ada"}));
  // In the array form the position decides: id, project, owner, parent. The list may end early,
  // and what is not given stays unset.
  auto arr = json::from_text<participants::Assignment>(R"(["t2","p","Bo","t1"])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->parent, "t1");
  EXPECT_FALSE(arr->report_to);
  // In turn: no owner, an id that is not a text, the id given twice, and a parent that is not a
  // text.
  for (const char* bad : {R"({"id":"t","project":"p"})", R"({"id":1,"project":"p","owner":"o"})",
                          R"({"id":"t","id":"u","project":"p","owner":"o"})",
                          R"({"id":"t","project":"p","owner":"o","parent":5})"})
    EXPECT_FALSE(json::from_text<participants::Assignment>(bad)) << bad;
}

}  // namespace
}  // namespace vok_orchestrate::testing
