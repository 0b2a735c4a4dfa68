// The project's lasting approvals and skills through the method "resource": the grants kept
// and one withdrawn; the skills the project sees; a skill package reviewed, installed with
// the digest the review gave, listed, exported and removed, with the refusals on the way.
#include <gtest/gtest.h>

#include "resource_team.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/skill_package.hpp"

namespace vok_host::testing {
namespace {

namespace skills = vok_runtime::skills::packages;

// Builds a package with one skill and returns it as JSON text, the form in which the operations
// take a "source". The name in the front matter of SKILL.md is the same as the packaged skill's
// name.
std::string report_package() {
  skills::SkillPackage p{.id = "vok.reports",
                         .name = "Reports",
                         .summary = "",
                         .publisher = "Vok",
                         .version = "0.1.0",
                         .skills = {skills::PackagedSkill{
                             .name = "report",
                             .files = {{"SKILL.md",
                                        "---\nname: report\ndescription: Writes reports\n---\n"
                                        "Steps.\n"}}}}};
  return VOK_MUST(vok_core::json::to_text(p));
}

TEST(SkillKinds, TheProfilesTheOrchestratorOffersInItsOrder) {
  {
    // The team lives in its own block, so it is gone before the next host starts. With no profile
    // registered the answer is an empty list, not an error.
    ResourceTeam r;
    EXPECT_EQ(r.ok("profiles"), Json::array());
  }
  {
    // Offered in the order they were registered; a later one of the same name goes last.
    namespace core = vok_orchestrate::core;
    // The factory is filled before the host is built and then handed to the app by the setup
    // function below, so the profiles are there at the first call.
    auto factory = std::make_shared<vok_interact::interaction::CoreGeneralWorkFactory>();
    core::register_profile(factory->profiles,
                           {.name = "reviewer", .summary = "Reads changes", .profile = {}});
    core::register_profile(factory->profiles,
                           {.name = "coordinator", .summary = "Hands on work", .profile = {}});
    core::register_profile(factory->profiles,
                           {.name = "reviewer", .summary = "Reads every change", .profile = {}});
    HostFixture f{{}, {}, [&](vok_interact::interaction::App& app, const std::filesystem::path&) {
                    app.orchestrate = factory;
                  }};
    // A resource is addressed by the location the host itself reports, so it is read from the
    // summary first.
    const Json location = (*call_host(*f.host, "summary"))["location"];
    // A paired device may read them.
    auto r = call_host(*f.host, "resource",
                       Json{{"ref", Json{{"location", location}, {"kind", "project"}, {"id", ""}}},
                            {"operation", Json{{"kind", "profiles"}, {"input", nullptr}}}},
                       kTeamPhone);
    ASSERT_TRUE(r) << r.error().message();
    // Three registrations give two entries: the first "reviewer" lost both its summary and its
    // place at the front.
    EXPECT_EQ(*r, Json::array({Json{{"name", "coordinator"}, {"summary", "Hands on work"}},
                               Json{{"name", "reviewer"}, {"summary", "Reads every change"}}}));
  }
  // No orchestrating factory is set here, and the same question is refused. A caller can thus tell
  // an app without a team from a team without profiles.
  HostFixture single{{}};
  const Json alone = (*call_host(*single.host, "summary"))["location"];
  auto refused = call_host(*single.host, "resource",
                           Json{{"ref", Json{{"location", alone}, {"kind", "project"}, {"id", ""}}},
                                {"operation", Json{{"kind", "profiles"}, {"input", nullptr}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this app runs a single agent");
}

TEST(SkillKinds, TheGrantsKeptForTheProjectAndOneWithdrawn) {
  ResourceTeam r;
  EXPECT_EQ(r.ok("grants"), Json::array());
  // The grant is written straight into the store, so this test needs no approval to be asked and
  // answered first.
  const vok_runtime::approval::LastingGrant kept{.grant_class = "files:write",
                                                 .action = "files.write",
                                                 .preview = "write notes.txt",
                                                 .granted_at = "2026-12-28T06:00:00Z"};
  // The record's key is the project's id, a slash and the grant's class, here ending in
  // "/files:write". The removal below names only the class, and the project comes from the
  // resource's reference.
  ASSERT_TRUE(r.t.store().records().put(vok_runtime::approval::kGrantRecordKind,
                                        r.project() + "/files:write", r.project(),
                                        VOK_MUST(vok_core::json::to_value(kept))));
  // The class is called "class" in the JSON, although the struct's field is grant_class.
  EXPECT_EQ(r.ok("grants"), Json::array({Json{{"class", "files:write"},
                                              {"action", "files.write"},
                                              {"preview", "write notes.txt"},
                                              {"granted_at", "2026-12-28T06:00:00Z"}}}));
  // A class that matches no grant is answered with false and is not an error; the kept grant stays
  // for the next call.
  EXPECT_EQ(r.ok("grant_remove", Json{{"class", ""}}), (Json{{"removed", false}}));
  // A paired device withdraws it too: that only takes authority away.
  auto phone = r.op("grant_remove", Json{{"class", "files:write"}}, r.ref(), kTeamPhone);
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_EQ(*phone, (Json{{"removed", true}}));
  // Withdrawing the same grant again is harmless and reports that nothing was there to remove.
  EXPECT_EQ(r.ok("grant_remove", Json{{"class", "files:write"}}), (Json{{"removed", false}}));
  EXPECT_EQ(r.ok("grants"), Json::array());
}

TEST(SkillKinds, APackageIsReviewedInstalledWithItsDigestExportedAndRemoved) {
  ResourceTeam r;
  const std::string source = report_package();
  // The source wins over an id; a source that is not a text reads as the empty text.
  const Json reviewed = r.ok("skill_packages", Json{{"source", source}, {"id", "vok.other"}});
  // A review answers the package it read and a digest. The digest is kept because the install
  // below has to present it together with the same source.
  EXPECT_EQ(keys_of(reviewed), (std::vector<std::string>{"digest", "package"}));
  EXPECT_EQ(reviewed["package"]["id"], "vok.reports");
  const std::string digest = reviewed["digest"];
  EXPECT_NE(r.error("skill_packages", Json{{"source", 7}}), "");
  // One byte over the limit: 1 MiB is 1,048,576 bytes and the text has 1,048,577. The blanks are
  // no package either, so the message shows that the size is judged before the content.
  EXPECT_EQ(r.error("skill_package_install",
                    Json{{"source", std::string(1'048'577, ' ')}, {"digest", digest}}),
            "Skill package exceeds the 1 MiB import limit");
  // The review above stored nothing: asking by id still finds no installed package.
  EXPECT_EQ(r.error("skill_packages", Json{{"id", "vok.reports"}}),
            "That skill package is not installed");

  const Json installed =
      r.ok("skill_package_install", Json{{"source", source}, {"digest", digest}});
  EXPECT_EQ(installed["id"], "vok.reports");
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["digest"], digest);
  // Without a source or an id the operation lists what is installed; with an id it answers that
  // one package, equal to the one the review showed.
  const Json listed = r.ok("skill_packages");
  ASSERT_EQ(listed.size(), 1U) << listed.dump();
  EXPECT_EQ(listed[0]["id"], "vok.reports");
  EXPECT_EQ(r.ok("skill_packages", Json{{"id", "vok.reports"}}), reviewed["package"]);
  // The checks in the loop run only for a skill named "report". Without this flag the test would
  // pass if the skill were missing from the list.
  bool seen = false;
  for (const auto& s : r.ok("skills"))
    if (s["name"] == "report") {
      seen = true;
      EXPECT_EQ(s["package"], "vok.reports");
      EXPECT_EQ(s["chat"], true);  // chat offers every skill ("*")
    }
  EXPECT_TRUE(seen);

  EXPECT_EQ(r.ok("skill_package_remove", Json{{"id", "vok.reports"}}), Json::object());
  // Removing the package takes its skill out of the project's list as well.
  for (const auto& s : r.ok("skills")) EXPECT_NE(s["name"], "report");
  // An install may name an id instead of a source, but a digest from another package's review does
  // not help an unknown id.
  EXPECT_EQ(r.error("skill_package_install", Json{{"id", "vok.nothing"}, {"digest", digest}}),
            "No reviewed skill package with that id");
}

}  // namespace
}  // namespace vok_host::testing
