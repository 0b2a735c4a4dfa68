// Skill packages: the name and path rules, every refusal of the checks and their order, the
// package-wide limits, the digest's exact bytes, and the JSON forms of the four records.
#include "vok_runtime/skill_package.hpp"
#include "vok_test/joined.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"

namespace vok_runtime::skills::packages {
namespace {

namespace json = vok_core::json;

// The name and description go into the front matter unquoted, so a caller can pass YAML syntax of
// its own: `'   '` becomes a quoted blank string. For "report" the default text is 56 bytes long.
// Tests that resize it rely on the front matter standing at the start.
std::string skill_md(std::string_view name, std::string_view description = "Writes reports") {
  return fmt::format("---\nname: {}\ndescription: {}\n---\nSteps.\n", name, description);
}

// Makes a skill that passes the checks as long as the name does, because the front matter repeats
// the same name.
PackagedSkill skill(std::string name) {
  // The text is built before the return statement, which moves `name` away.
  std::string md = skill_md(name);
  return {.name = std::move(name), .files = {{"SKILL.md", std::move(md)}}};
}

// The valid package that the tests start from. Every call builds a new value, so a test can change
// its copy freely. The empty summary is deliberate input: a summary may be empty, while an empty
// name, publisher or version is refused. Its exact JSON stands in kPackageJson and its digest in
// kPlainDigest, so a change here means changing both.
SkillPackage package() {
  return {.id = "vok.reports",
          .name = "Reports",
          .summary = "",
          .publisher = "Vok",
          .version = "0.1.0-preview.1",
          .skills = {skill("report")}};
}

// The refusal message of a changed package, or "" when it passes.
std::string refusal(const SkillPackage& p) {
  auto checked = p.validate();
  if (checked) return "";
  // This expectation does not stop the helper, so an error of another kind is reported and its
  // message is still compared by the caller.
  EXPECT_TRUE(checked.error().is<AgentError::Plugin>());
  return checked.error().message();
}

// A name is 1 to 64 bytes of lower-case ASCII letters, digits and hyphens, where a hyphen stands
// alone between two other characters.
TEST(SkillPackage, NameRule) {
  for (std::string_view ok : {"a", "report", "a-b-9", "9"}) EXPECT_TRUE(name(ok)) << ok;
  const std::string longest(64, 'a');
  EXPECT_TRUE(name(longest));
  // The hyphen is refused at the start, at the end and doubled. "é" shows that a letter outside
  // ASCII does not count as a lower-case letter.
  for (std::string_view bad : {"", "-a", "a-", "a--b", "A", "a_b", "a.b", "a b", "é"})
    EXPECT_FALSE(name(bad)) << bad;
  EXPECT_FALSE(name(std::string(65, 'a')));
}

// A path is relative, split by "/", and ends in a lower-case extension from a fixed set; the
// accepted samples use .md, .txt, .csv and .json. Rules on dots and spaces hold for each segment,
// not just for the file name.
TEST(SkillPackage, PathRule) {
  // Eight segments are the deepest path that passes; the nine of the next line fail on depth, as
  // their characters and extension are otherwise fine.
  const std::string eight = "a/b/c/d/e/f/g/h.json";
  const std::string nine = "a/b/c/d/e/f/g/h/i.json";
  // The list type is spelled out because the braces mix literals with a string_view, from which
  // the loop could not deduce one element type. Among the samples, a folder may carry an extension
  // ("a.csv/b.csv"), and a segment may end with a tab or a no-break space, although "a /b.md"
  // below shows that a plain space at the end is refused.
  for (std::string_view ok : std::initializer_list<std::string_view>{
           "SKILL.md", "notes.txt", "data/table.csv", "my notes.md", "a.csv/b.csv", "x.y.md",
           "dé/ü.md", "a\t/b.md", "notes\u00A0/a.md", std::string_view(eight)})
    EXPECT_TRUE(relative(ok)) << ok;
  // A segment may not be empty, begin with a dot, or end with a dot or a space, which also rules
  // out "." and "..". Backslash and colon are refused anywhere, as is the byte 0xFF, which can't
  // occur in UTF-8. "md" and "README" fail for want of an extension.
  for (std::string_view bad : std::initializer_list<std::string_view>{"",
                                                                      "README.MD",
                                                                      "notes.Md",
                                                                      "./a.md",
                                                                      "a/./b.md",
                                                                      "a/../b.md",
                                                                      ".hidden.md",
                                                                      "a/.git/b.md",
                                                                      "a /b.md",
                                                                      "a/b.md ",
                                                                      "a./b.md",
                                                                      "a\\b.md",
                                                                      "c:b.md",
                                                                      "a/b:c.md",
                                                                      "README",
                                                                      "a.md/",
                                                                      "/a.md",
                                                                      "a//b.md",
                                                                      "script.sh",
                                                                      "a.",
                                                                      "md",
                                                                      "a\xFF.md",
                                                                      std::string_view(nine)})
    EXPECT_FALSE(relative(bad)) << bad;
  // 253 letters and the 3 bytes of ".md" make 256, the longest path; the extra "a" below makes
  // 257.
  const std::string at_most = std::string(253, 'a') + ".md";
  EXPECT_TRUE(relative(at_most));
  EXPECT_FALSE(relative("a" + at_most));
}

// Each case changes one valid package and names the whole message expected. Cases with a single
// fault fix the limits, and cases with several faults fix the order, since the message shows which
// check came first: the id, then the metadata, then the skills one after another.
TEST(SkillPackage, RefusalsInOrder) {
  struct Case {
    // Printed when the case fails, as the message alone is shared by many cases.
    std::string_view what;
    // A plain function pointer, so the lambdas in the table can't capture anything; each builds
    // its data from constants.
    void (*change)(SkillPackage&);
    // An empty text means that the changed package must pass.
    std::string_view refusal;
  };
  const Case cases[] = {
      {"one label", [](SkillPackage& p) { p.id = "reports"; }, ""},
      {"128-byte id",
       [](SkillPackage& p) {
         // 63 + 1 + 64 = 128 bytes, the longest id. The second label has 64 bytes, so this case
         // also shows the longest label passing.
         p.id = vok_test::joined(std::string(63, 'a'), ".", std::string(64, 'b'));
       },
       ""},
      {"empty id", [](SkillPackage& p) { p.id = ""; }, "Invalid skill package id"},
      {"leading dot", [](SkillPackage& p) { p.id = ".a"; }, "Invalid skill package id"},
      {"trailing dot", [](SkillPackage& p) { p.id = "a."; }, "Invalid skill package id"},
      {"doubled dot", [](SkillPackage& p) { p.id = "a..b"; }, "Invalid skill package id"},
      {"upper case", [](SkillPackage& p) { p.id = "Vok.reports"; }, "Invalid skill package id"},
      {"label begins with -", [](SkillPackage& p) { p.id = "a.-b"; }, "Invalid skill package id"},
      {"label ends with -", [](SkillPackage& p) { p.id = "a-.b"; }, "Invalid skill package id"},
      {"label with --", [](SkillPackage& p) { p.id = "a.b--c"; }, "Invalid skill package id"},
      {"65-byte label",
       [](SkillPackage& p) { p.id = vok_test::joined("a.", std::string(65, 'b')); },
       "Invalid skill package id"},
      {"129 bytes",
       [](SkillPackage& p) {
         // 64 + 1 + 64 = 129 bytes. Both labels are within their own limit, so the total length
         // alone causes the refusal.
         p.id = vok_test::joined(std::string(64, 'a'), ".", std::string(64, 'b'));
       },
       "Invalid skill package id"},
      {"bad id before bad metadata",
       [](SkillPackage& p) {
         // Two faults at once: the upper-case id and the empty skill list. The id's message shows
         // that the metadata is looked at later.
         p.id = "A";
         p.skills.clear();
       },
       "Invalid skill package id"},
      {"1024-byte summary", [](SkillPackage& p) { p.summary = std::string(1024, 's'); }, ""},
      {"1025-byte summary", [](SkillPackage& p) { p.summary = std::string(1025, 's'); },
       "Invalid skill package metadata"},
      {"empty name", [](SkillPackage& p) { p.name = ""; }, "Invalid skill package metadata"},
      {"257-byte name", [](SkillPackage& p) { p.name = std::string(257, 'n'); },
       "Invalid skill package metadata"},
      {"256-byte publisher", [](SkillPackage& p) { p.publisher = std::string(256, 'p'); }, ""},
      {"257-byte publisher", [](SkillPackage& p) { p.publisher = std::string(257, 'p'); },
       "Invalid skill package metadata"},
      {"empty publisher", [](SkillPackage& p) { p.publisher = ""; },
       "Invalid skill package metadata"},
      {"empty version", [](SkillPackage& p) { p.version = ""; }, "Invalid skill package metadata"},
      {"129-byte version", [](SkillPackage& p) { p.version = std::string(129, '1'); },
       "Invalid skill package metadata"},
      {"no skills", [](SkillPackage& p) { p.skills.clear(); }, "Invalid skill package metadata"},
      {"32 skills",
       [](SkillPackage& p) {
         // Counting starts at 1 because package() already holds one skill: 1 + 31 = 32.
         for (int i = 1; i < 32; ++i) p.skills.push_back(skill(fmt::format("s{}", i)));
       },
       ""},
      {"33 skills",
       [](SkillPackage& p) {
         // One skill from package() and 32 more make 33. All names differ, so the refusal can't
         // come from a duplicate.
         for (int i = 1; i < 33; ++i) p.skills.push_back(skill(fmt::format("s{}", i)));
       },
       "Invalid skill package metadata"},
      {"bad skill name", [](SkillPackage& p) { p.skills[0].name = "Report"; },
       "Invalid or duplicate packaged skill name"},
      {"repeated name before every other check of the skill",
       [](SkillPackage& p) {
         // The added skill also lacks SKILL.md, has a backslash in its path and holds 70000 NUL
         // bytes, yet the answer speaks of the repeated name.
         p.skills.push_back({.name = "report", .files = {{"bad\\path", std::string(70000, '\0')}}});
       },
       "Invalid or duplicate packaged skill name"},
      {"first skill's faults before the second's name",
       [](SkillPackage& p) {
         // The first skill loses its SKILL.md and the second has a bad name. The message is about
         // the first, so the names are not all checked in a pass of their own.
         p.skills[0].files.erase("SKILL.md");
         p.skills.push_back(skill("BAD"));
       },
       "A packaged skill needs SKILL.md"},
      {"no SKILL.md",
       [](SkillPackage& p) {
         // The assignment replaces the whole map, so the skill still has a file, just not the
         // required one.
         p.skills[0].files = {{"notes.md", "x"}};
       },
       "A packaged skill needs SKILL.md"},
      {"SKILL.md in another case",
       [](SkillPackage& p) {
         // The content is valid and only the key differs, so the lookup must match the exact case.
         p.skills[0].files = {{"skill.md", skill_md("report")}};
       },
       "A packaged skill needs SKILL.md"},
      {"SKILL.md in a folder",
       [](SkillPackage& p) {
         // A SKILL.md below a folder does not count; it must lie at the top of the skill.
         p.skills[0].files = {{"docs/SKILL.md", skill_md("report")}};
       },
       "A packaged skill needs SKILL.md"},
      {"SKILL.md of exactly 64 KiB",
       [](SkillPackage& p) {
         // A reference into the map, so the resize changes the package itself.
         std::string& md = p.skills[0].files["SKILL.md"];
         // Padding goes after the front matter, which stays valid; the size is the one thing that
         // varies between this case and the next.
         md.resize(65536, 'x');
       },
       ""},
      {"SKILL.md one byte over 64 KiB",
       [](SkillPackage& p) {
         std::string& md = p.skills[0].files["SKILL.md"];
         // A SKILL.md that is too large has a message of its own. Another file of the same 65537
         // bytes, such as big.txt below, gets the general one about path, file or size.
         md.resize(65537, 'x');
       },
       "SKILL.md is too large"},
      {"front matter name in another case",
       [](SkillPackage& p) { p.skills[0].files["SKILL.md"] = skill_md("Report"); },
       "Invalid SKILL.md name or description"},
      {"front matter without a name",
       [](SkillPackage& p) { p.skills[0].files["SKILL.md"] = "---\ndescription: d\n---\n"; },
       "Invalid SKILL.md name or description"},
      {"no front matter",
       [](SkillPackage& p) { p.skills[0].files["SKILL.md"] = "name: report\ndescription: d\n"; },
       "Invalid SKILL.md name or description"},
      {"no description",
       [](SkillPackage& p) { p.skills[0].files["SKILL.md"] = "---\nname: report\n---\n"; },
       "Invalid SKILL.md name or description"},
      {"blank description",
       [](SkillPackage& p) { p.skills[0].files["SKILL.md"] = skill_md("report", "'   '"); },
       "Invalid SKILL.md name or description"},
      {"1024-byte description",
       [](SkillPackage& p) {
         // The limit applies to the description alone and not to its line in the front matter,
         // which is longer than 1024 bytes here.
         p.skills[0].files["SKILL.md"] = skill_md("report", std::string(1024, 'd'));
       },
       ""},
      {"1025-byte description",
       [](SkillPackage& p) {
         // The whole SKILL.md is still far below 64 KiB, so the description's own limit is what
         // refuses it.
         p.skills[0].files["SKILL.md"] = skill_md("report", std::string(1025, 'd'));
       },
       "Invalid SKILL.md name or description"},
      {"quoted and folded front matter",
       [](SkillPackage& p) {
         // The name is compared after YAML parsing, so `"report"` in quotes equals the skill's
         // name, and a description folded over two lines is accepted.
         p.skills[0].files["SKILL.md"] =
             "---\nname: \"report\"\ndescription: >\n  Writes\n  reports\n---\n";
       },
       ""},
      {"file also a folder",
       [](SkillPackage& p) {
         // On a disk "a.md" could not be both the file written here and the folder that holds
         // b.md.
         p.skills[0].files["a.md"] = "x";
         p.skills[0].files["a.md/b.md"] = "x";
       },
       "A skill package file cannot also be a directory"},
      {"file also a folder, other paths between",
       [](SkillPackage& p) {
         // In byte order "-" (0x2D) and "." (0x2E) come before "/" (0x2F), so "a.md-b.md" and
         // "a.md.txt" sort between "a.md" and "a.md/b/c.md". A check that compared just
         // neighbouring paths would miss this clash.
         p.skills[0].files["a.md"] = "x";
         p.skills[0].files["a.md-b.md"] = "x";
         p.skills[0].files["a.md.txt"] = "x";
         p.skills[0].files["a.md/b/c.md"] = "x";
       },
       "A skill package file cannot also be a directory"},
      {"folder check before path checks",
       [](SkillPackage& p) {
         // A.TXT fails the path rule for its upper-case extension and sorts before every other
         // path here, yet the clash of z.md is what gets reported. The clash check therefore
         // covers all the files of the skill before their paths are judged.
         p.skills[0].files["A.TXT"] = "x";
         p.skills[0].files["z.md"] = "x";
         p.skills[0].files["z.md/y.md"] = "x";
       },
       "A skill package file cannot also be a directory"},
      {"unsupported path", [](SkillPackage& p) { p.skills[0].files["run.sh"] = "x"; },
       "Skill package path, file or size is unsupported"},
      {"64 KiB file",
       [](SkillPackage& p) { p.skills[0].files["big.txt"] = std::string(65536, 'x'); }, ""},
      {"file over 64 KiB",
       [](SkillPackage& p) { p.skills[0].files["big.txt"] = std::string(65537, 'x'); },
       "Skill package path, file or size is unsupported"},
      {"tabs and line ends",
       [](SkillPackage& p) { p.skills[0].files["t.csv"] = "a\tb\r\nc\td\n é €\u00A0"; }, ""},
      {"NUL", [](SkillPackage& p) { p.skills[0].files["t.txt"] = std::string("a\0b", 3); },
       "Skill package path, file or size is unsupported"},
      {"escape", [](SkillPackage& p) { p.skills[0].files["t.txt"] = "a\x1b[0m"; },
       "Skill package path, file or size is unsupported"},
      {"delete", [](SkillPackage& p) { p.skills[0].files["t.txt"] = "a\x7f"; },
       "Skill package path, file or size is unsupported"},
      {"next line (U+0085)", [](SkillPackage& p) { p.skills[0].files["t.txt"] = "a\xC2\x85"; },
       "Skill package path, file or size is unsupported"},
      {"form feed", [](SkillPackage& p) { p.skills[0].files["t.txt"] = "a\f"; },
       "Skill package path, file or size is unsupported"},
      {"not UTF-8", [](SkillPackage& p) { p.skills[0].files["t.txt"] = "a\xC3"; },
       "Skill package path, file or size is unsupported"},
      {"control character in SKILL.md body",
       [](SkillPackage& p) { p.skills[0].files["SKILL.md"] += "\x01"; },
       "Skill package path, file or size is unsupported"},
  };
  for (const Case& c : cases) {
    // A new package for each case keeps one change from leaking into the next.
    SkillPackage p = package();
    c.change(p);
    EXPECT_EQ(refusal(p), c.refusal) << c.what;
  }
}

// Skills of `files` files each (SKILL.md included), every file of `bytes` bytes.
SkillPackage filled(std::size_t skills, std::size_t files, std::size_t bytes) {
  // Gives exact totals for the package limits: `skills` times `files` files, and that number times
  // `bytes` bytes of text.
  SkillPackage p = package();
  // The skill that package() brings would add to both totals.
  p.skills.clear();
  for (std::size_t s = 0; s < skills; ++s) {
    PackagedSkill k = skill(fmt::format("s{}", s));
    // The text of "s0" is 52 bytes before this, so 64 pads it with 12 more. A much smaller `bytes`
    // would cut into the front matter, and the package would be refused for that reason instead.
    k.files["SKILL.md"].resize(bytes, 'x');
    // Starts at 1 because SKILL.md is already the first file of the skill.
    for (std::size_t f = 1; f < files; ++f)
      k.files[fmt::format("f{:02}.md", f)] = std::string(bytes, 'y');
    p.skills.push_back(std::move(k));
  }
  return p;
}

TEST(SkillPackage, LimitsRunOverTheWholePackage) {
  // 64 files in all, over two skills; a 65th anywhere is refused.
  SkillPackage count = filled(2, 32, 64);
  // 2 x 32 = 64 files of 64 bytes come to 4096 bytes, so the size limits have no part in this half
  // of the test.
  EXPECT_EQ(refusal(count), "");
  // The second skill now has 33 files, still few by itself; the refusal comes from the sum over
  // both skills.
  count.skills[1].files["z.md"] = "z";
  EXPECT_EQ(refusal(count), "Skill package path, file or size is unsupported");

  // Exactly 1 MiB of text over two skills; one byte more is refused.
  SkillPackage total = filled(2, 8, 65536);
  // 2 x 8 x 65536 = 1048576 bytes in 16 files, each exactly at the limit for one file and far from
  // the limit of 64 files.
  EXPECT_EQ(refusal(total), "");
  total.skills[1].files["z.md"] = "z";
  EXPECT_EQ(refusal(total), "Skill package path, file or size is unsupported");
  // Taking the byte out again returns to the exact limit before the same byte goes to the other
  // skill.
  total.skills[1].files.erase("z.md");
  // With the extra byte in the first skill, the total passes 1 MiB only once the second skill is
  // counted, so the running sum must not start again at each skill.
  total.skills[0].files["z.md"] = "z";
  EXPECT_EQ(refusal(total), "Skill package path, file or size is unsupported");
}

TEST(SkillPackage, DigestCoversTheCompactJsonBytes) {
  SkillPackage p = package();
  // Covers the kinds of escaping: the quote and backslash, the slash that stays bare, control
  // characters with and without a short escape, and 0x7F and "é", which are written as they are.
  // The summary may hold control characters that a file may not.
  p.summary = "a\"b\\c/d\x01\x1f\x7f\u00e9\b\f\t\n\r";
  p.skills[0].files["notes/z.txt"] = "tab\there\r\nquote \" slash / \u20ac";
  // "chart" sorts before "report" but is added second, so the text below also shows that skills
  // keep the order of the list.
  p.skills.push_back(skill("chart"));
  // The raw literals keep their backslashes, which are part of the JSON bytes. The 0x7F, "é" and
  // euro sign appear unescaped in the JSON, so they come from ordinary literals in between.
  constexpr std::string_view kText =
      R"({"id":"vok.reports","name":"Reports","summary":"a\"b\\c/d\u0001\u001f)"
      "\x7f\u00e9"
      R"(\b\f\t\n\r","publisher":"Vok","version":"0.1.0-preview.1","skills":[)"
      R"({"name":"report","files":{"SKILL.md":"---\nname: report\ndescription: Writes reports\n---\nSteps.\n",)"
      R"("notes/z.txt":"tab\there\r\nquote \" slash / )"
      "\u20ac"
      R"("}},{"name":"chart","files":{"SKILL.md":"---\nname: chart\ndescription: Writes reports\n---\nSteps.\n"}}]})";
  // The text, the hash of the text and digest() are compared in three steps, so a failure shows
  // whether the encoding or the hashing has changed.
  EXPECT_EQ(json::to_text(p).value(), kText);
  constexpr std::string_view kDigest =
      "63af4b622c7b55047634b7a25b8b9835f7938a2a2c478ff918df97e07b806582";
  EXPECT_EQ(vok_core::ArtifactId::of_bytes(kText).str(), kDigest);
  EXPECT_EQ(p.digest().value(), kDigest);
  // The second call must give the same value: computing the digest leaves nothing behind in the
  // package.
  EXPECT_EQ(p.digest().value(), kDigest);

  // Reordering skills changes the digest; the order files were given in does not.
  SkillPackage swapped = p;
  // Both skills remain valid after the swap; just their places in the list differ.
  std::swap(swapped.skills[0], swapped.skills[1]);
  EXPECT_NE(swapped.digest().value(), kDigest);
  // Here notes/z.txt comes before SKILL.md and the euro sign is written as an escape. Neither
  // survives decoding, so the digest depends on the decoded package and not on the text it was
  // read from.
  auto reordered = json::from_text<SkillPackage>(
      R"({"id":"vok.reports","name":"Reports","summary":"a\"b\\c/d\u0001\u001f)"
      "\x7f\u00e9"
      R"(\b\f\t\n\r","publisher":"Vok","version":"0.1.0-preview.1","skills":[)"
      R"({"name":"report","files":{"notes/z.txt":"tab\there\r\nquote \" slash / \u20ac",)"
      R"("SKILL.md":"---\nname: report\ndescription: Writes reports\n---\nSteps.\n"}},)"
      R"({"name":"chart","files":{"SKILL.md":"---\nname: chart\ndescription: Writes reports\n---\nSteps.\n"}}]})");
  // The test must stop here on an error, because the next line dereferences the result.
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(reordered->digest().value(), kDigest);

  constexpr std::string_view kPlainDigest =
      "45bd464d0b0dff0afed969d3c5d826f58f363733fdcfdee8b0459c304f3d9f71";
  // Pins the digest of the unchanged starting package too, which has an empty summary and a single
  // file.
  EXPECT_EQ(package().digest().value(), kPlainDigest);
}

