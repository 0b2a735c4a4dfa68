// The skills tool: its descriptors byte for byte, finding a skill by name, the instructions
// and the file listing of skills.read, and every refusal of skills.file (paths and links that
// lead out, sizes, binary files).
#include "vok_runtime/skills/tool.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skill_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/run_ctx.hpp"

namespace vok_runtime::skills {
namespace {

namespace fs = std::filesystem;
using vok_core::json::Value;

// Stands in for a blob store with nothing in it: a path is never found, and a read fails with the
// id as the error text. The context of a call needs some resolver.
class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override { return {}; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::Tool{std::string(id)});
  }
};

// Runs one action with a context and a cancel token of its own, so calls share nothing but the
// tool.
vok_tools::Result<vok_tools::ActionOutput> run_tool(SkillsTool& tool, std::string_view action,
                                                    Value input) {
  // Declared before `ctx`, so it outlives the context built on it and lasts until the call has
  // returned.
  const NoBlobs blobs;
  const vok_tools::RunCtx ctx(blobs);
  return tool.run(action, std::move(input), ctx, vok_os::sync::CancelToken());
}

// A tool over two skills, of which just "report" exists on disk. "other" is listed but has no
// folder unless a test writes one, which gives the tests for a missing folder their subject.
struct ToolFixture {
  // Must stay the first member: `folder` is initialised from it, and the constructor uses both.
  vok_test::TempDir dir;
  fs::path folder = dir / "skills/report";
  std::unique_ptr<SkillsTool> tool;

  // The default body has blank space around it, so that the trimming of the instructions shows.
  explicit ToolFixture(std::string body = "\n  Follow the steps.  \n") {
    dir.write("skills/report/SKILL.md", testing::skill_md("report", "Writes reports", body));
    tool = std::make_unique<SkillsTool>(std::vector<Skill>{Skill{.name = "report",
                                                                 .description = "Writes reports",
                                                                 .path = folder,
                                                                 .scope = SkillScope::Store},
                                                           Skill{.name = "other",
                                                                 .description = "Other",
                                                                 .path = dir / "skills/other",
                                                                 .scope = SkillScope::Builtin}});
  }

  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, Value input) const {
    return run_tool(*tool, action, std::move(input));
  }
  // The output of a call that must succeed.
  Value ok(std::string_view action, Value input) const {
    // A failure is recorded along with its message, and a default Value is returned so that the
    // test can go on.
    auto out = run(action, std::move(input));
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out->output : Value();
  }
  // The Tool error text of a call that must fail.
  std::string failure(std::string_view action, Value input) const {
    // The result is always a text. A success or an error of another kind gives a marked text that
    // can't equal an expected message, so the comparison fails and shows what happened.
    auto out = run(action, std::move(input));
    if (out) return "(succeeded)";
    const auto* tool_error = out.error().get<vok_tools::AdapterError::Tool>();
    return tool_error ? tool_error->text : "(other error) " + out.error().message();
  }
  Value file(std::string path) const {
    return ok("skills.file", {{"name", "report"}, {"path", std::move(path)}});
  }
  std::string file_failure(std::string path) const {
    return failure("skills.file", {{"name", "report"}, {"path", std::move(path)}});
  }
};

TEST(SkillsTool, Descriptors) {
  // The tool has no skills here, yet it describes both actions and reports good health.
  SkillsTool tool({});
  EXPECT_EQ(tool.name(), "skills");
  std::string json;
  // One line for each descriptor, so the comparison also fixes how many there are and their order.
  for (const auto& descriptor : tool.actions()) json += *vok_core::json::to_text(descriptor) + "\n";
  EXPECT_EQ(
      json,
      R"({"name":"skills.read","summary":"read a skill's instructions (and the files beside them) by its name","risk":"read","input_schema":{"type":"object","required":["name"],"properties":{"name":{"type":"string"}}},"output_schema":{"type":"object"},"reuse":"stable"})"
      "\n"
      R"({"name":"skills.file","summary":"read a file that a skill refers to","risk":"read","input_schema":{"type":"object","required":["name","path"],"properties":{"name":{"type":"string"},"path":{"type":"string"}}},"output_schema":{"type":"object"},"reuse":"stable"})"
      "\n");
  EXPECT_TRUE(tool.health(vok_os::sync::CancelToken()).ok);
}

