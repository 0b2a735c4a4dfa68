// The window's picture: showing another project keeps the views of the last refresh.
#include <gtest/gtest.h>

#include <cstdint>

#include "../src/picture.hpp"

namespace vok_host {
namespace {

Snapshot picture_of(const vok_core::Project& project, std::uint64_t turns) {
  Snapshot out;
  out.kept_out.turns = turns;
  out.project = project;
  return out;
}

TEST(PictureViews, AnotherProjectShownKeepsTheViewsOfTheLastRefresh) {
  PictureViews picture;
  EXPECT_FALSE(picture.project());
  EXPECT_FALSE(picture.context());
  const auto alpha = vok_core::Project::create("alpha", "");
  const auto beta = vok_core::Project::create("beta", "");
  picture.take(picture_of(alpha, 5));
  picture.show_project(beta);
  ASSERT_TRUE(picture.project());
  EXPECT_EQ(picture.project()->id, beta.id);
  EXPECT_EQ(picture.kept_out().turns, 5U);
  EXPECT_FALSE(picture.context());
  const Snapshot now = picture.snapshot();
  EXPECT_EQ(now.project->id, beta.id);
  EXPECT_EQ(now.kept_out.turns, 5U);
}

}  // namespace
}  // namespace vok_host
