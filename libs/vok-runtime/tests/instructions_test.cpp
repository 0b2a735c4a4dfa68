// The project instruction block on real folders: which file counts (links and blank files
// do not), the 64 KiB read, heading sections, the choice of sections within the share, the
// not-shown line and the note on nested instruction files, pinned with golden texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "vok_runtime/rules/instructions.hpp"
#include "vok_test/joined.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_runtime::rules {
namespace {

namespace fs = std::filesystem;
using vok_core::rules::RuleRef;

constexpr std::string_view kIntro =
    "From the project's own file AGENTS.md (written for this project, not by VOK). Follow it "
    "where it applies to this task; the person's request comes first.\n";

const std::vector<std::string> kAgents = {"AGENTS.md"};

std::vector<std::string> ids_of(const ProjectInstructions& p) {
  std::vector<std::string> out;
  for (const RuleRef& r : p.refs) out.push_back(r.id);
  return out;
}

TEST(InstructionSections, HeadingsAndFences) {
  struct Case {
    std::string text;
    std::vector<Section> sections;
  };
  const std::vector<Case> cases = {
      {"Intro line.\n\n# Build\nRun make.\n",
       {{"", "Intro line.\n\n"}, {"Build", "# Build\nRun make.\n"}}},
      // A heading inside a fenced block is none; the fence ends at the next fence line.
      {"```\n# Not\n```\n~~~\n## Nor\n~~~\n# Yes\n",
       {{"", "```\n# Not\n```\n~~~\n## Nor\n~~~\n"}, {"Yes", "# Yes\n"}}},
      // Seven "#", or no space after them, make no heading; indentation is allowed.
      {"####### Seven\n#NoSpace\n  ##   Indented  \nx",
       {{"", "####### Seven\n#NoSpace\n"}, {"Indented", "  ##   Indented  \nx\n"}}},
      // A file that starts with a heading has no intro section; "\r" before "\n" goes.
      {"# First\r\ntext\r\n\n", {{"First", "# First\ntext\n\n"}}},
      {"\n  \n# A\n", {{"A", "# A\n"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sections(c.text), c.sections) << c.text;
}

class Instructions : public ::testing::Test {
 protected:
  vok_test::TempDir dir;
  std::optional<ProjectInstructions> read(std::string_view task, std::uint32_t share = 1500,
                                          const std::vector<std::string>& names = kAgents) {
    return project_instructions(dir.path(), names, task, share);
  }
};

TEST_F(Instructions, WholeFileWithinTheShare) {
  dir.write("AGENTS.md", "Intro line.\n\n# Build\nRun make.   \n\n## Deploy\nUse the script.\n");
  const auto p = read("deploy it");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, vok_test::joined(kIntro,
                                      "\nIntro line.\n"
                                      "\n# Build\nRun make.\n"
                                      "\n## Deploy\nUse the script."));
  EXPECT_EQ(p->refs,
            (std::vector<RuleRef>{
                {"AGENTS.md", 0, "intro"}, {"AGENTS.md", 0, "Build"}, {"AGENTS.md", 0, "Deploy"}}));
  EXPECT_EQ(p->omitted, 0u);
}

TEST_F(Instructions, SectionsSharingTermsWithTheTaskComeFirst) {
  // Share 40 leaves a budget of 10 tokens (a quarter of the share): the first section (2
  // tokens) always, then whichever of the others the task matches, if it fits.
  dir.write("AGENTS.md", "# A\naa\n# Deploy\nDeploy steps here.\n# Cache\ncache\n");
  auto p = read("deploy", 40);
  ASSERT_TRUE(p);
  EXPECT_EQ(ids_of(*p), (std::vector<std::string>{"A", "Deploy"}));
  EXPECT_TRUE(
      p->text.ends_with("\n# Deploy\nDeploy steps here.\n\n"
                        "Not shown here (read AGENTS.md for them): Cache."));
  EXPECT_EQ(p->omitted, 1u);
  p = read("clear the cache", 40);
  EXPECT_EQ(ids_of(*p), (std::vector<std::string>{"A", "Cache"}));
  EXPECT_TRUE(p->text.ends_with("Not shown here (read AGENTS.md for them): Deploy."));
}

TEST_F(Instructions, AFirstSectionLargerThanTheBudgetIsCut) {
  // Budget: 1500 - (39 intro tokens + 170) = 1291 tokens, so 5164 characters.
  dir.write("AGENTS.md",
            vok_test::joined("# Big\n", std::string(10000, 'x'), "\n# Small\nsmall\n"));
  const auto p = read("small", 1500);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, vok_test::joined(kIntro, "\n# Big\n", std::string(5164 - 6, 'x'),
                                      "\n\nNot shown here (read AGENTS.md for them): Small."));
  EXPECT_EQ(ids_of(*p), std::vector<std::string>{"Big"});
}

TEST_F(Instructions, ThirteenLeftOutListTwelveTitles) {
  std::string file = "# Keep\n";
  for (int i = 1; i <= 13; ++i) file += "# S" + std::to_string(i) + "\nbody\n";
  dir.write("AGENTS.md", file);
  const auto p = read("", 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->omitted, 13u);
  EXPECT_TRUE(
      p->text.ends_with("Not shown here (read AGENTS.md for them): S1; S2; S3; S4; S5; "
                        "S6; S7; S8; S9; S10; S11; S12 and 1 more."));
}

TEST_F(Instructions, TitlesAreCutToFortyEightCharacters) {
  const std::string title = "Ä" + std::string(60, 't');
  dir.write("AGENTS.md", "# " + title + "\nx\n# " + title + "\nmore text\n");
  const auto p = read("", 0);
  const std::string cut = "Ä" + std::string(47, 't');
  EXPECT_EQ(ids_of(*p), std::vector<std::string>{cut});
  EXPECT_TRUE(p->text.ends_with("(read AGENTS.md for them): " + cut + "."));
}

TEST_F(Instructions, LinksBlankFilesAndBadNamesAreNotInstructionFiles) {
  vok_test::TempDir outside;
  outside.write("AGENTS.md", "Secret instructions.\n");
  fs::create_symlink(outside / "AGENTS.md", dir / "AGENTS.md");
  EXPECT_FALSE(read("x"));

  dir.write("CLAUDE.md", "\n  \n\t\n");
  dir.write("GUIDE.md", "Guide text.\n");
  const auto p = read("x", 1500, {"AGENTS.md", "CLAUDE.md", " GUIDE.md "});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->text.starts_with("From the project's own file GUIDE.md (written"));
  EXPECT_EQ(p->refs, std::vector<RuleRef>{(RuleRef{"GUIDE.md", 0, "intro"})});

  fs::create_directory(dir / "sub");
  dir.write("sub/GUIDE.md", "nested\n");
  EXPECT_FALSE(read("x", 1500, {"", "  ", ".", "..", "sub/GUIDE.md", "..\\GUIDE.md"}));
  EXPECT_FALSE(read("x", 1500, {}));
}

TEST_F(Instructions, OnlyTheFirst64KiBAreRead) {
  // A two-byte character straddles the limit: its first byte is read and becomes U+FFFD.
  dir.write("AGENTS.md",
            vok_test::joined(std::string(65535, 'a'), "é", std::string(100000 - 65537, 'b')));
  const auto p = read("", 100000);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->text.starts_with(kIntro));
  EXPECT_EQ(p->text.substr(kIntro.size()),
            vok_test::joined("\n", std::string(65535, 'a'), "\xEF\xBF\xBD"));
}

