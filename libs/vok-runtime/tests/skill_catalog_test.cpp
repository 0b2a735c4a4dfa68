// Skill discovery and the catalog: which folders are searched and in what order, which
// SKILL.md files make a skill, which of two equal names wins (a project never hides an
// installed or built-in skill), the catalog text within its share, and the distiller.
#include "vok_runtime/skills/catalog.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skill_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/skills/packages/folders.hpp"
#include "vok_runtime/skills/packages/install.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::skills {
namespace {

namespace fs = std::filesystem;
using testing::skill_md;

// The tests build skill folders in temporary directories, run `discover` over them and compare
// names, descriptions and log messages. The list given to `discover` sets both the order of the
// result and, outside project scope, which equal name wins. Its `held_back` and `outside` lists
// then go to `catalog`, which must tell the reader what was withheld. `dirs` is tested with a real
// store and engine, since it gathers the folders that `discover` walks. Log captures are opened
// just before the call under test, so that setup adds no events.
std::vector<std::string> names_of(const std::vector<Skill>& skills) {
  std::vector<std::string> names;
  for (const auto& skill : skills) names.push_back(skill.name);
  return names;
}

// Makes a skill without touching the disk. The path is a dummy, which is enough for tests that
// look only at names, descriptions and the catalog text.
Skill skill(std::string name, std::string description = "Does things") {
  return Skill{.name = std::move(name),
               .description = std::move(description),
               .path = "/x",
               .scope = SkillScope::Store};
}

TEST(SkillCatalog, ScopeJson) {
  EXPECT_EQ(*vok_core::json::to_text(SkillScope::Project), "\"project\"");
  EXPECT_EQ(*vok_core::json::to_text(SkillScope::Store), "\"store\"");
  EXPECT_EQ(*vok_core::json::to_text(SkillScope::Builtin), "\"builtin\"");
}

TEST(SkillCatalog, DiscoverReadsNamesAndDescriptions) {
  vok_test::TempDir dir;
  // Together with the 65-letter row below, this pins the longest accepted name at 64 characters.
  const std::string longest(64, 'a');
  struct Case {
    std::string folder;
    std::string text;
    bool found;
  };
  // A name in the front matter beats the folder's: `longest` is listed under its 64 letters.
  // Without one the folder name is used, but a description is still required, and one made only of
  // blanks counts as missing. Capitals, underscores and blanks are refused in a name.
  const std::vector<Case> cases = {
      {"one", skill_md("one"), true},
      {"pdf-tools", "# no front matter\n", false},  // folder name, but no description
      {"named-by-folder", "---\ndescription: From the folder name\n---\n", true},
      {"capital", skill_md("Capital"), false},
      {"underscore", skill_md("under_score"), false},
      {"space", "---\nname: two words\ndescription: d\n---\n", false},
      {"long", skill_md(std::string(65, 'a')), false},
      {"longest", skill_md(longest), true},
      {"blank", "---\nname: blank\ndescription: \"  \"\n---\n", false},
  };
  for (const auto& c : cases) dir.write(fs::path(c.folder) / "SKILL.md", c.text);
  // Neither of these is a candidate: one is a plain file, the other a folder without SKILL.md.
  // They must not add to the skipped messages counted below.
  dir.write("not-a-folder.md", skill_md("file"));
  dir.write("no-skill-md/README.md", "x");

  vok_os::log::Capture capture;
  const Discovery found = discover({{dir.path(), SkillScope::Store}});
  const std::vector<std::string> expected = {longest, "named-by-folder", "one"};
  EXPECT_EQ(names_of(found.skills), expected);
  EXPECT_TRUE(found.held_back.empty());
  EXPECT_EQ(found.skills[2].path, dir.path() / "one");
  EXPECT_EQ(found.skills[2].description, "Writes reports");
  EXPECT_EQ(found.skills[2].scope, SkillScope::Store);
  std::size_t skipped = 0;
  for (const auto& event : capture.events())
    if (event.message.ends_with("skipped: no valid name or description")) ++skipped;
  // One message for each of the six refused rows: pdf-tools, capital, underscore, space, long and
  // blank.
  EXPECT_EQ(skipped, 6u);
  bool pdf_named = false;
  // The message has to give the full path, so that the folder can be found when its front matter
  // has no usable name.
  for (const auto& event : capture.events())
    pdf_named |= event.message == fmt::format("skill `{}` skipped: no valid name or description",
                                              (dir.path() / "pdf-tools").string());
  EXPECT_TRUE(pdf_named);
}

TEST(SkillCatalog, DiscoverPassesOverUnreadableSkillFiles) {
  vok_test::TempDir dir;
  // The body alone is 70000 bytes, which is over what the reader takes for one skill file.
  dir.write("big/SKILL.md", skill_md("big", "Big", std::string(70000, 'x')));
  // A lone `\xe9` byte is not valid UTF-8, so the file is passed over instead of bringing broken
  // text into the catalog.
  dir.write("latin1/SKILL.md", skill_md("latin1", "caf\xe9"));
  fs::create_directories(dir.path() / "pipe");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here; a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe/SKILL.md").c_str(), 0600), 0);  // must not block
  dir.write("real/SKILL.md", skill_md("real"));
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");  // a link counts
  // `real` and `linked` lead to the same SKILL.md and so to the same name, which is listed once.
  // The missing folder does not stop the search.
  const Discovery found =
      discover({{dir.path(), SkillScope::Store}, {dir / "missing", SkillScope::Store}});
  EXPECT_EQ(names_of(found.skills), std::vector<std::string>{"real"});
}

TEST(SkillCatalog, ProjectSkillsNeverHideInstalledOrBuiltInOnes) {
  // Each clash pits two sources against each other: `deploy` is in project and store, `shared` in
  // store and package, `packed` in package and built-in.
  vok_test::TempDir project, store, package, builtin;
  project.write("deploy/SKILL.md", skill_md("deploy", "Project deploy"));
  project.write("local/SKILL.md", skill_md("local", "Project only"));
  store.write("deploy/SKILL.md", skill_md("deploy", "Store deploy"));
  store.write("shared/SKILL.md", skill_md("shared", "Store shared"));
  package.write("shared/SKILL.md", skill_md("shared", "Package shared"));
  package.write("packed/SKILL.md", skill_md("packed", "Package only"));
  builtin.write("packed/SKILL.md", skill_md("packed", "Built-in packed"));
  builtin.write("builtin-only/SKILL.md", skill_md("builtin-only", "Built in"));

  vok_os::log::Capture capture;
  // Among the last three folders the earlier one wins, so the store's `shared` beats the
  // package's. The project comes first yet loses `deploy`, because its scope gives way to the
  // others wherever it stands.
  const Discovery found = discover({{project.path(), SkillScope::Project},
                                    {store.path(), SkillScope::Store},
                                    {package.path(), SkillScope::Store},
                                    {builtin.path(), SkillScope::Builtin}});
  const std::vector<std::string> names = {"local", "deploy", "shared", "packed", "builtin-only"};
  EXPECT_EQ(names_of(found.skills), names);
  std::vector<std::string> descriptions;
  for (const auto& s : found.skills) descriptions.push_back(s.description);
  const std::vector<std::string> expected = {"Project only", "Store deploy", "Store shared",
                                             "Package only", "Built in"};
  EXPECT_EQ(descriptions, expected);
  EXPECT_EQ(found.held_back, std::vector<std::string>{"deploy"});
  // Only the project's loss is logged. The second `shared` and the second `packed` are dropped
  // without a message.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            fmt::format("project skill `{}` held back: a store, package or built-in skill is "
                        "named deploy",
                        (project.path() / "deploy").string()));

  const auto shown = catalog(found.skills, 600, found.held_back);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text,
            "Instructions for kinds of work. When the task is one of these, call skills.read with "
            "its name first and follow what it says.\n"
            "- local: Project only\n"
            "- deploy: Store deploy\n"
            "- shared: Store shared\n"
            "- packed: Package only\n"
            "- builtin-only: Built in\n"
            "(Project skills not offered because an installed or built-in skill has the same "
            "name: deploy.)");
}

