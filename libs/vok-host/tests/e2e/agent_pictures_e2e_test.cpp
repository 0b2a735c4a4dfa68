// Pictures of a person's message in an agent's chat: a task given once per request is the
// person's own message, so the pictures it names in the agent's folder go with it; a plain
// task (the runtime's own work) still takes none.
#include <fstream>

#include <gtest/gtest.h>

#include "resource_team.hpp"

namespace vok_host::testing {
namespace {

// A picture of one pixel.
constexpr unsigned char kPixelPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0xda, 0x63, 0xfc, 0xcf, 0xc0, 0x50, 0x0f, 0x00, 0x04, 0x85, 0x01, 0x80, 0x84, 0xa9,
    0x8c, 0x21, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST(ResourceAgentPictures, AMessagesPicturesGoWithItsTaskOncePerRequest) {
  ResourceTeam r;
  // The project works in a folder of its own, which holds the picture.
  const auto stored = r.t.store().projects().get(r.project());
  ASSERT_TRUE(stored && *stored);
  vok_core::Project project = **stored;
  const std::filesystem::path folder = r.t.f.root.path() / "bakery";
  std::filesystem::create_directories(folder);
  project.workspace = folder.string();
  ASSERT_TRUE(r.t.store().projects().put(project));
  {
    std::ofstream out(folder / "crumb.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(kPixelPng), sizeof kPixelPng);
  }
  r.t.spawn(r.project(), "ana", "Ana");
  const Json task{{"objective", "What is on this picture?"},
                  {"images", Json::array({"crumb.png"})}};
  const Json sent =
      r.ok("submit_task", Json{{"agent", "ana"}, {"request_id", "q-1"}, {"task", task}});
  ASSERT_TRUE(sent.contains("task")) << sent.dump();
  const auto made = r.orchestrator()->team().task(sent["task"].get<std::string>());
  ASSERT_TRUE(made);
  ASSERT_EQ(made->images.size(), 1U);
  EXPECT_EQ(made->images[0].path, "crumb.png");
  EXPECT_EQ(made->images[0].size, sizeof kPixelPng);
  // The same message again is the same task.
  EXPECT_EQ(r.ok("submit_task", Json{{"agent", "ana"}, {"request_id", "q-1"}, {"task", task}}),
            sent);
  // A picture that is not in the agent's folder is refused.
  EXPECT_FALSE(r.op("submit_task",
                    Json{{"agent", "ana"},
                         {"request_id", "q-2"},
                         {"task", Json{{"objective", "And this?"}, {"images", {"gone.png"}}}}}));
  // A plain task is no message of the person's.
  EXPECT_EQ(r.error("submit_task", Json{{"agent", "ana"}, {"task", task}}),
            "pictures go only with a message the person sends");
}

}  // namespace
}  // namespace vok_host::testing
