// The file views: a view not used for 120 s goes, one used every 100 s still goes 600 s after
// it was opened; chunks are read only from a ready view at their offsets; each answer is the
// record its kind names; a file over its kind's limit is refused by its size alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <thread>

#include "../src/resource/snapshots.hpp"
#include "vok_host/rows.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::resource {
namespace {

using namespace std::chrono_literals;
using Clock = Snapshots::Clock;

struct Views {
  vok_test::TempDir dir;
  std::shared_ptr<std::atomic<Clock::rep>> offset = std::make_shared<std::atomic<Clock::rep>>(0);
  std::shared_ptr<Snapshots> table =
      Snapshots::create([o = offset] { return Clock::now() + Clock::duration(o->load()); });
  vok_core::resource::ResourceRef ref{
      {"rt", "p", "s"}, vok_core::resource::ResourceKind::File, "map.geojson", {}};

  Views() { std::ofstream(dir.path() / "map.geojson") << R"({"type":"FeatureCollection"})"; }
  void pass(Clock::duration d) { offset->fetch_add(d.count()); }
  std::string open() { return (*table->begin(dir.path(), ref))["request"]; }
  std::string state(const std::string& id) { return state_of(ref, id); }
  std::string state_of(const vok_core::resource::ResourceRef& at, const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      auto s = table->status(at, id);
      if (!s) return s.error().message();
      const std::string state = (*s)["state"];
      if (state != "opening" && state != "copying" && state != "verifying") return state;
      std::this_thread::sleep_for(2ms);
    }
    return "still opening";
  }
};

TEST(FileViews, AnUnusedViewGoesAfterTwoMinutesAndEveryViewAfterTen) {
  Views v;
  const std::string idle = v.open();
  const std::string busy = v.open();
  ASSERT_EQ(v.state(idle), "ready");
  ASSERT_EQ(v.state(busy), "ready");
  v.pass(100s);
  EXPECT_EQ(v.state(busy), "ready");
  v.pass(21s);  // idle: 121 s unused
  EXPECT_EQ(v.state(idle), "This file view expired; open it again");
  EXPECT_EQ(v.state(busy), "ready");  // 121 s: used 21 s ago
  for (int i = 0; i < 4; ++i) {
    v.pass(100s);
    EXPECT_EQ(v.state(busy), "ready") << i;  // 221 s to 521 s: used every 100 s
  }
  v.pass(79s);  // 600 s after it was opened
  EXPECT_EQ(v.state(busy), "This file view expired; open it again");
  EXPECT_EQ(v.table->held_bytes(), 0U);
}

TEST(FileViews, AChunkIsReadOnlyFromAReadyViewAtItsOffsets) {
  Views v;
  std::ofstream(v.dir.path() / "empty.geojson").close();
  v.ref.id = "empty.geojson";
  const std::string id = v.open();
  ASSERT_EQ(v.state(id), "ready");
  auto chunk = v.table->chunk(v.ref, id, 0);
  ASSERT_TRUE(chunk) << chunk.error().chain();
  EXPECT_EQ((*chunk)["data"], "");
  EXPECT_EQ((*chunk)["eof"], true);
  EXPECT_EQ(v.table->chunk(v.ref, id, 1048576).error().message(), "invalid file chunk offset");
  EXPECT_EQ(v.table->chunk(v.ref, "nope", 0).error().message(),
            "This file view expired; open it again");
}

std::vector<std::string> keys_of(const vok_core::json::Value& value) {
  std::vector<std::string> out;
  for (const auto& [key, _] : value.items()) out.push_back(key);
  return out;
}

std::vector<std::string> declared(std::string_view name) {
  const auto& records = rows::page_records();
  const auto it = std::ranges::find(records, name, &rows::PageRecord::name);
  EXPECT_NE(it, records.end()) << name;
  std::vector<std::string> out;
  if (it != records.end())
    for (const auto& m : it->shape()) out.push_back(std::string(m.name));
  return out;
}