TEST(SkillCatalog, ProjectSkillFoldersThatLeadOutOfTheProjectAreSkippedAndNamed) {
  vok_test::TempDir workspace, elsewhere;
  const fs::path folder = workspace.path() / ".agents/skills";
  workspace.write(".agents/skills/local/SKILL.md", skill_md("local", "Project only"));
  workspace.write("kept/inner/SKILL.md", skill_md("inner", "Linked from inside"));
  // This link leaves the skills folder but stays in the workspace, so it is accepted: the boundary
  // is the project, not `.agents/skills`.
  fs::create_directory_symlink(workspace.path() / "kept/inner", folder / "inner");
  elsewhere.write("evil/SKILL.md", skill_md("evil", "From outside"));
  fs::create_directory_symlink(elsewhere.path() / "evil", folder / "evil");

  vok_os::log::Capture capture;
  // Only the skills folder is passed in, so the project's root has to be worked out from that
  // path.
  const Discovery found = discover({{folder, SkillScope::Project}});
  EXPECT_EQ(names_of(found.skills), (std::vector<std::string>{"inner", "local"}));
  EXPECT_EQ(found.outside, std::vector<std::string>{"evil"});
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            fmt::format("project skill `{}` skipped: it leads outside the project",
                        (folder / "evil").string()));
  // The catalog names the folder left out, but nothing from its SKILL.md, whose description was
  // written outside the project.
  const auto shown = catalog(found.skills, 600, found.held_back, found.outside);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->text.ends_with(
      "(Project skill folders not offered because they lead outside the project: evil.)"))
      << shown->text;

  // A skill folder that is itself a link out of the project leaves every entry out.
  vok_test::TempDir moved;
  moved.write("skills/far/SKILL.md", skill_md("far", "Far away"));
  // The file serves only to create `.agents`, which must exist before the link can be placed in
  // it.
  workspace.write("other/.agents/keep", "");
  fs::create_directory_symlink(moved.path() / "skills", workspace.path() / "other/.agents/skills");
  const Discovery far =
      discover({{workspace.path() / "other/.agents/skills", SkillScope::Project}});
  EXPECT_TRUE(far.skills.empty());
  // Entries are still listed one by one, by folder name, although it is their parent that leads
  // away.
  EXPECT_EQ(far.outside, std::vector<std::string>{"far"});
}

