// The files tool: its declared actions, and each action run on a temporary project.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_files/tool/files.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace vok_files::tool {
namespace {

namespace fs = std::filesystem;
using Json = vok_tools::Value;

// The actions here work on project files alone, so the resolver knows no stored blob: it has no
// path for any id and answers every read with "not found".
class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<fs::path> path(std::string_view) const override { return std::nullopt; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(
        vok_tools::AdapterError(vok_tools::AdapterError::ArtifactNotFound{std::string(id)}));
  }
};

// The project is a folder inside the temporary one rather than the temporary folder itself, so a
// test can also place files outside the project and see that they are left alone. The folder must
// exist before the first action, even in tests that put nothing in it.
struct ToolRun : ::testing::Test {
  ToolRun() { fs::create_directories(root()); }
  fs::path root() const { return dir / "proj"; }
  void put(const std::string& rel, const std::string& text) const {
    (void)dir.write(fs::path("proj") / rel, text);
  }
  // Each call gets a fresh context with the project as its workspace, while the tool and the
  // cancel token are shared by all calls of one test.
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, std::string_view input) {
    vok_tools::RunCtx ctx = vok_tools::RunCtx(blobs).with_workspace(root());
    return files.run(action, Json::parse(input), ctx, cancel);
  }
  // For calls that should succeed: a failure is recorded with its message and an empty value is
  // returned, so the test goes on and its later checks show what else is wrong.
  Json out(std::string_view action, std::string_view input) {
    auto r = run(action, input);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return Json();
    }
    return r->output;
  }
  // For calls that should fail: success gives "ok", which equals no expected message, so an action
  // that wrongly works fails the test with a clear text.
  std::string failure(std::string_view action, std::string_view input) {
    auto r = run(action, input);
    return r ? "ok" : r.error().message();
  }

  vok_test::TempDir dir;
  NoBlobs blobs;
  Files files;
  vok_os::sync::CancelToken cancel;
};

TEST(FilesTool, Declares) {
  Files files;
  EXPECT_EQ(files.name(), "files");
  const auto actions = files.actions();
  ASSERT_EQ(actions.size(), 5u);
  // Name, risk and automatic use of all five actions go into one string. This also fixes their
  // order, which the lookups by index below depend on.
  std::string names;
  for (const auto& a : actions)
    names += a.name + ":" + std::string(a.risk == vok_core::RiskTier::Mutate ? "mutate" : "read") +
             (a.auto_eligible ? "+auto" : "") + " ";
  EXPECT_EQ(names,
            "files.list:read files.read:read files.search:read files.write:mutate+auto "
            "files.edit:mutate+auto ");
  // Schemas are compared as text, so the order of the keys matters too: a reordered property fails
  // here.
  EXPECT_EQ(
      vok_core::json::dump(actions[0].input_schema),
      R"({"type":"object","properties":{"path":{"type":"string","description":"a folder, relative to the project root"}}})");
  // The delimiter j is needed because the description has a closing bracket followed by a quote,
  // which would end a raw string without a delimiter.
  EXPECT_EQ(
      vok_core::json::dump(actions[2].input_schema),
      R"j({"type":"object","required":["query"],"properties":{"query":{"type":"string","description":"text to find (case-insensitive)"},"path":{"type":"string","description":"a folder or file to search in"}}})j");
  EXPECT_EQ(vok_core::json::dump((*actions[4].input_schema)["properties"]["path"]),
            R"({"type":"string"})");
  EXPECT_EQ(
      vok_core::json::dump(rows_schema(std::nullopt)),
      R"({"type":"array","items":{"type":"array","items":{"type":["string","number","boolean","null"]}}})");
  const Json edit = edit_schema();
  // The count guards the two indexes used next: 1 for setting a cell and 10 for the last form. A
  // form added in between would move them.
  ASSERT_EQ(edit["anyOf"].size(), 11u);
  EXPECT_EQ(
      vok_core::json::dump(edit["anyOf"][1]),
      R"({"type":"object","required":["cell","value"],"properties":{"cell":{"type":"string"},"value":{"type":["string","number","boolean"]},"sheet":{"type":"string"}},"additionalProperties":false})");
  EXPECT_EQ(
      vok_core::json::dump(edit["anyOf"][10]),
      R"({"type":"object","required":["format","value"],"properties":{"format":{"type":"string"},"value":{"type":"number"}},"additionalProperties":false})");
  EXPECT_EQ(actions[3].summary,
            "create or replace a whole file: text; a document (.docx) from Markdown; a "
            "spreadsheet (.xlsx, .csv) from rows");
}