TEST(SkillsTool, FindsSkillsByExactTrimmedName) {
  ToolFixture f;
  // The name is trimmed before the lookup, and the answer holds the name without the blanks.
  EXPECT_EQ(f.ok("skills.read", {{"name", "  report\n"}})["skill"], "report");
  EXPECT_EQ(f.failure("skills.read", {{"name", "Report"}}),
            "no skill named `Report`; the skills are: report, other");
  // A name that is not a string is treated like an empty one, as the empty quotes in the message
  // show.
  EXPECT_EQ(f.failure("skills.read", {{"name", 7}}),
            "no skill named ``; the skills are: report, other");
  // The name is checked before the action.
  EXPECT_EQ(f.failure("skills.other", {{"name", "nope"}}),
            "no skill named `nope`; the skills are: report, other");
  // With a known name the same action gets as far as being refused for itself.
  EXPECT_EQ(f.failure("skills.other", {{"name", "report"}}), "unknown action skills.other");
  SkillsTool empty({});
  // message() puts "tool error: " in front, which the fixture's failure() avoids by reading the
  // bare text.
  EXPECT_EQ(run_tool(empty, "skills.read", {{"name", "x"}}).error().message(),
            "tool error: no skill named `x`; the skills are: none");
  // Just the 7 characters of "other: " are compared; the rest depends on why the missing folder
  // could not be read.
  EXPECT_EQ(f.failure("skills.read", {{"name", "other"}}).substr(0, 7), "other: ");
}

TEST(SkillsTool, ReadGivesInstructionsAndFiles) {
  ToolFixture f;
  const Value out = f.ok("skills.read", {{"name", "report"}});
  // The whole output is compared: the instructions are trimmed, SKILL.md itself is not among the
  // files, and there is no "clipped" key when nothing was cut.
  EXPECT_EQ(
      vok_core::json::dump(out),
      R"({"skill":"report","description":"Writes reports","instructions":"Follow the steps.","files":[]})");

  // Names with a leading dot are left out, folders and files alike. "." sorts before "f", so if
  // they were listed they would take the first places checked below.
  f.dir.write("skills/report/.git/config.md", "x");
  f.dir.write("skills/report/.hidden.md", "x");
  f.dir.write("skills/report/sub/SKILL.md", "nested");
  // 50 files against a limit of 40, so the list ends with f39.md. The nested SKILL.md sorts after
  // them and falls off the end.
  for (int i = 0; i < 50; ++i) f.dir.write(fmt::format("skills/report/f{:02}.md", i), "x");
  const Value listed = f.ok("skills.read", {{"name", "report"}});
  ASSERT_EQ(listed["files"].size(), 40u);
  EXPECT_EQ(listed["files"][0], "f00.md");
  EXPECT_EQ(listed["files"][39], "f39.md");

  // With few files the nested SKILL.md does appear; the one left out is that at the top of the
  // skill's folder.
  ToolFixture nested;
  nested.dir.write("skills/report/sub/SKILL.md", "nested");
  nested.dir.write("skills/report/sub/deeper/a.md", "a");
  EXPECT_EQ(nested.ok("skills.read", {{"name", "report"}})["files"],
            Value::array({"sub/SKILL.md", "sub/deeper/a.md"}));
}

TEST(SkillsTool, ListingWalksLinksToFolders) {
  ToolFixture f;
  f.dir.write("outside/secret.md", "s");
  f.dir.write("skills/report/notes.md", "n");
  f.dir.write("skills/report/sub/a.md", "a");
  // The listing follows this link out of the skill's folder, whereas skills.file resolves a path
  // and refuses one that ends outside.
  fs::create_directory_symlink(f.dir / "outside", f.folder / "out");
  // A second way into "sub". It is not a parent of itself, so its file is listed under both names.
  fs::create_directory_symlink(f.folder / "sub", f.folder / "shared");
  // Links back to the folder itself or to a parent are not walked again; "top" leads above
  // the skill's folder, whose only entry is that folder again.
  fs::create_directory_symlink(f.folder, f.folder / "loop");
  // The target is relative to the folder holding the link, so ".." from "sub" is the skill's
  // folder again.
  fs::create_directory_symlink("..", f.folder / "sub/up");
  fs::create_directory_symlink("../..", f.folder / "sub/top");
  // Links to files are listed under their own names, and the one below appears although its target
  // does not exist.
  fs::create_symlink(f.folder / "notes.md", f.folder / "alias.md");
  fs::create_symlink(f.dir / "absent.md", f.folder / "dangling.md");
  EXPECT_EQ(f.ok("skills.read", {{"name", "report"}})["files"],
            Value::array({"alias.md", "dangling.md", "notes.md", "out/secret.md", "shared/a.md",
                          "sub/a.md"}));
}