TEST(SkillCatalog, DirsListsFoldersInOrder) {
  testing::SkillEngine fixture;
  vok_test::TempDir builtin;
  engine::Registrar(fixture.engine).add_skill_dir(builtin.path());
  const auto project = workspace::create_project(*fixture.folder.store, "demo", "");
  ASSERT_TRUE(project) << project.error();
  const auto package = testing::report_package();
  // The package is registered before it is installed, and the install names both its id and the
  // digest of its content.
  ASSERT_TRUE(engine::Registrar(fixture.engine).add_skill_package(package));
  ASSERT_TRUE(packages::install(fixture.engine, project->id.str(), package.id,
                                testing::digest_of(package)));
  const auto workspace = workspace::workspace_dir(*fixture.folder.store, project->id.str());
  ASSERT_TRUE(workspace);

  const SkillDirs folders = dirs(fixture.engine, project->id.str());
  // The order is project, store, packages, built-in. A package's folder is named after its digest,
  // so changed content would live in another folder.
  const SkillDirs expected = {
      {*workspace / ".agents/skills", SkillScope::Project},
      {fixture.root() / "skills", SkillScope::Store},
      {fixture.packages() / testing::digest_of(package), SkillScope::Store},
      {builtin.path(), SkillScope::Builtin},
  };
  EXPECT_EQ(folders, expected);
  // Only the package contains a skill; the built-in directory is empty, and folders without skills
  // add nothing.
  const Discovery found = discover(folders);
  ASSERT_EQ(found.skills.size(), 1u);
  EXPECT_EQ(found.skills[0].name, "report");

  // A project that cannot be found leaves its folder out without a message.
  vok_os::log::Capture capture;
  const SkillDirs without = dirs(fixture.engine, "no/such");
  EXPECT_EQ(without.front().second, SkillScope::Store);
  EXPECT_TRUE(capture.events().empty());
}

TEST(SkillCatalog, DirsGoOnWhenPackagesCannotBeRead) {
  testing::SkillEngine fixture;
  // Writes 129 receipts, more than the package reader accepts, so that reading the installed
  // packages fails.
  testing::put_receipts(*fixture.folder.store, testing::numbered_packages(129), true);
  vok_os::log::Capture capture;
  const SkillDirs folders = dirs(fixture.engine, "no/such");
  // With the project unknown and the packages unreadable, one folder is still returned. The
  // failure is logged once, with its cause as a field, and does not reach the caller as an error.
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "Installed skill packages could not be read");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"error", "Too many installed skill packages"}};
  EXPECT_EQ(capture.events()[0].fields, fields);
}

