// The rule book on a real store folder: versions of rule sets, bindings, removal and the
// resolution of the sets that apply to a list of scopes, with the stored record forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <latch>
#include <thread>

#include "engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::rules {
namespace {

namespace json = vok_core::json;
using testing::StoreFolder;

RuleSet style(std::string text, std::uint32_t version = 0) {
  RuleSet set{"style", version, "house style", {}};
  return std::move(set).rule(Rule{"short", std::move(text), {"docs"}, false});
}

class RuleBookTest : public ::testing::Test {
 protected:
  StoreFolder folder;
  RuleBook book{folder.store};

  std::vector<std::uint32_t> versions_of(const std::vector<RuleSet>& sets) {
    std::vector<std::uint32_t> out;
    for (const RuleSet& s : sets) out.push_back(s.version);
    return out;
  }
  std::size_t records(std::string_view kind, std::optional<std::string_view> scope) {
    return folder.store->records().list(kind, scope)->size();
  }
};

TEST_F(RuleBookTest, ScopeKeys) {
  EXPECT_EQ(scope_key(RuleScope::project("p1")), "project:p1");
  EXPECT_EQ(scope_key(RuleScope::agent("a1")), "agent:a1");
  EXPECT_EQ(scope_key(RuleScope::task("t1")), "task:t1");
}

TEST_F(RuleBookTest, ContentChangesMakeVersionsAndSameContentDoesNot) {
  EXPECT_EQ(book.latest("style")->has_value(), false);
  // The given version is ignored: the first stored version is 1.
  EXPECT_EQ(book.put(style("Keep lines short.", 7))->version, 1u);
  EXPECT_EQ(book.put(style("Keep lines short."))->version, 1u);
  EXPECT_EQ(records("ruleset", "style"), 1u);
  EXPECT_EQ(book.put(style("Keep lines under 100."))->version, 2u);
  // Putting the first content back is a new version, not version 1 again.
  EXPECT_EQ(book.put(style("Keep lines short."))->version, 3u);
  EXPECT_EQ(records("ruleset", "style"), 3u);
  EXPECT_EQ((*book.latest("style"))->version, 3u);
  EXPECT_EQ((*book.get("style", 2u))->rules[0].text, "Keep lines under 100.");
  EXPECT_EQ((*book.get("style", std::nullopt))->version, 3u);
  EXPECT_FALSE(book.get("style", 9u)->has_value());

  // The stored record: id "name@version", scope the name, body the set with its version.
  const auto body = *folder.store->records().get("ruleset", "style@2");
  ASSERT_TRUE(body);
  EXPECT_EQ(json::dump(*body),
            R"({"name":"style","version":2,"description":"house style","rules":[{"id":"short",)"
            R"("text":"Keep lines under 100.","tags":["docs"]}]})");
}

TEST_F(RuleBookTest, ConcurrentPutsOfOneNameGetDistinctVersions) {
  constexpr int kWriters = 6;
  std::latch start(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      EXPECT_TRUE(book.put(style("rule " + std::to_string(i))));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(records("ruleset", "style"), static_cast<std::size_t>(kWriters));
  EXPECT_EQ((*book.latest("style"))->version, static_cast<std::uint32_t>(kWriters));
}

TEST_F(RuleBookTest, UnreadableBodiesArePassedOverByLatestButNotByGetOrRemove) {
  ASSERT_TRUE(book.put(style("one")));
  ASSERT_TRUE(folder.store->records().put("ruleset", "style@9", "style", json::Value("broken")));
  EXPECT_EQ((*book.latest("style"))->version, 1u);
  const auto got = book.get("style", 9u);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<AgentError::Json>());
  const auto removed = book.remove("style");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is<AgentError::Json>());
}

TEST_F(RuleBookTest, RemoveCountsDeletedVersionsAndLeavesBindings) {
  ASSERT_TRUE(book.put(style("a")));
  ASSERT_TRUE(book.put(style("b")));
  ASSERT_TRUE(book.put(style("c")));
  ASSERT_TRUE(book.bind(RuleBinding{"style", std::nullopt, RuleScope::project("p")}));
  EXPECT_EQ(*book.remove("style"), 3u);
  EXPECT_EQ(*book.remove("style"), 0u);
  EXPECT_EQ(book.bindings(RuleScope::project("p"))->size(), 1u);
  EXPECT_TRUE(book.resolve(std::vector{RuleScope::project("p")})->empty());
}

TEST_F(RuleBookTest, BindingAgainReplacesTheScopesBindingOfThatName) {
  ASSERT_TRUE(book.bind(RuleBinding{"style", 1u, RuleScope::project("p")}));
  ASSERT_TRUE(book.bind(RuleBinding{"style", std::nullopt, RuleScope::project("p")}));
  EXPECT_EQ(records("rule_binding", std::nullopt), 1u);
  const auto body = *folder.store->records().get("rule_binding", "project:p|style");
  ASSERT_TRUE(body);
  EXPECT_EQ(json::dump(*body),
            R"({"ruleset":"style","version":null,"scope":{"scope":"project","id":"p"}})");
  ASSERT_TRUE(book.bind(RuleBinding{"style", 2u, RuleScope::task("t")}));
  EXPECT_EQ(*book.bindings(RuleScope::project("p")),
            (std::vector{RuleBinding{"style", std::nullopt, RuleScope::project("p")}}));
  EXPECT_EQ(*book.bindings(RuleScope::task("t")),
            (std::vector{RuleBinding{"style", 2u, RuleScope::task("t")}}));
  // An unreadable binding body is passed over.
  ASSERT_TRUE(folder.store->records().put("rule_binding", "task:t|x", "task:t", json::Value(3)));
  EXPECT_EQ(book.bindings(RuleScope::task("t"))->size(), 1u);
}

TEST_F(RuleBookTest, ResolveTakesTheMostSpecificBindingOfEachName) {
  ASSERT_TRUE(book.put(style("a")));
  ASSERT_TRUE(book.put(style("b")));
  ASSERT_TRUE(book.put(style("c")));
  ASSERT_TRUE(book.put(RuleSet{"tests", 0, "", {Rule{"cover", "Cover it.", {}, true}}}));
  const std::vector<RuleScope> scopes = {RuleScope::task("t"), RuleScope::agent("a"),
                                         RuleScope::project("p")};

  // Pinned versions stay; a binding without one follows the newest.
  ASSERT_TRUE(book.bind(RuleBinding{"style", 2u, RuleScope::project("p")}));
  EXPECT_EQ(versions_of(*book.resolve(scopes)), std::vector<std::uint32_t>{2});
  ASSERT_TRUE(book.bind(RuleBinding{"style", std::nullopt, RuleScope::project("p")}));
  EXPECT_EQ(versions_of(*book.resolve(scopes)), std::vector<std::uint32_t>{3});

  // Bound to the task at version 1 and to the project unpinned: version 1, once, and the
  // sets in scope order, then binding order.
  ASSERT_TRUE(book.bind(RuleBinding{"tests", std::nullopt, RuleScope::project("p")}));
  ASSERT_TRUE(book.bind(RuleBinding{"style", 1u, RuleScope::task("t")}));
  auto resolved = *book.resolve(scopes);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].name, "style");
  EXPECT_EQ(resolved[0].version, 1u);
  EXPECT_EQ(resolved[1].name, "tests");

  // A binding to a missing version contributes nothing and hides the name from the
  // less specific scopes.
  ASSERT_TRUE(book.bind(RuleBinding{"tests", 5u, RuleScope::agent("a")}));
  resolved = *book.resolve(scopes);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].name, "style");
}

}  // namespace
}  // namespace vok_runtime::rules