TEST(SkillPackage, DigestRefusals) {
  SkillPackage bad = package();
  // digest() runs the package checks first and hands on their refusal, so a package that fails
  // them gets no digest.
  bad.version = "";
  auto refused = bad.digest();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<AgentError::Plugin>());
  EXPECT_EQ(refused.error().message(), "Invalid skill package metadata");

  SkillPackage broken = package();
  // 0xC3 opens a two-byte UTF-8 sequence that never ends. The checks let this summary through, and
  // the failure appears when the JSON is written, hence the Json error in place of a Plugin one.
  broken.summary = "caf\xC3";
  auto unencodable = broken.digest();
  ASSERT_FALSE(unencodable);
  EXPECT_TRUE(unencodable.error().is<AgentError::Json>());
  EXPECT_EQ(unencodable.error().message(), "json: invalid UTF-8 in string");
}

TEST(SkillPackage, InvalidIsAPluginRefusalShownAlone) {
  const AgentError e = invalid("Skill package path, file or size is unsupported");
  EXPECT_TRUE(e.is<AgentError::Plugin>());
  // The text comes back without any prefix, unlike the Json errors, whose messages begin with
  // "json: ".
  EXPECT_EQ(e.message(), "Skill package path, file or size is unsupported");
}

// The compact encoding of package(), with the fields in a fixed order and no spaces. The receipt
// texts below embed it, so it must stay equal to what package() and skill_md() produce.
constexpr std::string_view kPackageJson =
    R"({"id":"vok.reports","name":"Reports","summary":"","publisher":"Vok",)"
    R"("version":"0.1.0-preview.1","skills":[{"name":"report","files":)"
    R"({"SKILL.md":"---\nname: report\ndescription: Writes reports\n---\nSteps.\n"}}]})";