TEST_F(ToolRun, Lists) {
  put("b.txt", "bb");
  put("a/one.md", "1");
  put("a/deep/two.md", "2");
  // These three must not appear in the list below: a hidden folder, a folder of installed packages
  // and a file whose name starts with "~$".
  put(".git/config", "x");
  put("node_modules/x.js", "x");
  put("~$report.docx", "x");
  const Json listed = out("files.list", "{}");
  // Entries are in path order with a folder before what it holds. Folders end in a slash and carry
  // "dir", files carry their size in bytes.
  EXPECT_EQ(
      vok_core::json::dump(listed),
      R"({"path":"","entries":[{"path":"a/","dir":true},{"path":"a/deep/","dir":true},{"path":"a/one.md","bytes":1},{"path":"b.txt","bytes":2}],"more":false})");
  // Outer spaces in the path are dropped, and a path that names a file lists that one file.
  EXPECT_EQ(vok_core::json::dump(out("files.list", R"({"path": " b.txt "})")),
            R"({"path":"b.txt","entries":[{"path":"b.txt","bytes":2}],"more":false})");
  EXPECT_EQ(failure("files.list", R"({"path": "drafts"})"),
            "tool error: nothing named `drafts` in the project; list the root (no path) to see "
            "what it has");
  // 500 files go past the limit of 400 entries; the rest are left out and "more" says so. The
  // names run from f1000 to f1499, all the same length.
  for (int i = 0; i < 500; ++i) put("many/f" + std::to_string(1000 + i), "");
  const Json many = out("files.list", R"({"path": "many"})");
  EXPECT_EQ(many["entries"].size(), 400u);
  EXPECT_EQ(many["more"], true);
}

TEST_F(ToolRun, Reads) {
  put("notes.md", "# Notes\nline two\n");
  const Json read = out("files.read", R"({"path": "notes.md", "from": 2, "from_line": 1})");
  EXPECT_EQ(read["path"], "notes.md");
  EXPECT_EQ(read["kind"], "markdown");
  EXPECT_EQ(read["text"], "notes.md (lines 2-2 of 2)\nline two\n");
  EXPECT_EQ(read["more"], nullptr);
  EXPECT_EQ(out("files.read", R"({"path": "notes.md", "from": -1, "from_line": 2})")["text"],
            "notes.md (lines 1-2 of 2)\n# Notes\nline two\n");
  EXPECT_EQ(out("files.read", R"({"path": "notes.md", "from_line": 2})")["text"],
            "notes.md (lines 2-2 of 2)\nline two\n");
  put("data.csv", "a,b\n1,=A2*2\n");
  // The cell shows its computed value, with the formula in brackets: A2 is 1, so =A2*2 gives 2.
  EXPECT_EQ(out("files.read", R"({"path": "data.csv"})")["text"],
            "data.csv: spreadsheet, 1 sheet: Sheet1 (A1:B2)\n\nSheet1!A1:B2\n  | A | B\n1 | a | "
            "b\n2 | 1 | 2 [=A2*2]\n");
  (void)dir.write("proj/big.png", std::string(5 * 1048576, 'x'));
  // Five times 1048576 bytes is shown as 5.0 MB. The content is only a run of "x", so the
  // extension and the size decide the answer, and the read succeeds with a note rather than
  // failing. The version is left empty.
  const Json big = out("files.read", R"({"path": "big.png"})");
  EXPECT_EQ(big["text"], "The picture is not attached: it is 5.0 MB and the limit is 3.5 MB.\n");
  EXPECT_EQ(big["version"], "");
  fs::create_directories(root() / "folder");
  EXPECT_EQ(failure("files.read", R"({"path": "folder"})"), "tool error: `folder` is a folder");
  // An unknown action is a different kind of error from a failed one, so its message has no "tool
  // error:" in front.
  EXPECT_EQ(failure("files.delete", "{}"), "unknown action: files.delete");
}

