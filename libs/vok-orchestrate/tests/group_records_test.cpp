// Group records: their JSON forms, the ids and rule sets derived from a group, the checks of
// a request.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/core/groups.hpp"
#include "vok_orchestrate/group/records.hpp"

namespace vok_orchestrate::group {
namespace {

namespace json = vok_core::json;

// Takes any type that has a JSON form. A failure to write is reported here, and the empty text
// then fails the caller's comparison too.
std::string group_records_text(const auto& v) {
  auto text = json::to_text(v);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

TEST(GroupRecords, MissingMapsReadEmptyAndAreWrittenBackInTableOrder) {
  // The keys come in another order, one is unknown, and threads and cursors are missing: none of
  // this stops the reading.
  auto read = json::from_text<Group>(
      (R"({"updated_ms":5,"extra":1,"members":[{"agent":"ada","project":"p"}],"name":"Team",)"
       R"("id":"g-1","created_ms":4})"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->threads.empty());
  EXPECT_TRUE(read->cursors.empty());
  // Written back, the record has its fixed key order, the unknown key is gone and the missing maps
  // appear as {}.
  EXPECT_EQ(group_records_text(*read),
            R"({"id":"g-1","name":"Team","members":[{"project":"p","agent":"ada"}],)"
            R"("threads":{},"cursors":{},"created_ms":4,"updated_ms":5})");
}

TEST(GroupRecords, MapKeysAreWrittenInByteOrder) {
  // The members are given as b, a and stay that way in the text: only the maps are sorted, while
  // the list keeps its order.
  Group g{.id = "g-1", .name = "n", .members = {{"p", "b"}, {"p", "a"}}};
  g.threads["p/b"] = "t2";
  g.threads["p/a"] = "t1";
  g.cursors["p/b"] = "m9";
  // A capital P comes before a small p in byte order, so "P/z" is written ahead of "p/b" although
  // z follows b.
  g.cursors["P/z"] = "m1";
  EXPECT_EQ(group_records_text(g),
            R"({"id":"g-1","name":"n","members":[{"project":"p","agent":"b"},)"
            R"({"project":"p","agent":"a"}],"threads":{"p/a":"t1","p/b":"t2"},)"
            R"("cursors":{"P/z":"m1","p/b":"m9"},"created_ms":0,"updated_ms":0})");
  auto back = json::from_value<Group>(*json::to_value(g));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
}

TEST(GroupRecords, PositionalFormReads) {
  // The order is id, name, members, threads, cursors, created_ms, updated_ms. The members are
  // positional too, as project and agent, and unlike in the object form the empty map has to be
  // given.
  auto read =
      json::from_text<Group>((R"(["g-2","Pair",[["p","ada"],["q","ada"]],{},{"q/ada":"m"},1,2])"));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->members.size(), 2u);
  EXPECT_EQ(read->members[1], (Member{"q", "ada"}));
  EXPECT_EQ(read->cursors.at("q/ada"), "m");
  EXPECT_EQ(read->updated_ms, 2u);
}

TEST(GroupRecords, BrokenRecordsDoNotRead) {
  // All of these lack threads and cursors, which is allowed, so each fails for its own fault only.
  // The last four have a member given as text instead of an object, an id given twice, no id, and
  // a member without its agent.
  const char* cases[] = {
      R"({"id":"g","name":"n","members":[],"updated_ms":1})",                   // no created_ms
      R"({"id":"g","name":"n","members":[],"created_ms":1})",                   // no updated_ms
      R"({"id":"g","name":"n","members":[],"created_ms":-1,"updated_ms":1})",   // negative
      R"({"id":"g","name":"n","members":[],"created_ms":1.5,"updated_ms":1})",  // fractional
      R"({"id":"g","name":"n","members":["p/a"],"created_ms":1,"updated_ms":1})",
      R"({"id":"g","id":"h","name":"n","members":[],"created_ms":1,"updated_ms":1})",
      R"({"name":"n","members":[],"created_ms":1,"updated_ms":1})",
      R"({"id":"g","name":"n","members":[{"project":"p"}],"created_ms":1,"updated_ms":1})",
  };
  for (const char* text : cases) EXPECT_FALSE(json::from_text<Group>((text))) << text;
}

TEST(GroupRecords, MembersOfOneNameInTwoProjectsDiffer) {
  const Member a{"p", "ada"};
  const Member b{"q", "ada"};
  EXPECT_NE(a, b);
  // The project is part of the key, in the same form that the threads and cursors of a group use,
  // so two agents of one name do not share an entry.
  EXPECT_EQ(a.key(), "p/ada");
  EXPECT_NE(a.key(), b.key());
}

TEST(GroupRecords, IdFollowsProjectAndNameInAnyCase) {
  const std::string id = group_id("p", "Writers");
  EXPECT_EQ(id, group_id("p", "writers"));
  EXPECT_EQ(id, group_id("p", "WRITERS"));
  EXPECT_NE(id, group_id("q", "writers"));
  EXPECT_NE(id, group_id("p", "writer"));
  // "g-" and 20 hexadecimal digits make 22 characters.
  ASSERT_EQ(id.size(), 22u);
  EXPECT_EQ(id.substr(0, 2), "g-");
  // The search starts at index 2 because the prefix is not hexadecimal; capital digits would fail
  // as well.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  // Unicode lower case, not only ASCII.
  EXPECT_EQ(group_id("p", "ÉQUIPE"), group_id("p", "équipe"));
  // The project and the name are kept apart by the line feed.
  EXPECT_NE(group_id("pa", "b"), group_id("p", "ab"));
}

TEST(GroupRecords, RuleSetNumbersItsRulesInOrder) {
  const auto set = rule_set("g-7", "Team", {"be brief", "cite sources"});
  EXPECT_EQ(set.name, "group-g-7");
  EXPECT_EQ(set.name, rule_set_name("g-7"));
  // The set is built with version 0; the number is not derived from the group.
  EXPECT_EQ(set.version, 0u);
  EXPECT_EQ(set.description, "Team");
  ASSERT_EQ(set.rules.size(), 2u);
  // The ids come from the position, counted from 1, so putting a rule in front renumbers those
  // after it.
  EXPECT_EQ(set.rules[0].id, "R1");
  EXPECT_EQ(set.rules[0].text, "be brief");
  EXPECT_EQ(set.rules[1].id, "R2");
  EXPECT_EQ(set.rules[1].text, "cite sources");
  for (const auto& r : set.rules) {
    // Each rule applies at all times and has no tags that could narrow it down.
    EXPECT_TRUE(r.always);
    EXPECT_TRUE(r.tags.empty());
  }
  // The marks differ before the colon, so one can never be taken for the other, even for the same
  // group.
  EXPECT_EQ(creation_mark("g-7"), "group:g-7");
  EXPECT_EQ(undone_mark("g-7"), "group-undone:g-7");
}

TEST(GroupRecords, OutcomeWritesEveryKey) {
  // created, joined and rules_changed are not set here, yet they are written, as empty lists and
  // false, so a reader can count on every key.
  const Outcome o{.group = "g-1", .name = "Team", .members = {"a", "b"}};
  EXPECT_EQ(group_records_text(o),
            R"({"group":"g-1","name":"Team","members":["a","b"],"created":[],"joined":[],)"
            R"("rules_changed":false})");
}

TEST(GroupRecords, RequestChecks) {
  // Builds a new valid request on each call. check() gives a value only when something is wrong,
  // so a false result means that the request passed.
  const auto ok = [] {
    return Request{.name = "Team", .members = {{.name = "ada"}, {.name = "bo"}}};
  };
  EXPECT_FALSE(ok().check());
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
  };
  // Each change spoils one thing in a valid request. The sizes are one past the limit: a name of
  // 81, a role of 501, a personality of 4001, 21 rules, a rule of 301. The byte 0xff cannot occur
  // in UTF-8, and the slash is refused in a name because it separates project and agent in a
  // member's key.
  const std::vector<Case> cases = {
      {"empty name", [](Request& r) { r.name.clear(); }},
      {"long name", [](Request& r) { r.name = std::string(81, 'n'); }},
      {"bad utf-8 name", [](Request& r) { r.name = "\xff"; }},
      {"no members", [](Request& r) { r.members.clear(); }},
      {"nine members",
       [](Request& r) {
         r.members.clear();
         for (int i = 0; i < 9; ++i) r.members.push_back({.name = "a" + std::to_string(i)});
       }},
      {"twice", [](Request& r) { r.members[1].name = "ada"; }},
      {"slash", [](Request& r) { r.members[1].name = "q/bo"; }},
      {"long role", [](Request& r) { r.members[0].role = std::string(501, 'r'); }},
      {"long personality", [](Request& r) { r.members[0].personality = std::string(4001, 'p'); }},
      {"21 rules", [](Request& r) { r.rules = std::vector<std::string>(21, "x"); }},
      {"empty rule", [](Request& r) { r.rules = std::vector<std::string>{""}; }},
      {"long rule", [](Request& r) { r.rules = std::vector<std::string>{std::string(301, 'x')}; }},
  };
  for (const Case& c : cases) {
    // A new request for each case, so the changes do not add up.
    Request r = ok();
    c.change(r);
    EXPECT_TRUE(r.check()) << c.what;
  }
  // The largest sizes that pass, all in one request: a name of 80, 20 rules of 300 each and a role
  // of 500. Together with the cases above this fixes each of these limits from both sides.
  Request edge = ok();
  edge.name = std::string(80, 'n');
  edge.rules = std::vector<std::string>(20, std::string(300, 'x'));
  edge.members[0].role = std::string(500, 'r');
  EXPECT_FALSE(edge.check());
}

}  // namespace
}  // namespace vok_orchestrate::group