// The listing is the first 40 paths of the whole tree in byte order, however many entries
// the tree holds beside them: a folder of 5000 files, and a tree whose large folder is
// reached again through thirty links (93,000 paths in all) with the first paths in a folder
// of their own.
TEST(SkillsTool, ListingOfAWideTreeIsItsFirstPathsInByteOrder) {
  ToolFixture wide;
  // Written from the last name to the first, so the expected order can't come from the order of
  // creation.
  for (int i = 4999; i >= 0; --i) wide.dir.write(fmt::format("skills/report/f{:04}.md", i), "");
  Value first_files = Value::array();
  for (int i = 0; i < 40; ++i) first_files.push_back(fmt::format("f{:04}.md", i));
  EXPECT_EQ(wide.ok("skills.read", {{"name", "report"}})["files"], first_files);

  ToolFixture linked;
  // 3000 files reached directly and through 30 links make 31 x 3000 = 93,000 paths.
  for (int i = 0; i < 3000; ++i) linked.dir.write(fmt::format("skills/report/big/{:04}.md", i), "");
  for (int i = 0; i < 30; ++i)
    fs::create_directory_symlink(linked.folder / "big", linked.folder / fmt::format("l{:02}", i));
  // "a" sorts before "big" and the links, so its files must fill the listing although they are
  // written last.
  for (int i = 44; i >= 0; --i) linked.dir.write(fmt::format("skills/report/a/n{:02}.md", i), "");
  Value first_notes = Value::array();
  for (int i = 0; i < 40; ++i) first_notes.push_back(fmt::format("a/n{:02}.md", i));
  EXPECT_EQ(linked.ok("skills.read", {{"name", "report"}})["files"], first_notes);
}

// Links that fan out (three links to the next folder in each of fifteen folders: 3^15 paths)
// are walked only as far as the first paths and the listing's bounds take them.
TEST(SkillsTool, ListingOfLinksThatFanOutEnds) {
  ToolFixture f;
  // Folder r0 links to r1 three times, r1 to r2, and so on. Each link is made before its target
  // exists, which a symbolic link allows. ".chain" begins with a dot and is skipped, so the walk
  // gets in through "d" alone.
  for (int i = 0; i < 15; ++i) {
    f.dir.write(fmt::format("skills/report/.chain/r{}/f.md", i), "");
    for (const char* link : {"x", "y", "z"})
      fs::create_directory_symlink(fmt::format("../r{}", i + 1),
                                   f.folder / fmt::format(".chain/r{}", i) / link);
  }
  f.dir.write("skills/report/.chain/r15/f.md", "");
  fs::create_directory_symlink(".chain/r0", f.folder / "d");
  f.dir.write("skills/report/a.md", "");
  const Value files = f.ok("skills.read", {{"name", "report"}})["files"];
  ASSERT_EQ(files.size(), 40u);
  // "f.md" sorts before "x", so each folder gives its own file before the walk goes down the first
  // link: entry 1 is in "d", entry 2 in "d/x", and entry 15 lies fourteen links down.
  EXPECT_EQ(files[0], "a.md");
  EXPECT_EQ(files[1], "d/f.md");
  EXPECT_EQ(files[2], "d/x/f.md");
  // The walk descends no deeper than sixteen folders: "d" and fourteen links below it.
  std::string deepest = "d/";
  for (int i = 0; i < 14; ++i) deepest += "x/";
  EXPECT_EQ(files[15], deepest + "f.md");
  // The links of the deepest folder are not followed, so the walk goes back up one level and
  // continues with "y", the next link there.
  EXPECT_EQ(files[16], "d/x/x/x/x/x/x/x/x/x/x/x/x/x/y/f.md");
}