// Sheets whose formulas cost more than a recalculation computes still read: what was computed
// by then shows its results, the rest their stored values.
TEST_F(ToolRun, SheetsPastTheRecalculationBudgetStillRead) {
  struct Case {
    std::string name;
    std::string csv;
    std::string shown;  // a line the read shows
  };
  // Each row sums column A from the top to itself, so 7000 rows ask for 7000 * 7001 / 2 =
  // 24,503,500 cells in total. Row 2 needs only two of them and gives 1 + 2 = 3.
  std::string running;
  for (int r = 1; r <= 7000; ++r) running += fmt::format("{},=SUM($A$1:A{})\n", r, r);
  // Each row joins the one above to itself. The text doubles 25 times from 2 bytes, so A26 would
  // be 64 MiB, although the file is tiny.
  std::string doubling = "ab\n";
  for (int r = 1; r < 26; ++r) doubling += fmt::format("=A{}&A{}\n", r, r);
  // Both lines looked for are in row 2, near the start, where the work is still small and the
  // result must have been computed.
  for (const Case& c : {Case{"run.csv", running, "\n2 | 2 | 3 [=SUM($A$1:A2)]\n"},
                        Case{"chain.csv", doubling, "\n2 | abab [=A1&A1]\n"}}) {
    put(c.name, c.csv);
    // The doubled braces come out of the format call as single ones, which gives the JSON object.
    const Json read = out("files.read", fmt::format(R"({{"path": "{}"}})", c.name));
    ASSERT_TRUE(read["text"].is_string()) << c.name << ": " << vok_core::json::dump(read);
    // A line that is not a string would throw here, which is why the check before it is an
    // assertion that ends the test.
    const std::string text = read["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with(c.name + ": spreadsheet, 1 sheet")) << text.substr(0, 300);
    EXPECT_NE(text.find(c.shown), std::string::npos) << c.name << ": " << text.substr(0, 600);
  }
}

TEST_F(ToolRun, Searches) {
  put("notes.txt", "nothing\n  The Total is here  \n");
  put("sheet.csv", "Item,Cost\nTOTAL,5\n");
  put("total/readme.md", "x\n");
  put("long.txt", std::string(5000, 'a') + "total\n");
  put(".hidden/total.txt", "total\n");
  const Json found = out("files.search", R"({"query": "Total"})");
  std::string hits;
  // Each hit is cut to 60 characters for the comparison: "long.txt:1: " takes 12, which leaves 48
  // of the letter a.
  for (const auto& h : found["hits"]) hits += h.get<std::string>().substr(0, 60) + "\n";
  // Case is ignored, lines lose their outer spaces, and a cell is named by sheet and reference.
  // The folder "total" is a hit by its name, but that does not make the file in it one, and the
  // hidden folder is not searched at all.
  EXPECT_EQ(hits, "long.txt:1: " + std::string(48, 'a') +
                      "\n"
                      "notes.txt:2: The Total is here\n"
                      "sheet.csv:Sheet1!A2: TOTAL\n"
                      "total/: folder name\n");
  // A line of more than 5000 characters is cut to 200 after its prefix, so one long line cannot
  // fill the answer.
  EXPECT_EQ(found["hits"][0].get<std::string>().size(), std::string("long.txt:1: ").size() + 200);
  EXPECT_EQ(found["more"], false);
  // A query of spaces counts as none.
  EXPECT_EQ(failure("files.search", R"({"query": " "})"), "tool error: files.search needs a query");
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "match\n";
  // 70 matching lines in one file go past the limit of 60 hits, so the limit holds within a file
  // as well as over many.
  put("many.txt", seventy);
  const Json many = out("files.search", R"({"query": "match", "path": "many.txt"})");
  EXPECT_EQ(many["hits"].size(), 60u);
  EXPECT_EQ(many["more"], true);
  // distill gives the function that turns an output into the text to show. It must pass on that
  // hits were left out, and it must say so in words when there are none.
  const auto distilled = distill()("files.search", many);
  EXPECT_TRUE(distilled->first.ends_with("\n[more matches: narrow the query or the folder]"));
  EXPECT_EQ(
      distill()("files.search", Json{{"query", "q"}, {"hits", Json::array()}, {"more", false}})
          ->first,
      "nothing contains \"q\"");
}

// Lines are compared one by one, so a query holding a line break matches no line, in an
// ASCII file as in any other.
TEST_F(ToolRun, AQueryOverTwoLinesMatchesNoLine) {
  put("code.py", "def total():\n    return 1\n");
  put("caf\xC3\xA9.txt", "def total():\n    return \xC3\xA9\n");
  // The raw string leaves "\n" for the JSON parser, so the query holds a real line break. The
  // second search, for the first half alone, shows that both files would match without it.
  const Json found = out("files.search", R"({"query": "total():\n    return"})");
  EXPECT_EQ(vok_core::json::dump(found["hits"]), "[]");
  EXPECT_EQ(vok_core::json::dump(out("files.search", R"({"query": "total():"})")["hits"]),
            "[\"caf\xC3\xA9.txt:1: def total():\",\"code.py:1: def total():\"]");
}

// A match that begins inside a partial one is found, in text, in cells and in names alike.
TEST_F(ToolRun, FindsAMatchThatBeginsInsideAPartialOne) {
  // In "abaababc" the query "ababc" agrees for three letters and fails on the fourth, and the true
  // match starts at that very letter. A search that went on after the failed letter would miss it.
  // The file name "Aababcx" has the same trap one letter in.
  put("notes.txt", "x abab abaababc\n");
  // The second cell holds only the first four letters of the query, so it must not be a hit.
  put("sheet.csv", "ABAABABC,abab\n");
  put("Aababcx.md", "\xC3\xA9 abaAbAbC\n");
  const Json found = out("files.search", R"({"query": "ababc"})");
  EXPECT_EQ(vok_core::json::dump(found["hits"]),
            "[\"Aababcx.md: file name\",\"Aababcx.md:1: \xC3\xA9 abaAbAbC\",\"notes.txt:1: x "
            "abab abaababc\",\"sheet.csv:Sheet1!A1: ABAABABC\"]");
}

TEST_F(ToolRun, SearchesNeverFollowLinks) {
  // This file lies beside the project folder, so only the two links, one to the file and one to
  // its folder, could lead a search to it.
  const fs::path outside = dir.write("outside/secret.txt", "needle\n");
  fs::create_symlink(outside, root() / "link.txt");
  fs::create_symlink(outside.parent_path(), root() / "linked-folder");
  put("inside.txt", "needle\n");
  const Json found = out("files.search", R"({"query": "needle"})");
  EXPECT_EQ(vok_core::json::dump(found["hits"]), R"(["inside.txt:1: needle"])");
}

TEST_F(ToolRun, Writes) {
  const auto r = run("files.write", R"({"path": "data.csv", "rows": [[1, "=A1*2"]]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r->output)["summary"], "created data.csv (Sheet1 A1:B1)");
  // The CSV holds the formula as it was given, not its result.
  EXPECT_EQ(vok_test::read_file(root() / "data.csv"), "1,=A1*2\n");
  // A new file produces one item, its content. Replacing an existing file below adds a second,
  // marked as the state before the change, so the old text is kept.
  ASSERT_EQ(r->produced.size(), 1u);
  EXPECT_EQ(r->produced[0].content, "1,=A1*2\n");
  EXPECT_EQ(r->produced[0].kind.as_tag(), "sheet");
  EXPECT_EQ(*r->command, (std::vector<std::string>{"write", "data.csv"}));
  EXPECT_EQ(failure("files.write",
                    R"({"path": "two.csv", "sheets": [{"rows": [[1]]}, {"rows": [[2]]}]})"),
            "tool error: a CSV file has one sheet; use .xlsx for several");
  // A workbook's sheets are named as a new sheet of an edit is: a name a spreadsheet cannot
  // open, or one given twice, is refused and nothing is written.
  EXPECT_EQ(failure("files.write", R"({"path": "two.xlsx", "sheets": [{"name": "Plan",
            "rows": [[1]]}, {"name": "plan", "rows": [[2]]}]})"),
            "tool error: there is already a sheet named plan");
  EXPECT_EQ(failure("files.write", R"({"path": "two.xlsx", "sheets": [{"name": "Q1/Q2"}]})"),
            "tool error: `Q1/Q2` cannot name a sheet (1 to 31 characters, none of [ ] : * ? / \\)");
  // Neither refused call may leave a file behind, not even one with the sheets that were valid.
  EXPECT_FALSE(fs::exists(root() / "two.xlsx"));
  // A spreadsheet can also come from text. The semicolons are recognised as separators, which
  // gives two columns instead of one.
  EXPECT_EQ(out("files.write", R"({"path": "t.csv", "text": "a;b\n1;2\n"})")["summary"],
            "created t.csv (Sheet1 A1:B2)");
  EXPECT_EQ(failure("files.write", R"({"path": "report.pdf", "text": "x"})"),
            "tool error: VOK reads report.pdf but does not write PDFs or images with files.write; "
            "a program run with code.run can make one");
  EXPECT_EQ(failure("files.write", R"({"path": "plan.docx"})"),
            "tool error: a document takes `text` as Markdown");
  EXPECT_EQ(failure("files.write", R"({"path": "a.txt"})"),
            "tool error: files.write needs `text` for this file");
  EXPECT_EQ(failure("files.write", R"({"text": "x"})"), "tool error: files.write needs a path");
  EXPECT_EQ(failure("files.write", R"({"path": "s.csv"})"),
            "tool error: a spreadsheet takes `rows` (one sheet) or `sheets` [{name, rows}]");
  put("n.md", "old\n");
  const auto replaced = run("files.write", R"({"path": "n.md", "text": "new\n"})");
  EXPECT_EQ((*replaced->output)["summary"], "replaced n.md (1 lines)");
  ASSERT_EQ(replaced->produced.size(), 2u);
  EXPECT_TRUE(replaced->produced[1].pre_change);
  EXPECT_EQ(replaced->produced[1].content, "old\n");
  EXPECT_EQ(replaced->produced[1].path, "n.md");
  // Writing the same text again changes nothing, so there is no earlier state to keep and only one
  // item is produced.
  EXPECT_EQ(run("files.write", R"({"path": "n.md", "text": "new\n"})")->produced.size(), 1u);
  // The short text carries the version, which a later edit can send back to prove that it saw this
  // state of the file.
  EXPECT_EQ(distill()("files.write", replaced->output)->first,
            "replaced n.md (1 lines) (version " +
                (*replaced->output)["version"].get<std::string>() + ")");
}