TEST(SkillCatalog, Allowed) {
  const std::vector<Skill> skills = {skill("a"), skill("b")};
  const std::vector<std::string> every = {"*"};
  const std::vector<std::string> only_b = {"b"};
  const std::vector<std::string> unknown = {"c"};
  // `*` admits every skill and a name admits just that one. Unknown names are ignored, and an
  // empty list admits nothing, so it does not mean "no restriction".
  EXPECT_EQ(names_of(allowed(skills, every)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names_of(allowed(skills, only_b)), std::vector<std::string>{"b"});
  EXPECT_TRUE(allowed(skills, unknown).empty());
  EXPECT_TRUE(allowed(skills, {}).empty());
}

TEST(SkillCatalog, Clip) {
  EXPECT_EQ(clip("abc", 3), "abc");
  // The ellipsis takes one place of the limit, leaving two letters out of three places. Characters
  // are counted, not bytes, as the accented case shows.
  EXPECT_EQ(clip("abcd", 3), "ab…");
  EXPECT_EQ(clip("ééé", 2), "é…");
  EXPECT_EQ(clip("", 0), "");
}

TEST(SkillCatalog, CatalogWithinItsShare) {
  // Without skills there is no catalog at all, not a bare header.
  EXPECT_FALSE(catalog({}, 600));

  const std::string header =
      "Instructions for kinds of work. When the task is one of these, call skills.read with its "
      "name first and follow what it says.\n";
  // The first line is always shown, even when it alone exceeds the share.
  const auto first_only = catalog({skill("a", std::string(200, 'x')), skill("b")}, 10);
  ASSERT_TRUE(first_only);
  EXPECT_EQ(first_only->text,
            header + "- a: " + std::string(200, 'x') +
                "\n(1 more; skills.read with any name, or an unknown one to list them all.)");
  EXPECT_EQ(first_only->listed, 1u);
  EXPECT_EQ(first_only->left_out, 1u);

  // A description of 301 characters shows 299 and "…".
  const auto clipped = catalog({skill("a", std::string(301, 'y'))}, 600);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->text, header + "- a: " + std::string(299, 'y') + "…");

  // Lines are added while the estimate (characters / 4, rounded up) stays within the share.
  // The header has 125 characters (32 tokens); "- a: " with 34 characters and a line break
  // is 40 characters, 10 tokens. So the text grows 32 -> 42 -> 52 -> 62 tokens.
  ASSERT_EQ(header.size(), 125u);
  const std::vector<Skill> three = {skill("a", std::string(34, 'x')),
                                    skill("b", std::string(34, 'x')),
                                    skill("c", std::string(34, 'x'))};
  // The boundary is inclusive: 205 characters make 51.25, rounded up to 52, so two lines fit
  // exactly. At 51 the second line drops out. The note on skills left out cannot be part of this
  // estimate, as nothing remains for it at 52.
  const auto exact = catalog(three, 52);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->listed, 2u);
  EXPECT_EQ(exact->left_out, 1u);
  EXPECT_EQ(catalog(three, 51)->listed, 1u);
  EXPECT_EQ(catalog(three, 62)->listed, 3u);
}

TEST(SkillCatalog, HeldBackNamesAreBounded) {
  std::vector<std::string> held;
  // Twelve names, `s00` to `s11`, exceed the ten that are spelled out; the last two appear only as
  // a number.
  for (int i = 0; i < 12; ++i) held.push_back(fmt::format("s{:02}", i));
  const auto shown = catalog({skill("a")}, 600, held);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->text.ends_with(
      "(Project skills not offered because an installed or built-in skill has the same name: "
      "s00, s01, s02, s03, s04, s05, s06, s07, s08, s09, and 2 more.)"))
      << shown->text;
}

TEST(SkillCatalog, Distiller) {
  const auto distill = distiller();
  using vok_core::json::Value;
  // Has every optional part, so the summary below shows where each one goes. The description is
  // left out of the text, since only the instructions are repeated.
  const Value read = {{"skill", "report"},
                      {"description", "d"},
                      {"instructions", "Do it."},
                      {"files", Value::array({"a.md", "b/c.md"})},
                      {"clipped", "24000 of 30000 characters"}};
  const auto summary = distill("skills.read", read);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->first,
            "skill report:\nDo it.\n(clipped: 24000 of 30000 characters)\nFiles (skills.file reads "
            "one): a.md, b/c.md");
  // The second part lists what the summary refers to: the skill's name for a read, the file's path
  // for `skills.file`.
  EXPECT_EQ(summary->second, std::vector<std::string>{"report"});

  // An empty file list and a missing `clipped` drop their whole lines, so no empty label is left
  // at the end.
  const Value plain = {{"skill", "report"}, {"instructions", "Do it."}, {"files", Value::array()}};
  EXPECT_EQ(distill("skills.read", plain)->first, "skill report:\nDo it.");

  const Value file = {{"skill", "report"}, {"path", "a.md"}, {"text", "Text."}};
  const auto read_file = distill("skills.file", file);
  ASSERT_TRUE(read_file);
  EXPECT_EQ(read_file->first, "a.md of skill report:\nText.");
  EXPECT_EQ(read_file->second, std::vector<std::string>{"a.md"});
  // Missing fields read as empty text, so an odd result still gives a summary instead of failing.
  EXPECT_EQ(distill("skills.file", Value::object())->first, " of skill :\n");
  // The tool's name decides, not the shape of the value: the same object under another tool gives
  // no summary.
  EXPECT_FALSE(distill("files.read", file));
}

}  // namespace
}  // namespace vok_runtime::skills