TEST(SkillPackage, JsonForms) {
  EXPECT_EQ(json::to_text(package()).value(), kPackageJson);
  // Decoding gives back an equal package, so the encoding loses nothing of it.
  EXPECT_EQ(json::from_text<SkillPackage>(kPackageJson).value(), package());

  // The array form, and a repeated path keeping its last text.
  auto arrays = json::from_text<SkillPackage>(
      R"(["vok.reports","Reports","","Vok","0.1.0-preview.1",)"
      R"([["report",{"SKILL.md":"old","SKILL.md":"---\nname: report\ndescription: Writes reports\n---\nSteps.\n"}]]])");
  ASSERT_TRUE(arrays) << arrays.error().message();
  EXPECT_EQ(*arrays, package());

  // The digest is taken from the package itself, as both the expected text and the later input
  // reuse it.
  const Receipt receipt{.schema_version = 1,
                        .package = package(),
                        .digest = package().digest().value(),
                        .active = true};
  // Doubled braces are fmt's way of writing a single one; the two plain pairs take the package
  // text and the digest.
  const std::string receipt_json =
      fmt::format(R"({{"schema_version":1,"package":{},"digest":"{}","active":true}})",
                  kPackageJson, receipt.digest);
  EXPECT_EQ(json::to_text(receipt).value(), receipt_json);
  // A receipt skips keys it does not know.
  auto read = json::from_text<Receipt>(fmt::format(
      R"({{"later":{{"x":[1]}},"schema_version":1,"package":{},"digest":"{}","active":false}})",
      kPackageJson, receipt.digest));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->package, package());
  // The input says false where `receipt` says true, so the value must come from the text that was
  // read.
  EXPECT_FALSE(read->active);

  // Has a value in every field except `error`, which shows the two forms of an optional field next
  // to each other: the installed version as a string and the missing error as null.
  const PackageView view{.id = "vok.reports",
                         .name = "Reports",
                         .summary = "",
                         .publisher = "Vok",
                         .version = "2",
                         .digest = "ab",
                         .skills = {"report", "chart"},
                         .installed = true,
                         .installed_version = "1",
                         .update_available = true,
                         .available = true,
                         .error = std::nullopt};
  EXPECT_EQ(json::to_text(view).value(),
            R"({"id":"vok.reports","name":"Reports","summary":"","publisher":"Vok","version":"2",)"
            R"("digest":"ab","skills":["report","chart"],"installed":true,"installed_version":"1",)"
            R"("update_available":true,"available":true,"error":null})");
  // A view left at its defaults writes all its keys; an absent optional becomes null and is not
  // left out.
  PackageView broken;
  broken.error = "broken";
  EXPECT_EQ(json::to_text(broken).value(),
            R"({"id":"","name":"","summary":"","publisher":"","version":"","digest":"",)"
            R"("skills":[],"installed":false,"installed_version":null,"update_available":false,)"
            R"("available":false,"error":"broken"})");
}

