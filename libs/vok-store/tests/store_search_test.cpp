// Full-text search through the store handle: what it indexes is found in its project, and
// without a usable index the store still opens, indexing does nothing and searches are empty.
#include <xapian.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "search_fixtures.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;

// The messages of the warnings the store logged.
std::vector<std::string> store_warnings(const vok_os::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target == "vok_store" && e.level == vok_os::log::Level::warn) out.push_back(e.message);
  return out;
}

using vok_store::fixtures::hit_ids;

TEST(StoreSearch, IndexedTextIsFoundInItsOwnProjectOnly) {
  TempDir dir;
  std::optional<Store> held(open_store(dir.path()));
  Store& s = *held;
  ASSERT_TRUE(s.text_index().available());
  s.text_index().add("p1", "a1", "Quarterly report", "text", "Revenue grew in the North region");
  s.text_index().add("p2", "a2", "Quarterly report", "text", "Revenue grew in the North region");
  const auto hits = s.text_index().search("p1", "north revenue", 10);
  ASSERT_EQ(hit_ids(hits), std::vector<std::string>{"a1"});
  EXPECT_EQ(hits[0].name, "Quarterly report");
  EXPECT_EQ(hits[0].kind, "text");
  EXPECT_TRUE(s.text_index().search("p1", "north revenue south", 10).empty());
  EXPECT_TRUE(s.text_index().search("p1", "\"unbalanced", 10).empty());
  // Documents are durable: a reopened store finds them.
  held.reset();
  Store again = open_store(dir.path());
  EXPECT_EQ(hit_ids(again.text_index().search("p2", "quarterly", 10)),
            std::vector<std::string>{"a2"});
}

// The open makes the index, before anything uses it; several threads then add at once.
TEST(StoreSearch, TheOpenMakesTheIndex) {
  TempDir dir;
  Store s = open_store(dir.path());
  ASSERT_TRUE(fs::is_directory(dir.path() / "index"));
  EXPECT_FALSE(fs::is_empty(dir.path() / "index"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&s, i] {
      s.text_index().add("p", "a" + std::to_string(i), "note", "text", "first words");
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(fs::is_empty(dir.path() / "index"));
  EXPECT_EQ(s.text_index().search("p", "first", 10).size(), 4u);
}

TEST(StoreSearch, AnIndexOfAnotherSchemaLeavesTheStoreWithoutSearch) {
  TempDir dir;
  {
    { Store made = open_store(dir.path()); }  // the store's database, then a foreign index
    std::filesystem::remove_all(dir.path() / "index");
    Xapian::WritableDatabase foreign((dir.path() / "index").string(), Xapian::DB_CREATE_OR_OPEN);
    Xapian::Document doc;
    doc.add_term("hello");
    foreign.add_document(doc);
    foreign.commit();
  }
  vok_os::log::Capture capture;
  Store s = open_store(dir.path());
  // The open itself warns, before anything uses the index.
  EXPECT_EQ(
      store_warnings(capture),
      std::vector<std::string>{"search index unavailable: the index in " +
                               (dir.path() / "index").string() + " was built with another schema"});
  EXPECT_FALSE(s.text_index().available());
  s.text_index().add("p1", "a1", "hello", "text", "hello");  // does nothing, never fails
  EXPECT_TRUE(s.text_index().search("p1", "hello", 10).empty());
  ASSERT_TRUE(s.records().put("k", "1", "p1", Value(1)));  // the records still work
  EXPECT_EQ(Xapian::Database((dir.path() / "index").string()).get_doccount(), 1u);
}

TEST(StoreSearch, ASecondHandleInTheSameProcessGetsNoIndex) {
  TempDir dir;
  Store first = open_store(dir.path());
  vok_os::log::Capture capture;
  Store second = open_store(dir.path());
  const auto warnings = store_warnings(capture);  // given by the second open itself
  EXPECT_TRUE(first.text_index().available());
  EXPECT_FALSE(second.text_index().available());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("search index unavailable: ")) << warnings[0];
  first.text_index().add("p", "a", "n", "text", "shared words");
  EXPECT_TRUE(second.text_index().search("p", "shared", 10).empty());
  EXPECT_EQ(hit_ids(first.text_index().search("p", "shared", 10)), std::vector<std::string>{"a"});
}

TEST(StoreSearch, AnAddThatFailsIsLoggedAndLeavesTheCallerUnharmed) {
  TempDir dir;
  Store s = open_store(dir.path());
  ASSERT_TRUE(s.text_index().available());
  // The index's folder is gone: the commit of the next add cannot write its files.
  fs::remove_all(dir.path() / "index");
  vok_os::log::Capture capture;
  s.text_index().add("p", "a", "name", "text", "body words");
  const auto warnings = store_warnings(capture);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("indexing failed: ")) << warnings[0];
  ASSERT_TRUE(s.records().put("k", "1", "p", Value(1)));  // the records still work
}

}  // namespace