TEST_F(ToolRun, Edits) {
  put("book.csv", "a,1\nb,2\n");
  // C2 lies outside the two columns of the file, so the sheet grows. The formula adds B1 and B2, 1
  // + 2, and the summary reports both the formula set and the 3 it gives.
  const auto edited =
      run("files.edit", R"({"path": "book.csv", "edits": [{"cell": "C2", "value": "=B1+B2"}]})");
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ((*edited->output)["summary"], "saved book.csv: C2 = =B1+B2. Now Sheet1!C2 = 3");
  // The row the edit did not touch is not padded to the new width.
  EXPECT_EQ(vok_test::read_file(root() / "book.csv"), "a,1\nb,2,=B1+B2\n");
  ASSERT_EQ(edited->produced.size(), 2u);
  EXPECT_EQ(edited->produced[1].content, "a,1\nb,2\n");
  EXPECT_EQ(
      failure("files.edit",
              R"({"path": "book.csv", "edits": [{"find": "a"}], "version": "0000000000000000"})"),
      "tool error: book.csv changed since it was read; read it again");
  EXPECT_EQ(
      failure("files.edit", R"({"path": "notes.txt", "edits": [{"find": "a"}]})"),
      "tool error: there is no file notes.txt yet; files.write creates it with its whole text");
  EXPECT_EQ(failure("files.edit", R"({"path": "plan.docx", "edits": [{"find": "a"}]})"),
            "tool error: there is no file plan.docx yet; files.write creates it from Markdown");
  // A spreadsheet that does not exist yet starts empty and is made by the edit, unlike the text
  // file and the document above, which have nothing to search in. There is no earlier state, so
  // one item is produced.
  const auto made =
      run("files.edit", R"({"path": "new.csv", "edits": [{"cell": "A1", "value": 5}]})");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made->output)["summary"], "created new.csv (Sheet1 A1:A1)");
  EXPECT_EQ(made->produced.size(), 1u);
  EXPECT_EQ(failure("files.edit", R"({"path": "book.csv", "edits": "x"})"),
            "tool error: `edits` is a list of edits");
}

// This test stays outside the fixture because the fixture's run adds a workspace to each context,
// and here there must be none.
TEST(FilesToolRun, NeedsAFolder) {
  NoBlobs blobs;
  Files files;
  vok_os::sync::CancelToken cancel;
  auto r = files.run("files.list", Json::object(), vok_tools::RunCtx(blobs), cancel);
  EXPECT_EQ(r.error().message(), "tool error: this project has no folder");
}

}  // namespace
}  // namespace vok_files::tool