// Each answer of a view is the page record its kind names, member by member in order: the
// opening, the ready copy, a chunk of it, and a refusal.
TEST(FileViews, EachAnswerIsTheRecordItsKindNames) {
  Views v;
  const auto opened = v.table->begin(v.dir.path(), v.ref);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(keys_of(*opened), declared("SnapshotRequest"));
  EXPECT_EQ((*opened)["state"], "opening");
  const std::string id = (*opened)["request"];
  ASSERT_EQ(v.state(id), "ready");
  const auto ready = v.table->status(v.ref, id);
  ASSERT_TRUE(ready);
  EXPECT_EQ(keys_of(*ready), declared("SnapshotReady"));
  EXPECT_EQ((*ready)["snapshot"], id);
  EXPECT_EQ((*ready)["format"], "geojson");
  EXPECT_EQ((*ready)["media_type"], "application/geo+json");
  EXPECT_EQ((*ready)["size"], 28);
  EXPECT_EQ((*ready)["expires_ms"], 120000);
  const auto chunk = v.table->chunk(v.ref, id, 0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(keys_of(*chunk), declared("SnapshotChunk"));
  EXPECT_EQ((*chunk)["offset"], 0);
  EXPECT_EQ((*chunk)["eof"], true);
  // A file that is gone by the copy is refused, with why.
  auto gone = v.ref;
  gone.id = "gone.geojson";
  const std::string refused = (*v.table->begin(v.dir.path(), gone))["request"];
  ASSERT_EQ(v.state_of(gone, refused), "refused");
  const auto why = v.table->status(gone, refused);
  ASSERT_TRUE(why);
  EXPECT_EQ(keys_of(*why), declared("SnapshotRefused"));
  EXPECT_FALSE((*why)["why"].get<std::string>().empty());
}

// A file over the limit of its kind is refused from its size, before anything is copied: an
// IFC model over 2 MiB, a map over 25 MiB.
TEST(FileViews, AFileOverItsKindsLimitIsRefused) {
  Views v;
  struct Case {
    const char* name;
    std::uintmax_t size;
    const char* why;
  };
  const Case cases[] = {
      {"model.ifc", 3 * 1048576, "File exceeds the 2 MiB view limit"},
      {"big.geojson", 26214401, "File exceeds the 25 MiB view limit"},
  };
  for (const auto& c : cases) {
    std::ofstream(v.dir.path() / c.name).close();
    std::filesystem::resize_file(v.dir.path() / c.name, c.size);  // sparse: nothing written
    auto ref = v.ref;
    ref.id = c.name;
    const std::string id = (*v.table->begin(v.dir.path(), ref))["request"];
    ASSERT_EQ(v.state_of(ref, id), "refused") << c.name;
    EXPECT_EQ((*v.table->status(ref, id))["why"], c.why) << c.name;
  }
  EXPECT_EQ(v.table->held_bytes(), 0U);
}

// A file that grew between its probe and its copy is refused: the copy holds no more than the
// bytes reserved for it.
TEST(FileViews, AFileThatGrewSinceItsProbeIsRefused) {
  vok_test::TempDir dir;
  const auto map = dir.path() / "map.geojson";
  std::ofstream(map) << R"({"type":"FeatureCollection"})";
  auto table = Snapshots::create(
      Clock::now, [&] { std::ofstream(map, std::ios::app) << std::string(3 * 1048576, ' '); });
  const vok_core::resource::ResourceRef ref{
      {"rt", "p", "s"}, vok_core::resource::ResourceKind::File, "map.geojson", {}};
  const std::string id = (*table->begin(dir.path(), ref))["request"];
  std::string state = "opening";
  for (int i = 0; i < 2000 && state != "refused" && state != "ready"; ++i) {
    state = (*table->status(ref, id))["state"].get<std::string>();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(state, "refused");
  EXPECT_EQ((*table->status(ref, id))["why"], "file exceeds the view limit");
  EXPECT_EQ(table->held_bytes(), 0U);
}

// The copies' budget: eight copies of 64 MiB take exactly 512 MiB, a byte more is refused
// (also one that would overflow the count), and a copy that goes gives its bytes back.
TEST(FileViews, CopiesTogetherHoldAtMostTheBudget) {
  using view_parts::Reservation;
  constexpr std::uint64_t kMiB = 1048576;
  auto budget = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<Reservation> held;
  for (int i = 0; i < 8; ++i) {
    auto taken = Reservation::take(budget, 64 * kMiB, Snapshots::kBudget);
    ASSERT_TRUE(taken) << i;
    held.push_back(std::move(*taken));
  }
  EXPECT_EQ(budget->load(), Snapshots::kBudget);
  EXPECT_FALSE(Reservation::take(budget, 1, Snapshots::kBudget));
  EXPECT_FALSE(
      Reservation::take(budget, std::numeric_limits<std::uint64_t>::max(), Snapshots::kBudget));
  held.pop_back();
  EXPECT_EQ(budget->load(), 7 * 64 * kMiB);
  EXPECT_TRUE(Reservation::take(budget, 64 * kMiB, Snapshots::kBudget));  // and given back
  EXPECT_EQ(budget->load(), 7 * 64 * kMiB);
  held.clear();
  EXPECT_EQ(budget->load(), 0U);
}

}  // namespace
}  // namespace vok_host::resource
