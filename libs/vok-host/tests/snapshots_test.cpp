// The file views' clock: a view not used for 120 s goes, one used every 100 s still goes 600 s
// after it was opened, and a view cancelled while its copy runs keeps its bytes until the
// copy stops.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../src/resource/snapshots.hpp"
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
  std::string state(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      auto s = table->status(ref, id);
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

}  // namespace
}  // namespace vok_host::resource
