// File access: paths inside the project, links that lead out, reads with their limits,
// versions, edits and writes saved through a hidden sibling of their own with the file's mode
// kept, and edits of one file at once that all land.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "sheet_fixture.hpp"
#include "vok_core/json/value.hpp"
#include "vok_files/access.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_files {
namespace {

namespace fs = std::filesystem;
using vok_test::read_file;

using testing::edits;

// Folds a result into one string, "ok" or the error's message, so a single EXPECT_EQ checks both
// that a call was refused and in which words.
template <class T>
std::string failure(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// The project is the folder `proj` one level below the temporary directory. A file put straight
// into `dir` is therefore outside the project but still inside the test's own directory, which the
// link tests rely on.
struct Project {
  // `dir` is declared last but is built before this body runs, so root() already has a directory
  // to name.
  Project() { fs::create_directories(root()); }
  fs::path root() const { return dir / "proj"; }
  // `rel` must be relative: joining an absolute path with `/` would drop the `proj` part.
  fs::path write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    return dir.write(fs::path("proj") / rel, text, mode);
  }
  vok_test::TempDir dir;
};

TEST(Access, Extensions) {
  // The extension is matched without regard to case, and several extensions share one format: xlsm
  // goes with xlsx, tsv with csv.
  EXPECT_EQ(format_for("a/plan.XLSX")->name(), "xlsx");
  EXPECT_EQ(format_for("Book.xlsm")->name(), "xlsx");
  EXPECT_EQ(format_for("data.tsv")->name(), "csv");
  EXPECT_EQ(format_for("p.jpeg")->name(), "image");
  EXPECT_EQ(format_for("p.svg")->name(), "image");
  // format_for takes the name as given. A trailing blank belongs to the extension and matches
  // nothing, a single leading dot starts a name and not an extension, and a dot at the end leaves
  // an empty one.
  EXPECT_EQ(format_for("xlsx "), nullptr);
  EXPECT_EQ(format_for("a.xlsx "), nullptr);
  EXPECT_EQ(format_for(".profile"), nullptr);
  EXPECT_EQ(format_for("name."), nullptr);
  for (const char* plain : {"notes.txt", "data.json", "x.py", "README"}) {
    // A null format is an ordinary answer here, not an error: kind_of still gives Text for the
    // same name.
    EXPECT_EQ(format_for(plain), nullptr) << plain;
    EXPECT_EQ(kind_of(plain), model::Kind::Text) << plain;
  }
  EXPECT_EQ(kind_of("m.STL"), model::Kind::Model);
  EXPECT_EQ(view_only("m.glb")->media_type, "model/gltf-binary");
  // The pairs are joined in the order extensions() gives them, so this pins the order as well as
  // the content; an added or moved extension has to be changed here too.
  std::string listed;
  for (const auto& [ext, kind] : extensions())
    listed += std::string(ext) + ":" + std::string(model::as_str(kind)) + " ";
  EXPECT_EQ(listed,
            "xlsx:sheet xlsm:sheet csv:sheet tsv:sheet docx:document md:markdown "
            "markdown:markdown pdf:pdf png:image jpg:image jpeg:image gif:image webp:image "
            "svg:image geojson:map ifc:model glb:model stl:model ");
  // The sentence groups the same extensions by kind in an order of its own: Markdown leads here,
  // while extensions() starts with the spreadsheets.
  EXPECT_EQ(shown(),
            "Markdown documents (md, markdown), spreadsheets (xlsx, xlsm, csv, tsv), documents "
            "(docx), PDFs (pdf), images (png, jpg, jpeg, gif, webp, svg), maps (geojson), 3D "
            "models (ifc, glb, stl), other text files");
}

TEST(Access, Kinds) {
  Kinds kinds;
  // The content is empty, so these answers come from the name alone.
  EXPECT_EQ(kinds.sniff("a.md", "")->as_tag(), "markdown");
  EXPECT_EQ(kinds.sniff("a.csv", "")->as_tag(), "sheet");
  EXPECT_EQ(kinds.sniff("a.png", "")->as_tag(), "image");
  EXPECT_EQ(kinds.sniff("a.stl", "")->as_tag(), "model");
  EXPECT_EQ(kinds.sniff("a.geojson", "")->as_tag(), "map");
  // Plain text gets no tag at all, so a caller has to handle nullopt and not expect a "text" tag.
  EXPECT_EQ(kinds.sniff("a.txt", "x"), std::nullopt);
}

TEST(Access, ResolvesInsideTheProject) {
  Project p;
  p.write("notes.md", "# Notes\n");
  // inside() answers with canonical paths, and the temporary directory may itself be reached
  // through a link, so the expected paths start from the canonical root.
  const fs::path canonical = fs::canonical(p.root());
  EXPECT_EQ(*inside(p.root(), " ./notes.md "), canonical / "notes.md");
  EXPECT_EQ(*inside(p.root(), "././notes.md"), canonical / "notes.md");
  EXPECT_EQ(*inside(p.root(), ""), canonical);
  // Folders that do not exist yet still resolve, and resolving creates none of them; the check on
  // `reports` below holds that.
  EXPECT_EQ(*inside(p.root(), "reports/2025/q1.xlsx"), canonical / "reports/2025/q1.xlsx");
  EXPECT_FALSE(fs::exists(canonical / "reports"));
  // Three ways out: a leading `..`, a `..` that first enters `a` and then climbs one level too
  // many, and an absolute path.
  for (const char* out : {"../secret.txt", "a/../../b", "/etc/hosts"})
    EXPECT_EQ(
        failure(inside(p.root(), out)),
        std::string("`") + out + "` is outside the project folder; use a path relative to it");
  // Names still to be created must satisfy Windows' rules even on a system that would accept them,
  // and the message quotes the one bad name, not the whole path.
  EXPECT_EQ(failure(inside(p.root(), "new/a:b.txt")),
            "`a:b.txt`: names cannot hold < > : \" / \\ | ? * or control characters");
  EXPECT_EQ(failure(inside(p.root(), "CON.txt")), "`CON.txt`: that name is reserved by Windows");
  // Of several new names, the last one is told first.
  EXPECT_EQ(failure(inside(p.root(), "new:1/CON.txt")),
            "`CON.txt`: that name is reserved by Windows");
  // A NUL byte would end the name the system sees: refused as the name it is in, also where
  // the names before it exist.
  EXPECT_EQ(failure(inside(p.root(), std::string_view("notes.md\0.txt", 13))),
            std::string("`notes.md\0.txt", 14) +
                "`: names cannot hold < > : \" / \\ | ? * or control characters");
  // A sibling whose name starts with the project's name is not inside it.
  fs::create_directories(p.dir / "proj-evil");
  // Compared as plain text, `proj-evil` begins with `proj` and would pass as inside; the
  // comparison has to respect whole path components.
  fs::create_symlink(p.dir / "proj-evil", p.root() / "evil");
  // The path is already relative and leaves only through the link, so this message lacks the
  // advice to use a relative path that the cases above carry.
  EXPECT_EQ(failure(inside(p.root(), "evil/x")), "`evil/x` is outside the project folder");
  fs::create_symlink(p.root() / "notes.md", p.root() / "alias.md");
  // A link that stays inside is accepted, and the answer is its target, not the link's own name.
  EXPECT_EQ(*inside(p.root(), "alias.md"), canonical / "notes.md");
  EXPECT_FALSE(inside(p.dir / "missing", "a.txt"));
}

TEST(Access, LinksOutsideAreNeitherReadNorWritten) {
  Project p;
  const fs::path secret = p.dir.write("secret.txt", "secret\n");
  fs::create_symlink(secret, p.root() / "leak.txt");
  EXPECT_EQ(failure(open(p.root(), "leak.txt")), "`leak.txt` is outside the project folder");
  EXPECT_EQ(failure(write(p.root(), "leak.txt", model::Content(std::string("x")), std::nullopt)),
            "`leak.txt` is outside the project folder");
  // The text to find is what the linked file really holds, so this refusal cannot be mistaken for
  // a find that failed.
  EXPECT_EQ(failure(edit(p.root(), "leak.txt", edits(R"({"find": "secret"})"), std::nullopt)),
            "`leak.txt` is outside the project folder");
  EXPECT_EQ(read_file(secret), "secret\n");
  // A link planted at the temporary name of a save is replaced, not followed.
  p.write("a.txt", "old\n");
  fs::create_symlink(secret, p.root() / ".a.txt.vok-saving");
  ASSERT_TRUE(write(p.root(), "a.txt", model::Content(std::string("new\n")), std::nullopt));
  EXPECT_EQ(read_file(p.root() / "a.txt"), "new\n");
  EXPECT_EQ(read_file(secret), "secret\n");
  // symlink_status looks at the name itself, so a link left behind would be noticed whatever it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.root() / ".a.txt.vok-saving")));
  // A path read by its absolute name through a link swapped in after the check fails.
  const fs::path checked = *inside(p.root(), "sub/f.txt");
  fs::create_symlink(p.dir.path(), p.root() / "sub");
  EXPECT_FALSE(read_bytes(p.root(), checked, "sub/f.txt"));
}

// Edits of one file at once, each on its own thread, all land: none reports a save that a
// concurrent save replaced, none trips over another's temporary, and none is left behind.
TEST(Access, EditsOfOneFileAtOnceAllLand) {
  Project p;
  // Eight threads overlap differently from run to run; repeating the round gives a lost save more
  // chances to show.
  constexpr int kEditors = 8;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    std::string text;
    // Each editor owns one word, so the edits never compete for the same text, yet a save based on
    // an old reading would undo another editor's word. One digit per word keeps the finds
    // distinct: with eleven editors `word1` would also match inside `word10`.
    for (int i = 0; i < kEditors; ++i) text += "word" + std::to_string(i) + "\n";
    p.write("shared.txt", text);
    // A latch counts down once and cannot be reset, so each round builds its own.
    std::latch go(kEditors);
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them; no lock is needed.
    std::vector<std::string> outcomes(kEditors);
    {
      // jthread joins in its destructor. The end of this inner block thus waits for every editor,
      // and only then are `outcomes` and the file read.
      std::vector<std::jthread> editors;
      for (int i = 0; i < kEditors; ++i)
        editors.emplace_back([&, i] {
          const std::string word = "word" + std::to_string(i);
          // fmt needs literal braces doubled; for editor 3 the result is {"find": "word3",
          // "replace": "WORD3"}.
          const auto list = edits(fmt::format(R"({{"find": "{}", "replace": "{}"}})", word,
                                              "WORD" + std::to_string(i)));
          // Holds each thread until all have built their edits, so that the edits start close
          // together.
          go.arrive_and_wait();
          // No expected version is passed. With one, a save by another editor in between would
          // make the edit fail as changed.
          outcomes[i] = failure(edit(p.root(), "shared.txt", list, std::nullopt));
        });
    }
    std::string expected;
    for (int i = 0; i < kEditors; ++i) expected += "WORD" + std::to_string(i) + "\n";
    EXPECT_EQ(outcomes, std::vector<std::string>(kEditors, "ok")) << "round " << round;
    EXPECT_EQ(read_file(p.root() / "shared.txt"), expected) << "round " << round;
    // The listing includes hidden names, so a temporary left by any save of this round would fail
    // here.
    for (const auto& entry : fs::directory_iterator(p.root()))
      EXPECT_EQ(entry.path().filename(), "shared.txt") << "round " << round;
  }
}