// Decoding a package is strict about its fields, at the top level and inside a skill. The receipt
// tolerates unknown keys but still needs the ones it has.
TEST(SkillPackage, JsonRefusals) {
  const std::string_view refused[] = {
      // an extra key in the package, and in a skill
      R"({"id":"a","name":"n","summary":"","publisher":"p","version":"1","skills":[],"extra":1})",
      R"({"id":"a","name":"n","summary":"","publisher":"p","version":"1","skills":[{"name":"s","files":{},"x":0}]})",
      // a missing field
      R"({"id":"a","name":"n","publisher":"p","version":"1","skills":[]})",
      R"({"id":"a","name":"n","summary":"","publisher":"p","version":"1","skills":[{"name":"s"}]})",
      // a repeated field
      R"({"id":"a","id":"b","name":"n","summary":"","publisher":"p","version":"1","skills":[]})",
      // a wrong type
      R"({"id":"a","name":"n","summary":"","publisher":"p","version":1,"skills":[]})",
  };
  for (std::string_view text : refused) {
    auto read = json::from_text<SkillPackage>(text);
    // Stops the test on an unexpected success, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(read) << text;
    const AgentError e = read.error();
    EXPECT_TRUE(e.is<AgentError::Json>()) << text;
    EXPECT_TRUE(e.message().starts_with("json: ")) << e.message();
  }
  // The "package" field is absent here, and a receipt without it is refused.
  EXPECT_FALSE(json::from_text<Receipt>(R"({"schema_version":1,"digest":"x","active":true})"));
}

}  // namespace
}  // namespace vok_runtime::skills::packages
