// A paired device's session runs every resource operation kind, each on a reference of the
// resource kind it takes: it is refused exactly the kinds whose fault the component's README
// names (a shell, this computer's applications and screen, actions, extensions, installs, a
// webhook's set-up, putting an automation's grant in force), and every other kind runs up to
// its own checks, as the owner's page does.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "resource_team.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/resource_operation.hpp"

namespace vok_host::testing {
namespace {

using vok_core::resource::OperationKind;
using vok_core::resource::ResourceKind;

constexpr std::string_view kRefused = "a paired device may not run this resource operation";

// The first resource kind the operation kind takes.
ResourceKind taken_by(OperationKind kind) {
  for (int r = 0; r <= static_cast<int>(ResourceKind::Project); ++r)
    if (vok_core::resource::accepts(kind, static_cast<ResourceKind>(r)))
      return static_cast<ResourceKind>(r);
  ADD_FAILURE() << vok_core::resource::json_name(kind) << " takes no resource kind";
  return ResourceKind::Project;
}

TEST(DeviceKinds, APairedDeviceIsRefusedExactlyTheKindsWhoseFaultIsWritten) {
  ResourceTeam r;
  const std::set<std::string> written = {
      "terminal_open",         "terminal_read",        "terminal_write",
      "terminal_resize",       "terminal_close",       "file_open",
      "computer_picture",      "run_action",           "extension",
      "skill_package_install", "skill_package_remove", "webhook_setup",
      "automation_prepare",    "automation_activate",
  };
  std::set<std::string> refused;
  for (std::size_t i = 0; i < vok_core::resource::kOperationKinds; ++i) {
    const auto kind = static_cast<OperationKind>(i);
    const std::string name(vok_core::resource::json_name(kind));
    const Json ref = r.ref(std::string(vok_core::resource::text(taken_by(kind))), "x");
    auto answer = r.op(name, Json::object(), ref, kTeamPhone);
    if (!answer && answer.error().message() == kRefused) refused.insert(name);
  }
  EXPECT_EQ(refused, written);
}

// The two reads whose change is the owner's: refused inside the kind when a change is asked,
// answered without one.
TEST(DeviceKinds, APairedDeviceReadsTheFoldersButPointsNoneElsewhere) {
  ResourceTeam r;
  r.t.spawn(r.project(), "ana", "Ana");
  const Json folder = r.ok("workspace");
  auto read = r.op("workspace", Json::object(), r.ref(), kTeamPhone);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, folder);
  auto moved = r.op("workspace", Json{{"path", "/tmp"}}, r.ref(), kTeamPhone);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), kRefused);
  EXPECT_EQ(r.ok("workspace"), folder);

  const Json agents = r.ok("agent_folder", Json{{"agent", "ana"}});
  auto seen = r.op("agent_folder", Json{{"agent", "ana"}}, r.ref(), kTeamPhone);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(*seen, agents);
  for (const Json& path : {Json("/tmp"), Json(nullptr), Json(3)}) {
    auto change = r.op("agent_folder", Json{{"agent", "ana"}, {"path", path}}, r.ref(), kTeamPhone);
    ASSERT_FALSE(change) << path;
    EXPECT_EQ(change.error().message(), kRefused) << path;
  }
  EXPECT_EQ(r.ok("agent_folder", Json{{"agent", "ana"}}), agents);
}

}  // namespace
}  // namespace vok_host::testing