// What a save cut short by a stop of the process left is cleared by the file's next save;
// a temporary too young to be a leftover (another program's save under way) is not touched.
TEST(Access, AnOldLeftoverTemporaryGoesWithTheNextSave) {
  Project p;
  p.write("a.txt", "old\n");
  // A temporary's name is a dot, the file's name, sixteen hexadecimal digits and the suffix. The
  // three files here differ from each other in age or in the file they belong to.
  const fs::path old_one = p.write(".a.txt.0123456789abcdef.vok-saving", "half");
  const fs::path young = p.write(".a.txt.fedcba9876543210.vok-saving", "under way");
  const fs::path other = p.write(".b.txt.0123456789abcdef.vok-saving", "another file's");
  // Only these two are set back an hour; `young` keeps the time it was just written. So `young` is
  // spared for its age and `other` for its name, although it is old enough.
  for (const fs::path& f : {old_one, other})
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(write(p.root(), "a.txt", model::Content(std::string("new\n")), std::nullopt));
  EXPECT_EQ(read_file(p.root() / "a.txt"), "new\n");
  EXPECT_FALSE(fs::exists(old_one));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
  // A long name's temporary holds its first 200 bytes, a character cut there replaced.
  const std::string long_name = std::string(199, 'l') + "\xC3\xA9.txt";
  // The name has 205 bytes, and its 200th is the first of the two bytes of é. Cutting there leaves
  // half a character, which the temporary's name holds as U+FFFD, the bytes EF BF BD. Unless the
  // cleanup shortens the name in the same way as the save, it would not recognise this leftover.
  p.write(long_name, "old\n");
  const fs::path long_old =
      p.write("." + std::string(199, 'l') + "\xEF\xBF\xBD.0123456789abcdef.vok-saving", "half");
  fs::last_write_time(long_old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(write(p.root(), long_name, model::Content(std::string("new\n")), std::nullopt));
  EXPECT_FALSE(fs::exists(long_old));
}

TEST(Access, Reads) {
  Project p;
  fs::create_directories(p.root() / "folder");
  // The empty path resolves to the project folder itself, hence a folder and not a missing file;
  // the message quotes the path as it was given.
  EXPECT_EQ(failure(open(p.root(), "")), "`` is a folder");
  EXPECT_EQ(failure(open(p.root(), "folder")), "`folder` is a folder");
  EXPECT_EQ(failure(open(p.root(), "none.txt")), "there is no file none.txt");
  // 26214400 is 25 * 1048576, and the limit itself is still allowed. One byte more is refused
  // below, though the rounded message then reads 25 MB on both sides.
  p.write("big.txt", std::string(26214400, 'a'));
  EXPECT_TRUE(open(p.root(), "big.txt"));
  p.write("bigger.txt", std::string(26214401, 'a'));
  EXPECT_EQ(failure(open(p.root(), "bigger.txt")),
            "bigger.txt is 25 MB; VOK opens files up to 25 MB");
  // The length is given because the text ends in a NUL byte, which would otherwise be dropped. FF
  // FE is the UTF-16 little-endian mark, and 41 00 is "A".
  const std::string utf16 = std::string("\xFF\xFE\x41\x00", 4);
  p.write("data.TXT", utf16);
  p.write("data.md", utf16);
  // The same bytes are refused under a plain text name but decoded under a Markdown one: the
  // extension decides how the content is read.
  EXPECT_EQ(failure(open(p.root(), "data.TXT")), "data.TXT is not text or a format VOK reads");
  EXPECT_EQ(std::get<std::string>(open(p.root(), "data.md")->content), "A");
  p.write("q1.xlsx", "PK");
  EXPECT_EQ(failure(open(p.root(), "q1.xlsx")),
            "q1.xlsx does not read as xlsx: not an Office file (Unrecognized archive format)");
  p.write("notes.md", "a\r\nb\n");
  const auto opened = *open_with_bytes(p.root(), "./notes.md");
  // The reported path is the resolved one relative to the project, so the `./` that was asked for
  // is gone.
  EXPECT_EQ(opened.first.path, "notes.md");
  EXPECT_EQ(opened.first.format, "markdown");
  EXPECT_EQ(opened.first.kind(), model::Kind::Markdown);
  EXPECT_EQ(std::get<std::string>(opened.first.content), "a\nb\n");
  // The size counts the five bytes on disk, while the content above has four characters after its
  // line ends became "\n".
  EXPECT_EQ(opened.first.size, 5u);
  // The version is taken from the raw bytes, not from the content shown, so a change of line ends
  // alone also gives a new version.
  EXPECT_EQ(opened.first.version, version_of("a\r\nb\n"));
  EXPECT_EQ(opened.first.version.size(), 16u);
  EXPECT_EQ(version_of(""), "af1349b9f5f9a1a6");
  EXPECT_EQ(*version(p.root(), "notes.md"), opened.first.version);
}

TEST(Access, EditsWithVersions) {
  Project p;
  p.write("plan.md", "# Plan\r\nstep one\r\n", 0600);
  p.write("run.sh", "echo one\n", 0755);
  const auto before = *open(p.root(), "plan.md");
  // A version that does not match stops the edit before anything is written, even though "one"
  // could be found.
  EXPECT_EQ(failure(edit(p.root(), "plan.md", edits(R"({"find": "one", "replace": "two"})"),
                         std::string("0000000000000000"))),
            "plan.md changed since it was read; read it again");
  EXPECT_EQ(read_file(p.root() / "plan.md"), "# Plan\r\nstep one\r\n");
  // With the version just read the edit goes through. The file keeps its CRLF line ends, while the
  // returned content uses "\n".
  const auto after =
      *edit(p.root(), "plan.md", edits(R"({"find": "one", "replace": "two"})"), before.version);
  EXPECT_EQ(read_file(p.root() / "plan.md"), "# Plan\r\nstep two\r\n");
  // The result carries the version of the new bytes, so a caller can pass it to the next edit
  // without reading again.
  EXPECT_EQ(after.version, version_of("# Plan\r\nstep two\r\n"));
  EXPECT_EQ(std::get<std::string>(after.content), "# Plan\nstep two\n");
  struct stat st {};
  ASSERT_EQ(::stat((p.root() / "plan.md").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. A save puts a new file in place of the old one,
  // so the mode has to be carried over or a 0600 file could become readable by others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(
      edit(p.root(), "run.sh", edits(R"({"find": "one", "replace": "two"})"), std::nullopt));
  ASSERT_EQ(::stat((p.root() / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(p.root() / ".run.sh.vok-saving"));
  EXPECT_EQ(failure(edit(p.root(), "plan.md", {}, std::nullopt)), "there are no edits");
  // No m.stl exists in this project: the kind of the name is refused before the file is looked
  // for.
  EXPECT_EQ(failure(edit(p.root(), "m.stl", edits(R"({"find": "a"})"), std::nullopt)),
            "Regenerate this model from its source to change it");
  EXPECT_EQ(failure(edit(p.root(), "plan.md", edits(R"({"find": "zzz"})"), std::nullopt)),
            "the file does not contain \"zzz\"");
  // A Windows-1252 text file is edited in its charset and reported as it now reads.
  p.write("latin.txt", "caf\xE9\n");
  const auto latin =
      edit(p.root(), "latin.txt", edits(R"({"find": "caf", "replace": "Caf"})"), std::nullopt);
  ASSERT_TRUE(latin) << latin.error().message();
  // E9 is é in Windows-1252 and stays that one byte on disk; the returned content has it in UTF-8
  // as C3 A9.
  EXPECT_EQ(read_file(p.root() / "latin.txt"), "Caf\xE9\n");
  EXPECT_EQ(std::get<std::string>(latin->content), "Caf\xC3\xA9\n");
}

TEST(Access, Writes) {
  Project p;
  // Unlike resolving, writing creates the missing folders on the way.
  const auto made = *write(p.root(), "reports/2025/notes.md",
                           model::Content(std::string("hello\n")), std::nullopt);
  EXPECT_EQ(made.path, "reports/2025/notes.md");
  EXPECT_EQ(read_file(p.root() / "reports/2025/notes.md"), "hello\n");
  // The existing file sets the charset and line ends for what replaces it: the new é is stored as
  // E9 and each "\n" as CRLF.
  p.write("old.md", "caf\xE9\r\n");
  ASSERT_TRUE(
      write(p.root(), "old.md", model::Content(std::string("th\xC3\xA9\nx\n")), std::nullopt));
  EXPECT_EQ(read_file(p.root() / "old.md"), "th\xE9\r\nx\r\n");
  // The literal is split because a hex escape takes every hex digit that follows, so "\xBFa" would
  // be read as one escape. In the expected text below an x follows, which is no hex digit.
  p.write("bom.csv",
          "\xEF\xBB\xBF"
          "a,b\n");
  model::Workbook wb;
  wb.sheets.emplace_back();
  wb.sheets[0].cells[{0, 0}].value = model::CellValue::text("x");
  ASSERT_TRUE(write(p.root(), "bom.csv", model::Content(wb), std::nullopt));
  // The byte order mark is not part of the workbook; it is carried over from the file being
  // replaced.
  EXPECT_EQ(read_file(p.root() / "bom.csv"), "\xEF\xBB\xBFx\n");
  EXPECT_EQ(failure(write(p.root(), "model.glb", model::Content(std::string("x")), std::nullopt)),
            "Generate model files with a program, not text edits");
  fs::create_directories(p.root() / "dir");
  EXPECT_EQ(failure(write(p.root(), "dir", model::Content(std::string("x")), std::nullopt)),
            "`dir` is a folder");
  EXPECT_EQ(failure(write(p.root(), "old.md", model::Content(std::string("y")),
                          std::string("ffffffffffffffff"))),
            "old.md changed since it was read; read it again");
  // An expected version matters only where a file exists: the same version that was refused for
  // old.md does not stop a new file from being made.
  EXPECT_TRUE(write(p.root(), "fresh.md", model::Content(std::string("y")),
                    std::string("ffffffffffffffff")));
  EXPECT_EQ(failure(write(p.root(), "huge.txt", model::Content(std::string(26214401, 'a')),
                          std::nullopt)),
            "huge.txt would be 25 MB; VOK writes files up to 25 MB");
  // The size is refused without leaving an empty or partial file at the name.
  EXPECT_FALSE(fs::exists(p.root() / "huge.txt"));
  EXPECT_EQ(failure(write(p.root(), "pic.png", model::Content(std::string("x")), std::nullopt)),
            "VOK shows images but does not change them; make a new one (code.run can draw one)");
}

// A change takes the file's format from the name it resolves to: blanks around the path text
// or a "/" after it never turn a workbook or a model into a text file.
TEST(Access, ChangesTakeTheFormatOfTheNameResolved) {
  Project p;
  model::Workbook wb;
  wb.sheets.emplace_back();
  wb.sheets[0].name = "Sheet1";
  wb.sheets[0].cells[{0, 0}].value = model::CellValue::text("x");
  ASSERT_TRUE(write(p.root(), "plan.xlsx", model::Content(wb), std::nullopt));
  // The bytes are kept so that the check after the refused writes can show the workbook was left
  // as it was.
  const std::string book = read_file(p.root() / "plan.xlsx");
  // format_for gives nothing for an extension followed by a blank. Taken from the raw path, the
  // format would be missing and the text would replace the workbook.
  EXPECT_EQ(failure(write(p.root(), "plan.xlsx ", model::Content(std::string("y")), std::nullopt)),
            "a spreadsheet takes `sheets` or `rows`");
  EXPECT_EQ(failure(write(p.root(), "plan.xlsx/", model::Content(std::string("y")), std::nullopt)),
            "a spreadsheet takes `sheets` or `rows`");
  EXPECT_EQ(read_file(p.root() / "plan.xlsx"), book);
  p.write("m.stl", "solid cube\nendsolid cube\n");
  // The file does contain "cube", so treated as text this edit would succeed; the refusal has to
  // come from the model's extension.
  EXPECT_EQ(failure(edit(p.root(), " m.stl ", edits(R"({"find": "cube", "replace": "box"})"),
                         std::nullopt)),
            "Regenerate this model from its source to change it");
  EXPECT_EQ(failure(edit(p.root(), "m.stl/.", edits(R"({"find": "cube"})"), std::nullopt)),
            "Regenerate this model from its source to change it");
  EXPECT_EQ(failure(write(p.root(), "m.stl\t", model::Content(std::string("y")), std::nullopt)),
            "Generate model files with a program, not text edits");
  EXPECT_EQ(read_file(p.root() / "m.stl"), "solid cube\nendsolid cube\n");
}

TEST(Access, MediaAndSource) {
  Project p;
  p.write("notes.md", "x");
  p.write("readme", "x");
  // media() hands out raw bytes for files shown as they are; kinds shown from their content are
  // refused, including a name with no extension, which counts as text.
  EXPECT_EQ(failure(media(p.root(), "notes.md")),
            "notes.md is a Markdown document; it is shown from what it reads as");
  EXPECT_EQ(failure(media(p.root(), "readme")),
            "readme is a text file; it is shown from what it reads as");
  p.write("doc.pdf", "%PDF-1.4");
  const auto pdf = *media(p.root(), "doc.pdf");
  EXPECT_EQ(pdf.media_type, "application/pdf");
  EXPECT_EQ(pdf.bytes, "%PDF-1.4");
  // plan.xlsx does not exist here, so the kind is refused before any file is opened.
  EXPECT_EQ(failure(source(p.root(), "plan.xlsx")), "this file has no editable text source");
  // At a little over 3 MiB this is far below the 25 MB that open() takes, but above the smaller
  // limit for a source.
  p.write("big.ifc", "ISO-10303-21;" + std::string(3 * 1048576, 'x'));
  EXPECT_EQ(failure(source(p.root(), "big.ifc")), "Source exceeds the 2 MiB view limit");
  // A model's source is the file the path resolves to, as every other kind's: a missing one
  // fails as the system's open does; one reached through a link inside the project, or named
  // with a blank before it, reads.
  const auto gone = source(p.root(), "gone.ifc");
  ASSERT_FALSE(gone);
  // Checked by the type of error and not its words, which come from the system.
  EXPECT_TRUE(gone.error().is<Error::Io>()) << gone.error().message();
  p.write("models/v3.ifc", "ISO-10303-21;");
  // A relative link target is read from the link's own folder, so "v3.ifc" here means
  // models/v3.ifc.
  fs::create_symlink("v3.ifc", p.root() / "models/current.ifc");
  for (std::string_view path : {"models/v3.ifc", "models/current.ifc", " models/v3.ifc"}) {
    const auto read = source(p.root(), path);
    ASSERT_TRUE(read) << path << ": " << read.error().message();
    EXPECT_EQ(std::get<std::string>(read->content), "ISO-10303-21;") << path;
  }
  // As with open(), the path reported is that of the file reached, not of the link.
  EXPECT_EQ(source(p.root(), "models/current.ifc")->path, "models/v3.ifc");
  // A link that leads out of the project is refused before anything is opened.
  fs::create_symlink(p.dir.write("outside.ifc", "ISO-10303-21;"), p.root() / "out.ifc");
  EXPECT_EQ(failure(source(p.root(), "out.ifc")), "`out.ifc` is outside the project folder");
  EXPECT_EQ(std::get<std::string>(source(p.root(), "notes.md")->content), "x");
}

TEST(Access, Preflight) {
  const ViewOnly& glb = *view_only("a.glb");
  std::string head = "glTF";
  // The bytes after "glTF" are two little-endian numbers, version 2 and total length 16. The
  // explicit length keeps the NUL bytes.
  head += std::string("\x02\x00\x00\x00\x10\x00\x00\x00", 8);
  EXPECT_TRUE(glb.preflight(head, 16));
  // The header declares 16 bytes, so a file size of 17 contradicts it and the same header is
  // refused.
  EXPECT_EQ(glb.preflight(head, 17).error().message(), "This GLB file has an invalid header");
  EXPECT_TRUE(view_only("a.stl")->preflight("solid cube" + std::string(30, ' '), 40));
  // The first argument is only the start of the file and the second its full size, so a head
  // shorter than the size is fine here.
  EXPECT_TRUE(view_only("a.ifc")->preflight("ISO-10303-21;\n", 100));
  EXPECT_FALSE(view_only("a.ifc")->preflight("ISO", 100));
}

TEST(Access, Errors) {
  EXPECT_EQ(Error::changed("reports/q1.xlsx").message(),
            "reports/q1.xlsx changed since it was read; read it again");
  EXPECT_EQ(Error::input("there are no edits").debug(), "Input(\"there are no edits\")");
  const Error io(vok_os::IoError::from_errno(ENOENT));
  // An I/O error passes the system's message on unchanged, with no prefix of its own.
  EXPECT_EQ(io.message(), vok_os::IoError::from_errno(ENOENT).message());
  EXPECT_TRUE(io.is<Error::Io>());
}

}  // namespace
}  // namespace vok_files