TEST_F(Instructions, NestedFilesTwoLevelsDownOutsideSkippedFolders) {
  for (const char* sub : {"sub", "a/b", "a/b/c", "node_modules/pkg", ".hidden", "build", "z"})
    fs::create_directories(dir / sub);
  for (const char* file :
       {"sub/AGENTS.md", "a/b/AGENTS.md", "a/b/c/AGENTS.md", "node_modules/AGENTS.md",
        "node_modules/pkg/AGENTS.md", ".hidden/AGENTS.md", "build/AGENTS.md", "outside/AGENTS.md"})
    dir.write(file, "nested\n");
  // A linked folder is not entered; a linked file does not count.
  fs::create_directory_symlink(dir / "sub", dir / "linked");
  fs::create_symlink(dir / "sub/AGENTS.md", dir / "z/AGENTS.md");

  const std::string note =
      "Folders with their own AGENTS.md: a/b/AGENTS.md, outside/AGENTS.md, sub/AGENTS.md. Read "
      "the one for a folder before you change files in it.";
  auto p = read("x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, note);
  EXPECT_TRUE(p->refs.empty());
  EXPECT_EQ(p->omitted, 0u);

  dir.write("AGENTS.md", "Top.\n");
  p = read("x");
  EXPECT_EQ(p->text, std::string(kIntro) + "\nTop.\n\n" + note);
}

TEST_F(Instructions, AtMostTwelveNestedFilesInByteOrder) {
  for (int i = 0; i < 14; ++i) {
    const std::string folder = "d" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    fs::create_directories(dir / folder);
    dir.write(folder + "/AGENTS.md", "x\n");
  }
  const auto p = read("x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text,
            "Folders with their own AGENTS.md: d00/AGENTS.md, d01/AGENTS.md, d02/AGENTS.md, "
            "d03/AGENTS.md, d04/AGENTS.md, d05/AGENTS.md, d06/AGENTS.md, d07/AGENTS.md, "
            "d08/AGENTS.md, d09/AGENTS.md, d10/AGENTS.md, d11/AGENTS.md. Read the one for a "
            "folder before you change files in it.");
}

TEST_F(Instructions, TheWalkEndsAtTheEntryPastFourThousand) {
  // The root lists one folder; listing that folder meets the 4001st entry, so its own
  // folder "deep" is never looked into, wherever the listing puts it.
  dir.write("a/AGENTS.md", "x\n");
  dir.write("a/deep/AGENTS.md", "x\n");
  for (int i = 0; i < 3999; ++i) vok_test::write_file(dir / "a" / std::to_string(i), "");
  const auto p = read("x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text,
            "Folders with their own AGENTS.md: a/AGENTS.md. Read the one for a folder before you "
            "change files in it.");
  // Below the limit the second level is searched.
  fs::remove(dir / "a" / "0");
  fs::remove(dir / "a" / "1");
  EXPECT_TRUE(read("x")->text.starts_with(
      "Folders with their own AGENTS.md: a/AGENTS.md, a/deep/AGENTS.md."));
}

}  // namespace
}  // namespace vok_runtime::rules
