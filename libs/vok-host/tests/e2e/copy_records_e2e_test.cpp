// The project copy's bookkeeping on a real store: the keys of both sides, the origin object,
// the receiving side's project and folder for an origin, the epoch and its malformed records,
// a plan recorded into a manifest and checked against the folder, and the copy locks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host_fixture.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

namespace fs = std::filesystem;
namespace copy = vok_host::copy;
namespace links = vok_interact::links;

// A followed runtime that has (or has not yet) reported its id.
class ReportingLink final : public links::Link {
 public:
  ReportingLink(std::string id, std::optional<std::string> runtime)
      : id_(std::move(id)), runtime_(std::move(runtime)) {}
  std::string id() const override { return id_; }
  links::State state() const override { return links::State::Ok; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return std::vector<vok_interact::attention::Item>{};
  }
  vok_interact::Result<Json> call(std::string_view, Json) const override { return Json(); }
  std::optional<std::string> runtime() const override { return runtime_; }

 private:
  std::string id_;
  std::optional<std::string> runtime_;
};

TEST(CopyBookkeeping, KeysOfBothSidesAndTheOrigin) {
  HostFixture f{{}};
  const links::Links set(std::vector<std::shared_ptr<const links::Link>>{
      std::make_shared<ReportingLink>("desk", "r9"),
      std::make_shared<ReportingLink>("old", std::nullopt)});
  EXPECT_EQ(copy::copy_key(set, "desk", "p1").value_or("<error>"), "p1:r9");
  for (const char* place : {"old", "nowhere"}) {
    auto key = copy::copy_key(set, place, "p1");
    ASSERT_FALSE(key) << place;
    EXPECT_EQ(key.error().message(),
              fmt::format("{} runs an older version that cannot hold chats", place));
  }

  const auto& engine = *f.x().engine;
  const vok_core::Project shown = *f.x().picture().project();
  const Json origin = copy::origin(engine, shown);
  EXPECT_EQ(origin.dump(), Json({{"origin", vok_interact::held::runtime_id(engine)},
                                 {"origin_project", shown.id.str()},
                                 {"name", shown.name}})
                               .dump());

  // The receiving side: one project and folder per origin project, the same on every call.
  const Json from{{"origin", "r1"}, {"origin_project", "p7"}, {"name", "Site"}};
  auto held = copy::copy_of(engine, from);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->key, "r1:p7");
  EXPECT_TRUE(fs::is_directory(held->folder));
  auto again = copy::copy_of(engine, from);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->project.id, held->project.id);
  EXPECT_EQ(again->folder, held->folder);
  // An origin object without its runtime is refused by the lookup.
  EXPECT_FALSE(copy::copy_of(engine, Json{{"origin_project", "p7"}, {"name", "Site"}}));
  EXPECT_FALSE(copy::copy_of(engine, Json{{"origin", 5}, {"origin_project", "p7"}}));
}

TEST(CopyBookkeeping, TheEpochCountsUpAndAMalformedOneIsZero) {
  HostFixture f{{}};
  const auto& engine = *f.x().engine;
  EXPECT_EQ(copy::copy_epoch(engine, "r1:p7").value_or(99), 0U);
  ASSERT_TRUE(copy::advance_copy_epoch(engine, "r1:p7", 0));
  EXPECT_EQ(copy::copy_epoch(engine, "r1:p7").value_or(99), 1U);
  ASSERT_TRUE(copy::advance_copy_epoch(engine, "r1:p7", 1));
  EXPECT_EQ(copy::copy_epoch(engine, "r1:p7").value_or(99), 2U);
  const auto records = engine.store()->records();
  for (const Json& bad : {Json{{"epoch", "3"}}, Json{{"epoch", -1}}, Json{{"epoch", 1.5}},
                          Json::object(), Json::array()}) {
    ASSERT_TRUE(records.put("copy_epoch", "bad", "bad", bad));
    EXPECT_EQ(copy::copy_epoch(engine, "bad").value_or(99), 0U) << bad.dump();
  }
  const auto top = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(copy::advance_copy_epoch(engine, "top", top));
  EXPECT_EQ(copy::copy_epoch(engine, "top").value_or(0), top);
}

TEST(CopyBookkeeping, APlanIsRecordedForItsPathsAndCheckedAgainstTheFolder) {
  vok_test::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    ::chmod((dir / name).c_str(), 0644);
  };
  write("a.txt", "alpha");
  write("b.txt", "beta");
  copy::Manifest planned;
  ASSERT_TRUE(planned.update(dir.path(), {"a.txt"}));
  copy::Manifest stored;
  ASSERT_TRUE(stored.update(dir.path(), {"a.txt", "b.txt"}));
  stored.entries["c.txt"] = copy::Entry{.size = 1, .mode = 0644, .sha256 = "c", .link = {}};
  stored.entries["a.txt"].sha256 = "old";
  copy::record_plan(stored, planned, {"a.txt", "b.txt"});
  EXPECT_EQ(stored.entries.at("a.txt"), planned.entries.at("a.txt"));
  EXPECT_FALSE(stored.entries.contains("b.txt"));  // the plan deletes it
  EXPECT_TRUE(stored.entries.contains("c.txt"));   // not listed: untouched
  copy::Manifest unchanged = stored;
  copy::record_plan(unchanged, planned, {});
  EXPECT_EQ(unchanged, stored);

  // The plan has a.txt and deletes b.txt; z.txt is in neither.
  fs::remove(dir / "b.txt");
  EXPECT_EQ(copy::plan_matches(dir.path(), planned, {"a.txt", "b.txt", "z.txt"}).value_or(false),
            true);
  EXPECT_EQ(copy::plan_matches(dir.path(), planned, {}).value_or(false), true);
  ::chmod((dir / "a.txt").c_str(), 0600);  // the mode alone
  EXPECT_EQ(copy::plan_matches(dir.path(), planned, {"a.txt"}).value_or(true), false);
  ::chmod((dir / "a.txt").c_str(), 0644);
  write("b.txt", "back again");  // a path the plan deletes exists again
  EXPECT_EQ(copy::plan_matches(dir.path(), planned, {"b.txt"}).value_or(true), false);
}

TEST(CopyBookkeeping, OneLockPerRoleAndKey) {
  copy::Locks locks;
  const auto a = locks.lock("origin", "p1:r9");
  EXPECT_EQ(locks.lock("origin", "p1:r9"), a);
  EXPECT_NE(locks.lock("destination", "p1:r9"), a);
  EXPECT_NE(locks.lock("origin", "p2:r9"), a);
  // Held across a wait by one transfer, the other waits for it.
  auto held = a->lock(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(held);
  EXPECT_FALSE(locks.lock("origin", "p1:r9")
                   ->lock_until(vok_os::sync::CancelToken::never(),
                                vok_os::sync::Clock::now() + std::chrono::milliseconds(50)));
  EXPECT_TRUE(locks.lock("destination", "p1:r9")->lock(vok_os::sync::CancelToken::never()));
}

}  // namespace
}  // namespace vok_host::testing
