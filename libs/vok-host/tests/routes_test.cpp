// The project Terminal routes: the entry check's messages in their order, binding, the write
// sequence, a device's handle and what it may see, forgetting a device, and the bound of
// routes per opener.
#include <gtest/gtest.h>

#include <limits>

#include "../src/resource/routes.hpp"

namespace vok_host::resource {
namespace {

// Builds a route that is not yet bound: the Terminal and generation stay empty, so a test that
// needs them calls bind and set_generation itself. A page passes only its opener and has no
// client_owner; a device passes its name twice, as opener and as owner.
ProjectRoute route(std::string opener, std::optional<std::string> device = std::nullopt) {
  return ProjectRoute{.source_project = "p1",
                      .project = "p1",
                      .runtime = "rt",
                      .terminal = {},
                      .generation = {},
                      .place = {},
                      .origin = {},
                      .client_owner = std::move(device),
                      .client_name = {},
                      .opener = std::move(opener)};
}

// Turns a status into text, so one comparison covers both success and the exact refusal; error()
// is read only when the status holds one.
std::string message(const Status& s) {
  return s ? "ok" : s.error().message();
}

TEST(ProjectRoutes, AReferenceMustMatchItsRoute) {
  ProjectRoutes routes;
  (void)routes.insert("r1", route("page:a"));
  // The route comes last here but first in ref_of.
  const auto ref = [](std::string runtime, std::string project, std::string id, std::string r) {
    return ProjectRoutes::ref_of(r, runtime, project, id);
  };
  EXPECT_EQ(message(routes.check(ref("rt", "p1", "", "r1"))), "ok");
  EXPECT_EQ(message(routes.check(ref("rt", "p1", "", "r2"))), "that project Terminal route ended");
  // Runtime, project and id are all wrong in this reference, so the answer shows that the runtime
  // is compared first. The next check corrects the runtime alone and gets the project's message
  // ahead of the id's.
  EXPECT_EQ(message(routes.check(ref("other", "p2", "t", "r1"))),
            "that route belongs to another runtime");
  EXPECT_EQ(message(routes.check(ref("rt", "p2", "t", "r1"))),
            "that route belongs to another project");
  // Unbound, it takes only an empty id; bound, only its Terminal.
  EXPECT_EQ(message(routes.check(ref("rt", "p1", "term-1", "r1"))),
            "that route belongs to another Terminal");
  // Binding reverses what check accepts: "term-1", refused just above, now passes, and the empty
  // id that passed at the start is refused.
  EXPECT_EQ(message(routes.bind("r1", "term-1")), "ok");
  EXPECT_EQ(message(routes.bind("r1", "term-1")), "ok");  // a reattach binds the same one
  EXPECT_EQ(message(routes.bind("r1", "term-2")), "that route belongs to another Terminal");
  EXPECT_EQ(message(routes.bind("r9", "term-1")), "that project Terminal route ended");
  EXPECT_EQ(message(routes.check(ref("rt", "p1", "term-1", "r1"))), "ok");
  EXPECT_EQ(message(routes.check(ref("rt", "p1", "", "r1"))),
            "that route belongs to another Terminal");
}

// The route names sort against their insertion order, so a listing by name would put "a-second"
// first and fail. Of four routes two are listed: "m-unopened" is never bound and "b-elsewhere" is
// in another project.
TEST(ProjectRoutes, AProjectsOpenedRoutesAreListedOldestFirst) {
  ProjectRoutes routes;
  (void)routes.insert("z-first", route("dev", "dev"));
  (void)routes.insert("a-second", route("page:a"));
  (void)routes.insert("m-unopened", route("page:b"));
  ProjectRoute elsewhere = route("page:c");
  // source_project stays "p1", so the listing must go by project to leave this route out.
  elsewhere.project = "p2";
  (void)routes.insert("b-elsewhere", std::move(elsewhere));
  ASSERT_TRUE(routes.bind("z-first", "t1"));
  ASSERT_TRUE(routes.bind("a-second", "t1"));
  ASSERT_TRUE(routes.bind("b-elsewhere", "t2"));
  const auto listed = routes.of_project("rt", "p1");
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].client_owner, "dev");
  EXPECT_EQ(listed[1].opener, "page:a");
  EXPECT_TRUE(routes.of_project("other", "p1").empty());
}

