// Held chats on a real store: the runtime id, origin projects, the chat entries and the keys
// sent, with the cases where a read-then-write step must not make two of one thing.
#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_store/store.hpp"

namespace vok_interact::held {
namespace {

namespace json = vok_core::json;

vok_sdk::Vok facade(const std::filesystem::path& root) {
  return VOK_MUST(vok_sdk::Vok::builder()
                      .store_root(root)
                      .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                      .build());
}

struct Fixture {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  vok_sdk::Vok vok = facade(root.path());
  const Engine& engine() const { return *vok.engine(); }
  const vok_store::Store& store() const { return *vok.engine()->store(); }
};

TEST(Held, TheRuntimeIdIsMadeOnceEvenWhenAskedAtOnce) {
  Fixture f;
  std::latch go(6);
  std::vector<std::string> ids(6);
  {
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < 6; ++i)
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        ids[i] = runtime_id(f.engine());
      });
  }
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{32}")));
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

// The id is read from its record on every call: a record replaced shows at once, one that is
// not an id is replaced by a new id, one that is gone is made again, and the next start reads
// the stored one.
TEST(Held, TheRuntimeIdIsReadFromItsRecordEveryTimeAndKeptAcrossStarts) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const std::string other(32, 'e');
  const std::regex hex("[0-9a-f]{32}");
  const auto stored = [](const vok_sdk::Vok& vok) {
    auto record = VOK_MUST(vok.engine()->store()->records().get("runtime", "self"));
    return record ? record->value("id", json::Value()) : json::Value();
  };
  std::string remade;
  {
    vok_sdk::Vok vok = facade(root.path());
    const std::string first = runtime_id(*vok.engine());
    EXPECT_TRUE(std::regex_match(first, hex));
    EXPECT_EQ(stored(vok), first);
    ASSERT_TRUE(
        vok.engine()->store()->records().put("runtime", "self", "", json::Value{{"id", other}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runtime_id(*vok.engine()), other) << i;
    // A scoped engine shares the store and its id.
    EXPECT_EQ(runtime_id(vok.engine()->for_work("w")), other);

    ASSERT_TRUE(
        vok.engine()->store()->records().put("runtime", "self", "", json::Value{{"id", 5}}));
    const std::string replaced = runtime_id(*vok.engine());
    EXPECT_TRUE(std::regex_match(replaced, hex));
    EXPECT_NE(replaced, other);
    EXPECT_EQ(stored(vok), replaced);
    EXPECT_EQ(runtime_id(*vok.engine()), replaced);

    ASSERT_TRUE(vok.engine()->store()->records().remove("runtime", "self"));
    remade = runtime_id(*vok.engine());
    EXPECT_TRUE(std::regex_match(remade, hex));
    EXPECT_NE(remade, replaced);
    EXPECT_EQ(stored(vok), remade);
  }
  vok_sdk::Vok vok = facade(root.path());
  EXPECT_EQ(runtime_id(*vok.engine()), remade);
}

TEST(Held, AnOriginGetsOneProjectNamedUniquely) {
  Fixture f;
  (void)VOK_MUST(f.vok.create_project("Plans", ""));
  (void)VOK_MUST(f.vok.create_project("Plans 2", ""));
  const auto made = VOK_MUST(origin_project(f.engine(), "r1", "p1", "  Plans "));
  EXPECT_EQ(made.name, "Plans 3");
  EXPECT_EQ(VOK_MUST(origin_project(f.engine(), "r1", "p1", "Other")).id, made.id);
  EXPECT_EQ(origin_project(f.engine(), "", "p1", "x").error().message(),
            "a chat placed here names where it comes from");
  EXPECT_EQ(VOK_MUST(origin_project(f.engine(), "r1", "p2", " ")).name, "project");
}

TEST(Held, EntriesReadLenientlyAndListNewestFirst) {
  Fixture f;
  EXPECT_FALSE(get(f.engine(), ""));
  auto at = [](std::int64_t s) { return vok_core::time::DateTime{s, 0, 0}; };
  for (auto [session, updated] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"a", 36000}, {"b", std::nullopt}, {"c", 43200}}) {
    HeldChat chat;
    chat.session = session;
    chat.place = "desk";
    chat.project = "p";
    if (updated) chat.updated_at = at(*updated);
    ASSERT_TRUE(keep(f.engine(), chat));
  }
  std::vector<std::string> order;
  for (const auto& c : list(f.engine(), "p")) order.push_back(c.session);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_TRUE(f.store().records().put("held_chat", "d", "p", json::Value{{"session", "d"}}));
  const auto d = get(f.engine(), "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->turns, 0U);
  EXPECT_FALSE(d->created_at);
  ASSERT_TRUE(f.store().records().put("held_chat", "e", "p", json::Value{{"turns", -1}}));
  EXPECT_FALSE(get(f.engine(), "e"));
  EXPECT_TRUE(VOK_MUST(forget(f.engine(), "a")));
  EXPECT_FALSE(VOK_MUST(forget(f.engine(), "a")));
}

TEST(Held, KeysSentKeepTheLatestValueByName) {
  Fixture f;
  key_sent(f.engine(), "desk", "openai", "h1");
  key_sent(f.engine(), "desk", "openai", "h2");
  key_sent(f.engine(), "desk", "anthropic", "h3");
  EXPECT_EQ(keys_sent(f.engine(), "desk"),
            (std::map<std::string, std::string>{{"anthropic", "h3"}, {"openai", "h2"}}));
  EXPECT_EQ(*json::to_text(*VOK_MUST(f.store().records().get("keys_sent", "desk"))),
            R"({"anthropic":"h3","openai":"h2"})");
  forget_keys_sent(f.engine(), "desk");
  EXPECT_TRUE(keys_sent(f.engine(), "desk").empty());
}

}  // namespace
}  // namespace vok_interact::held

namespace vok_interact::held {
namespace {

// The stored entry's reader: by key or by position, a string never null, at most eleven
// elements, a timestamp null or RFC 3339, "turns" within 32 bits.
TEST(Held, TheEntryReaderTakesBothFormsAndRefusesWhatIsNotItsShape) {
  namespace json = vok_core::json;
  const auto reads = [](const char* text) {
    return json::from_value<HeldChat>(*json::parse(text)).has_value();
  };
  EXPECT_TRUE(reads(R"(["s1","desk","r1","p"])"));
  const auto full = json::from_value<HeldChat>(*json::parse(
      R"(["s1","desk","r1","p","rp","Title","m","spec","2026-03-04T05:06:07Z",null,4294967295])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "Title");
  EXPECT_TRUE(full->created_at);
  EXPECT_FALSE(full->updated_at);
  EXPECT_EQ(full->turns, 4294967295U);
  EXPECT_FALSE(reads(R"(["s1","desk","r1","p","rp","t","m","spec",null,null,1,"x"])"));
  EXPECT_FALSE(reads(R"({"session":"s1","title":null})"));
  EXPECT_FALSE(reads(R"({"session":"s1","created_at":"yesterday"})"));
  EXPECT_FALSE(reads(R"({"session":"s1","turns":4294967296})"));
  EXPECT_FALSE(reads(R"("s1")"));
  EXPECT_TRUE(reads(R"({"session":"s1","other":[1,2]})"));
}

}  // namespace
}  // namespace vok_interact::held