TEST(SkillsTool, LongInstructionsAreClipped) {
  ToolFixture f(std::string(30000, 'a'));
  const Value out = f.ok("skills.read", {{"name", "report"}});
  const std::string instructions = out["instructions"];
  // 23999 letters and the ellipsis make 24000, so the ellipsis counts towards the limit. It is one
  // character but three bytes in UTF-8, so the limit is not in bytes.
  EXPECT_EQ(instructions, std::string(23999, 'a') + "…");
  EXPECT_EQ(out["clipped"], "24000 of 30000 characters");
}

TEST(SkillsTool, FileReadsInsideTheFolderOnly) {
  ToolFixture f;
  f.dir.write("skills/report/notes.md", "Notes.");
  f.dir.write("skills/other/SKILL.md", "x");
  f.dir.write("outside.md", "secret");
  // Blanks around the path are trimmed, but the leading "./" is kept in the path that is reported.
  EXPECT_EQ(vok_core::json::dump(f.file("  ./notes.md ")),
            R"({"skill":"report","path":"./notes.md","text":"Notes."})");
  // An absolute path, an empty one and one that climbs out all get the same answer. Folder "a"
  // does not exist, yet the last path is called outside and is not a reading error.
  for (const std::string path : {"../other/SKILL.md", "/etc/hosts", "", "  ", "a/../../outside.md"})
    EXPECT_EQ(f.file_failure(path),
              fmt::format("`{}` is outside the skill's folder",
                          std::string(vok_core::text::trim_white_space(path))))
        << path;
  // A path that is not a string counts as empty, just as a name does.
  EXPECT_EQ(f.failure("skills.file", {{"name", "report"}, {"path", 3}}),
            "`` is outside the skill's folder");

  // A link that leads out is refused after resolving; a path that does not resolve is a
  // reading error. One that stays inside is read.
  fs::create_symlink(f.dir / "outside.md", f.folder / "leak.md");
  fs::create_symlink(f.dir / "absent.md", f.folder / "leak_absent.md");
  // Leads to the top of the temporary folder, so "up/outside.md" has no ".." in it and its way out
  // shows only when the link is resolved.
  fs::create_directory_symlink(f.dir.path(), f.folder / "up");
  for (const std::string path : {"leak.md", "up/outside.md"})
    EXPECT_EQ(f.file_failure(path), fmt::format("`{}` is outside the skill's folder", path))
        << path;
  // The texts after the prefix come from the failed lookup, so they are not compared.
  for (const std::string path : {"leak_absent.md", "up/absent.md", "missing.md"})
    EXPECT_TRUE(f.file_failure(path).starts_with(fmt::format("reading {}: ", path)))
        << f.file_failure(path);
  fs::create_symlink(f.folder / "notes.md", f.folder / "alias.md");
  EXPECT_EQ(f.file("alias.md")["text"], "Notes.");

  // "." resolves to the skill's folder, which counts as inside, and is then refused because it is
  // a folder.
  EXPECT_EQ(f.file_failure("."), "reading .: not a regular file");
}

TEST(SkillsTool, FileSizesAndText) {
  ToolFixture f;
  f.dir.write("skills/report/exact.txt", std::string(65536, 'a'));
  f.dir.write("skills/report/over.txt", std::string(65537, 'a'));
  // The explicit length keeps the NUL and the "b" after it; without it the string would end at the
  // NUL.
  f.dir.write("skills/report/zero.bin", std::string("a\0b", 3));
  f.dir.write("skills/report/latin1.txt", "caf\xe9");
  EXPECT_EQ(f.file("exact.txt")["text"].get<std::string>().size(), 65536u);
  EXPECT_EQ(f.file_failure("over.txt"), "over.txt is 65537 bytes; files over 65536 are not read");
  EXPECT_EQ(f.file_failure("zero.bin"), "zero.bin is not text");
  // 0xE9 alone is not valid UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD. Bad UTF-8
  // is thus repaired, while a NUL byte makes the file count as not text.
  EXPECT_EQ(f.file("latin1.txt")["text"], "caf\xef\xbf\xbd");
}

TEST(SkillsTool, SkillFolderThatIsGone) {
  ToolFixture f;
  // "skill folder: " is 14 characters long. For the same missing folder skills.read begins its
  // message with the skill's name instead.
  EXPECT_EQ(f.failure("skills.file", {{"name", "other"}, {"path", "a.md"}}).substr(0, 14),
            "skill folder: ");
}

}  // namespace
}  // namespace vok_runtime::skills