TEST(ProjectRoutes, WritesCarryEachSequenceOnceInOrder) {
  ProjectRoutes routes;
  (void)routes.insert("r1", route("page:a"));
  // The steps share one route, so their order matters. A refused write leaves the expected number
  // where it was: 2 is refused while 1 is due, then after 3 both the repeated 2 and the early 5
  // are refused, and 4 still passes.
  const std::pair<std::optional<std::uint64_t>, std::string> steps[] = {
      {std::nullopt, "a project Terminal write needs a sequence"},
      {2, "that Terminal write is duplicate or out of order"},
      {1, "ok"},
      {2, "ok"},
      {3, "ok"},
      {2, "that Terminal write is duplicate or out of order"},
      {5, "that Terminal write is duplicate or out of order"},
      {4, "ok"},
  };
  for (const auto& [sequence, expected] : steps)
    EXPECT_EQ(message(routes.take_sequence("r1", sequence)), expected) << sequence.value_or(0);
  EXPECT_EQ(message(routes.take_sequence("gone", 1)), "that project Terminal route ended");
}

TEST(ProjectRoutes, ADevicesHandleAnswersOnlyThatDevice) {
  ProjectRoutes routes;
  (void)routes.insert("mine", route("dev", "dev"));
  (void)routes.insert("page", route("page:a"));
  // Gives the route's name on success and the refusal's text otherwise, so both compare as
  // strings.
  const auto ref = [&](std::string device, std::string id, std::string generation) {
    auto r = routes.client_ref(device, id, generation);
    return r ? r->authority.route : r.error().message();
  };
  EXPECT_EQ(ref("dev", "nope", ""), "that project Terminal route ended");
  EXPECT_EQ(ref("dev", "page", ""), "that project Terminal belongs to another device");
  // "mine" is still unbound and the generation is wrong too, yet the owner's message comes back:
  // ownership is checked before either of them.
  EXPECT_EQ(ref("other", "mine", "wrong"), "that project Terminal belongs to another device");
  EXPECT_EQ(ref("dev", "mine", ""), "that project Terminal did not open");
  ASSERT_TRUE(routes.bind("mine", "term-1"));
  routes.set_generation("mine", "g1");
  EXPECT_EQ(ref("dev", "mine", "g0"), "that project Terminal generation changed");
  EXPECT_EQ(ref("dev", "mine", "g1"), "mine");
  EXPECT_TRUE(routes.client_owns("dev", "mine"));
  EXPECT_FALSE(routes.client_owns("other", "mine"));
  EXPECT_FALSE(routes.client_owns("dev", "page"));
  // A page's route has no owner, and an empty device name must not count as a match for that.
  EXPECT_FALSE(routes.client_owns("", "page"));

  // The forgotten references carry the bound Terminal's id; the page's route is the one that
  // remains.
  const auto forgotten = routes.forget_device("dev");
  ASSERT_EQ(forgotten.size(), 1U);
  EXPECT_EQ(forgotten[0].authority.route, "mine");
  EXPECT_EQ(forgotten[0].id, "term-1");
  EXPECT_EQ(routes.size(), 1U);
}

TEST(ProjectRoutes, AnOpenerHoldsABoundedNumberOfRoutes) {
  ProjectRoutes routes;
  (void)routes.insert("other", route("page:b"));
  // Fills the opener exactly to its bound, and no insert up to there drops a route.
  for (std::size_t i = 0; i < ProjectRoutes::kMostPerOpener; ++i)
    EXPECT_TRUE(routes.insert("r" + std::to_string(i), route("page:a")).empty());
  // One past the bound drops "r0", this opener's oldest. "other" was inserted earlier still but
  // survives, because the bound counts each opener apart; hence the total of the bound plus one.
  const auto dropped = routes.insert("newest", route("page:a"));
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_EQ(dropped[0].authority.route, "r0");
  EXPECT_EQ(routes.size(), ProjectRoutes::kMostPerOpener + 1);
  EXPECT_EQ(message(routes.check(ProjectRoutes::ref_of("other", "rt", "p1", ""))), "ok");
  EXPECT_EQ(message(routes.check(ProjectRoutes::ref_of("r0", "rt", "p1", ""))),
            "that project Terminal route ended");
}

TEST(ProjectRoutes, TheRoutesToATerminalEndTogether) {
  ProjectRoutes routes;
  (void)routes.insert("a", route("page:a"));
  (void)routes.insert("b", route("dev", "dev"));
  (void)routes.insert("c", route("page:a"));
  ASSERT_TRUE(routes.bind("a", "term-1"));
  ASSERT_TRUE(routes.bind("b", "term-1"));
  ASSERT_TRUE(routes.bind("c", "term-2"));
  // Each match pairs a reference with its owning device, or nullopt for a page. Taking also
  // removes the routes, so a second call finds none and only "c", bound to "term-2", is left.
  const auto found = routes.take_matching("rt", "p1", "term-1");
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].second, std::nullopt);
  EXPECT_EQ(found[1].second, "dev");
  EXPECT_EQ(routes.size(), 1U);
  EXPECT_TRUE(routes.take_matching("rt", "p1", "term-1").empty());
}

}  // namespace
}  // namespace vok_host::resource
