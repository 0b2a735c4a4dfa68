// The CAD tool with the real FreeCAD (Debian's freecadcmd) in the real sandbox: setup with its
// warm-up check, a parametric bracket published as STEP and STL with its checks record, a
// source that tries to write outside its stage refused, and a size check that fails. One
// store and one setup serve every case; each build is two FreeCAD runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_cad/cad.hpp"
#include "vok_cad/handlers.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_cad/tools.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

// The box sizes come from the parameters: a 40 x 30 x 4 plate fused with a 40 x 4 x 25 wall gives
// outer bounds of 40 x 30 x 25. The holes sit at x = 10 and x = 30, y = 18, radius 2.5, and leave
// those bounds alone. The text ends in a newline because other cases append Python to it, and the
// bracket case compares the published source with it byte for byte.
constexpr std::string_view kBracket = R"py(import FreeCAD
import Part

parameters = {"width": 40, "depth": 30, "height": 25, "wall": 4, "hole": 5}
w, d, h, t, hole = (parameters[k] for k in ("width", "depth", "height", "wall", "hole"))
shape = Part.makeBox(w, d, t).fuse(Part.makeBox(w, t, h))
for x in (w / 4, 3 * w / 4):
    shape = shape.cut(Part.makeCylinder(hole / 2, t, FreeCAD.Vector(x, d * 0.6, 0)))
result = shape.removeSplitter()
)py";

// Stands in where a run context needs a blob resolver but the case has no artifacts: a path lookup
// gives an empty optional, and a read fails with the id that was asked for.
struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override { return {}; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

// Setup ends in one of three states that SetUp tells apart: tmp_ null (a tool is absent, skip),
// prepare_error_ set (setup failed, fail), or first_prepare_ set (run). The cases share one
// project folder, so a case that publishes uses its own model name; reusing one would upset the
// checks that count revisions or expect no folder.
class CadE2e : public ::testing::Test {
 protected:
  // Runs once, before the first case. The early return leaves all four pointers null, which SetUp
  // turns into a skip.
  static void SetUpTestSuite() {
    std::error_code ec;
    // The error code overload does not throw, so a path that cannot be examined counts as absent.
    if (!fs::exists("/usr/bin/freecadcmd", ec) || !vok_cad::process::bubblewrap()) return;
    tmp_ = new vok_test::TempDir();
    fs::create_directories(tmp_->path() / "project");
    // The pin of this computer's FreeCAD: the tests prove the flow, not Debian's build.
    vok_cad::Pins pins;
    // Links are resolved first, so the digest is that of the file finally reached, read from this
    // machine.
    pins.sha256 = vok_core::hash::sha256_hex(vok_test::read_file(fs::canonical(pins.program)));
    cad_ = new std::shared_ptr<vok_cad::Cad>(vok_cad::Cad::create(tmp_->path(), pins));
    // The result is kept because the environment is already set up by the time a case body runs; a
    // case calling prepare itself could no longer see the first "changed": true.
    auto first = (*cad_)->prepare(vok_os::sync::CancelToken::never());
    if (first)
      first_prepare_ = new Value(*first);
    else
      prepare_error_ = new std::string(first.error().message());
  }
  // Deleting a null pointer does nothing, so this also works after the early return in
  // SetUpTestSuite. The Cad reference is dropped before the temporary folder it was created on.
  static void TearDownTestSuite() {
    delete cad_;
    delete first_prepare_;
    delete prepare_error_;
    delete tmp_;
  }
  // A skip or a fatal failure here keeps the case body from running, so the bodies can dereference
  // tmp_ and cad_ without a check. The skip also returns before the next line.
  void SetUp() override {
    if (!tmp_) GTEST_SKIP() << "needs freecadcmd (scripts/setup) and a working bubblewrap";
    ASSERT_FALSE(prepare_error_) << *prepare_error_;
  }
  fs::path project() const { return tmp_->path() / "project"; }
  // Hands back the result unjudged, so the same helper serves cases that expect a publication and
  // cases that expect a refusal.
  vok_cad::Result<vok_tools::ActionOutput> build(const Value& input) {
    return vok_cad::build(**cad_, input, project(), vok_os::sync::CancelToken::never());
  }
  // Counts the folders directly inside a model's folder. With the error code, a missing folder
  // gives an empty iteration and so 0, which lets a case ask about a model that was never
  // published.
  static std::size_t revisions(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder, ec)) n += e.is_directory() ? 1 : 0;
    return n;
  }

  // GoogleTest makes a new fixture object for each case, so what must outlive a case is static.
  // Plain pointers put creation and destruction under the two suite functions rather than at
  // program start and exit.
  static inline vok_test::TempDir* tmp_ = nullptr;
  static inline std::shared_ptr<vok_cad::Cad>* cad_ = nullptr;
  static inline Value* first_prepare_ = nullptr;
  static inline std::string* prepare_error_ = nullptr;
};

// Checks the saved result of the suite's own prepare call, then calls prepare again on the ready
// environment. It does not depend on running before the other cases.
TEST_F(CadE2e, SetupProvesTheEnvironmentOnce) {
  ASSERT_TRUE(first_prepare_);
  EXPECT_EQ(*first_prepare_, (Value{{"ready", true}, {"changed", true}}));
  EXPECT_TRUE((*cad_)->ready());
  // A ready environment is not set up again; the build folders are removed all the same.
  fs::create_directories(tmp_->path() / "exec" / "cad-jobs" / "job-left");
  // The job folder made just above plays the part of one left behind by an earlier build. The
  // second call has to report no change and still clear it.
  auto again = (*cad_)->prepare(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Value{{"ready", true}, {"changed", false}}));
  EXPECT_FALSE(fs::exists(tmp_->path() / "exec" / "cad-jobs"));
  const Value state = (*cad_)->state();
  EXPECT_EQ(state["ready"], true);
  EXPECT_EQ(state["present"], true);
  EXPECT_GT(state["bytes"].get<std::uint64_t>(), 0u);
}

// Reads the four published files back from disk and checks them against each other and against the
// reply, so a record that describes other bytes than those published would fail.
TEST_F(CadE2e, BracketIsPublishedAsStepAndStlWithItsChecks) {
  auto out = build({{"name", "bracket"}, {"code", kBracket}, {"expected_bounds", {40, 30, 25}}});
  ASSERT_TRUE(out) << out.error().message();
  const Value& reply = *out->output;
  const std::string rev = reply["revision"];
  const fs::path folder = project() / "models" / "bracket" / rev;
  const std::string stl = vok_test::read_file(folder / "bracket.stl");
  // Guards the indexing below: bytes 80 to 82 exist only if the header and the count are there.
  ASSERT_GE(stl.size(), 84u);
  // The marker text is 19 characters, so 61 NUL bytes fill the 80-byte header.
  EXPECT_EQ(stl.substr(0, 80), "VOK_CAD_V1 UNITS=mm" + std::string(61, '\0'));
  // A binary STL: 84 bytes, then 50 bytes per triangle counted at byte 80.
  const auto count = static_cast<std::uint32_t>(static_cast<unsigned char>(stl[80])) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(stl[81])) << 8 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(stl[82])) << 16;
  // The count is little-endian, and its low three bytes are used, enough for 16,777,215 triangles.
  // The casts through unsigned char keep a byte of 0x80 or more from being sign-extended. As an
  // example, 12 triangles need 84 + 600 = 684 bytes.
  EXPECT_EQ(stl.size(), 84u + 50u * count);
  EXPECT_TRUE(vok_test::read_file(folder / "bracket.step").starts_with("ISO-10303-21;"));
  EXPECT_EQ(vok_test::read_file(folder / "bracket.py"), kBracket);
  const Value checks = Value::parse(vok_test::read_file(folder / "bracket.json"));
  // The digest in the record is recomputed from the STL on disk, which ties the checks to that
  // very file.
  EXPECT_EQ(checks["preview_sha256"], vok_core::hash::sha256_hex(stl));
  EXPECT_EQ(checks["bounds"], (Value{40.0, 30.0, 25.0}));
  EXPECT_EQ(checks["solids"], 1);
  EXPECT_EQ(checks["parameters"]["hole"], 5);
  EXPECT_EQ(reply["preview"], "models/bracket/" + rev + "/bracket.stl");
  EXPECT_EQ(out->produced.size(), 4u);
  EXPECT_FALSE(fs::exists(tmp_->path() / "exec" / "cad-jobs" / "x"));
}

// Makes two attempts in one source: the first may fail quietly, the second has to end the build.
// The host's file system is then examined for both files.
TEST_F(CadE2e, SourceWritingOutsideItsStageIsRefused) {
  // The project is not even there inside the sandbox; the system folders are, read-only.
  const fs::path target = project() / "escaped.txt";
  // dump() puts the path in quotes and escapes it, which for an ordinary path is also a valid
  // Python string. The except clause lets the source survive a missing project folder and reach
  // the write to /etc; a read-only error is not a FileNotFoundError and would not be swallowed.
  const std::string code = std::string(kBracket) + "try:\n    open(" +
                           Value(target.string()).dump() +
                           ", 'w').write('out')\nexcept FileNotFoundError:\n    pass\n" +
                           "open('/etc/vok-escaped.txt', 'w').write('out')\n";
  auto out = build({{"name", "escape"}, {"code", code}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("CAD output not changed: "))
      << out.error().message();
  // This text shows that the build ended at a read-only file system, not at some unrelated error
  // in the source.
  EXPECT_NE(out.error().message().find("Read-only file system"), std::string::npos)
      << out.error().message();
  // The write under try could succeed without ending the build, so the file's absence is checked
  // on its own.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists("/etc/vok-escaped.txt"));
  EXPECT_FALSE(fs::exists(project() / "models" / "escape"));
}

TEST_F(CadE2e, SourceStartingAProcessLinkingOrChangingModesIsRefused) {
  // Each attempt in a model's source ends the build with the interpreter's permission error.
  for (const std::string step :
       {"import subprocess\nsubprocess.run(['/bin/true'])\n", "import os\nos.fork()\n",
        "import os\nopen('a', 'w').write('x')\nos.link('a', 'b')\n",
        "import os\nopen('a', 'w').write('x')\nos.chmod('a', 0o755)\n"}) {
    // The step follows a complete, valid bracket, so the step is the one thing that can stop the
    // publication. The link and chmod steps first create a file, to have something to act on.
    auto out = build({{"name", "escape"}, {"code", std::string(kBracket) + step}});
    ASSERT_FALSE(out) << step;
    EXPECT_TRUE(out.error().message().starts_with("CAD output not changed: "))
        << out.error().message();
    EXPECT_NE(out.error().message().find("PermissionError"), std::string::npos)
        << out.error().message();
    EXPECT_FALSE(fs::exists(project() / "models" / "escape"));
  }
}

// The bracket measures 25 mm in height and 26 is asked for. The message shows the measured sizes
// as floats and the requested ones as they were given, so both number forms are part of what is
// checked.
TEST_F(CadE2e, MeasuredBoundsMustMatch) {
  auto out = build({{"name", "wrong"}, {"code", kBracket}, {"expected_bounds", {40, 30, 26}}});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find(
                "Measured dimensions [40.0, 30.0, 25.0] do not match requested dimensions [40, "
                "30, 26] mm"),
            std::string::npos)
      << out.error().message();
  // Zero holds whether the model's folder is missing or merely empty.
  EXPECT_EQ(revisions(project() / "models" / "wrong"), 0u);
}

// The export program's checks of what the generation left, each with its words; what passes
// within 0.01 mm of the expected bounds.
TEST_F(CadE2e, TheExportProgramChecksParametersSolidAndBounds) {
  // Each case appends Python to this valid box. A later assignment replaces an earlier one, so a
  // case can spoil parameters or result and leave the rest valid.
  const std::string box =
      "import Part\nparameters = {\"w\": 10, \"d\": 20, \"h\": 30}\n"
      "result = Part.makeBox(10, 20, 30)\n";
  // Null bounds mean that the case gives no expected_bounds at all.
  struct Case {
    std::string more;
    Value bounds;
    std::string want;  // empty: published
  };
  // The first two cases sit on either side of the tolerance: 30.005 is 0.005 mm off and passes,
  // 30.02 is 0.02 mm off and fails. The others try an empty dictionary, 33 entries, a boolean
  // (which Python counts as an integer), a name of 81 characters, and a flat face that encloses no
  // solid.
  const Case cases[] = {
      {"", Value{10, 20, 30.005}, ""},
      {"", Value{10, 20, 30.02}, "do not match requested dimensions [10, 20, 30.02] mm"},
      {"parameters = {}\n", nullptr, "Define parameters as a dictionary of named dimensions in mm"},
      {"parameters = {str(i): i for i in range(33)}\n", nullptr,
       "Define parameters as a dictionary of named dimensions in mm"},
      {"parameters = {\"w\": True}\n", nullptr, "Parameters must be named finite numbers in mm"},
      {"parameters = {\"x\" * 81: 1}\n", nullptr, "Parameters must be named finite numbers in mm"},
      {"result = Part.makePlane(10, 20)\n", nullptr, "The model must contain a valid solid"},
  };
  for (const auto& c : cases) {
    Value input = {{"name", "box"}, {"code", box + c.more}};
    // The key is left out rather than sent as null, because a null expected_bounds is itself
    // refused as a bad input.
    if (!c.bounds.is_null()) input["expected_bounds"] = c.bounds;
    auto out = build(input);
    if (c.want.empty()) {
      EXPECT_TRUE(out) << out.error().message();
      continue;
    }
    ASSERT_FALSE(out) << c.more;
    EXPECT_TRUE(out.error().message().starts_with("CAD output not changed: "))
        << out.error().message();
    EXPECT_NE(out.error().message().find(c.want), std::string::npos) << out.error().message();
  }
  // Only the first case publishes; the refused builds that follow under the same name must not add
  // a revision.
  EXPECT_EQ(revisions(project() / "models" / "box"), 1u);
}

// Parses a new copy on each call, so a case can change its building without touching another's.
// The partition p1 runs from y = 200 to 5800, between the inside faces of the 200 mm walls in a
// depth of 6000. Changing the wall thickness therefore means moving its ends too.
Value house() {
  return Value::parse(
      R"({"version": 1, "width": 8000, "depth": 6000, "wall_thickness": 200, "wall_height": 2800,
    "slab_thickness": 150, "roof_thickness": 150,
    "partitions": [{"id": "p1", "start": [4000, 200], "end": [4000, 5800], "thickness": 100}],
    "openings": [{"wall": "south", "offset": 1000, "width": 900, "height": 2100, "sill": 0, "kind": "door"},
                 {"wall": "north", "offset": 2000, "width": 1200, "height": 1200, "sill": 900, "kind": "window"},
                 {"wall": "p1", "offset": 1000, "width": 800, "height": 2000, "sill": 0, "kind": "door"}],
    "rooms": [{"label": "Living", "at": [2000, 3000]}, {"label": "Kitchen", "at": [6000, 3000]}],
    "sections": [{"name": "A", "axis": "x", "position": 2500}, {"name": "B", "axis": "y", "position": 3500}],
    "sheet": {"paper": "A3", "scale": 50, "title": "House exercise", "author": "Student"}})");
}

TEST_F(CadE2e, DrawsDimensionedSheetsAndRefusesWhatWouldBeWrong) {
  auto out = vok_cad::draw(**cad_, {{"name", "house"}, {"building", house()}}, project(),
                           vok_os::sync::CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  const Value& reply = *out->output;
  // One plan, two sections and four elevations.
  EXPECT_EQ(reply["checks"]["pages"], 7);
  EXPECT_EQ(reply["checks"]["views"][1], "Section A-A | Cut only | x=2500 mm");
  const fs::path folder = project() / "models" / "house" / reply["revision"].get<std::string>();
  const std::string pdf = vok_test::read_file(folder / "house.pdf");
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  EXPECT_EQ(reply["checks"]["pdf_sha256"], vok_core::hash::sha256_hex(pdf));
  EXPECT_EQ(Value::parse(vok_test::read_file(folder / "house.json")), house());
  // A creation date would make the bytes, and so the digest, differ between two drawings of the
  // same building.
  EXPECT_EQ(pdf.find("CreationDate"), std::string::npos);
  // Title and author are looked for as PDF literal strings in the raw bytes, so this also needs
  // them to be stored uncompressed.
  EXPECT_NE(pdf.find("(House exercise)"), std::string::npos);
  EXPECT_NE(pdf.find("(Student)"), std::string::npos);

  struct Case {
    const char* pointer;
    Value value;
    std::string message;
  };
  // Each case changes one value of a valid house, so the message can be traced to that value. The
  // door offset of 200 equals the wall thickness, which puts the door right at the wall junction.
  const Case cases[] = {
      {"/wall_thickness", 1300, "Wall thickness must be a finite number from 80 to 1200.0 mm"},
      {"/openings/0/offset", 200, "An opening cannot cross a wall junction"},
      {"/sections/0/name", "ABC", "Section name must be one line of 1 to 2 characters"},
      {"/sections/0/name", "a", "Sections need unique uppercase names and axis x or y"},
  };
  for (const auto& c : cases) {
    Value building = house();
    // A JSON pointer reaches into arrays as well: /openings/0/offset is the offset of the south
    // door.
    building[Value::json_pointer(c.pointer)] = c.value;
    auto refused = vok_cad::draw(**cad_, {{"name", "house"}, {"building", building}}, project(),
                                 vok_os::sync::CancelToken::never());
    ASSERT_FALSE(refused) << c.pointer;
    EXPECT_TRUE(refused.error().message().starts_with("CAD output not changed: "))
        << refused.error().message();
    EXPECT_NE(refused.error().message().find(c.message), std::string::npos)
        << refused.error().message();
  }
  Value wide = house();
  // At scale 50 a width of 50000 mm takes 1000 mm of paper, while A3 is 420 mm long.
  wide["width"] = 50000;
  wide["partitions"] = Value::array();
  // Opening 2 is the door in p1, so it has to go together with the partitions.
  wide["openings"].erase(2);
  auto too_wide = vok_cad::draw(**cad_, {{"name", "wide"}, {"building", wide}}, project(),
                                vok_os::sync::CancelToken::never());
  ASSERT_FALSE(too_wide);
  EXPECT_NE(too_wide.error().message().find(
                "Drawing does not fit this sheet at this scale. Choose A3 or a smaller scale"),
            std::string::npos);
}

// The words pdftotext (poppler-utils, scripts/setup) reads on one page of a PDF.
std::string page_text(const fs::path& pdf, int page) {
  // The final dash sends the text to standard output, where the pipe reads it. The single quotes
  // keep a path with spaces in one piece.
  const std::string command = "pdftotext -f " + std::to_string(page) + " -l " +
                              std::to_string(page) + " '" + pdf.string() + "' -";
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char piece[4096];
    // Appends by length, not up to a NUL, until fread returns 0 at the end of the output.
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, out)) > 0;) text.append(piece, n);
    // A failed command fails the case, yet whatever text was read is still returned.
    EXPECT_EQ(::pclose(out), 0) << command;
  }
  return text;
}

// The plan dimensions the width of every partition opening, also a window above the cut.
TEST_F(CadE2e, ThePlanDimensionsPartitionOpeningsAboveTheCut) {
  // The added window has its sill at 1500 mm, above the plan's cut at 1200. It spans 3000 to 3700
  // along p1, clear of the door at 1000 to 1800, and its top at 2400 stays below the wall height
  // of 2800.
  Value building = house();
  building["openings"].push_back({{"wall", "p1"},
                                  {"offset", 3000},
                                  {"width", 700},
                                  {"height", 900},
                                  {"sill", 1500},
                                  {"kind", "window"}});
  auto out = vok_cad::draw(**cad_, {{"name", "high"}, {"building", building}}, project(),
                           vok_os::sync::CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  const fs::path pdf =
      project() / "models" / "high" / (*out->output)["revision"].get<std::string>() / "high.pdf";
  std::istringstream words(page_text(pdf, 1));
  std::vector<std::string> plan;
  // Splitting at white space makes the counts below compare whole words, so a length such as 2800
  // is not taken for 800.
  for (std::string w; words >> w;) plan.push_back(w);
  // The cut door's 800 and the high window's 700; no other length of the plan is either.
  EXPECT_EQ(std::ranges::count(plan, "800"), 1) << testing::PrintToString(plan);
  EXPECT_EQ(std::ranges::count(plan, "700"), 1) << testing::PrintToString(plan);
}

// The paths of one PDF page that are stroked `width` pt wide, each as its points (in pt), as
// pdftocairo (poppler-utils) writes the page as SVG.
std::vector<std::vector<std::pair<double, double>>> stroked_paths(const fs::path& pdf, int page,
                                                                  std::string_view width) {
  // The SVG is written beside the PDF in the published folder and removed again once it has been
  // read.
  const fs::path svg = pdf.parent_path() / ("page-" + std::to_string(page) + ".svg");
  const std::string command = "pdftocairo -svg -f " + std::to_string(page) + " -l " +
                              std::to_string(page) + " '" + pdf.string() + "' '" + svg.string() +
                              "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string text = vok_test::read_file(svg);
  fs::remove(svg);
  // The closing semicolon makes the width match exactly; without it a longer number with the same
  // first digits would match too.
  const std::string style = "stroke-width:" + std::string(width) + ";";
  std::vector<std::vector<std::pair<double, double>>> paths;
  // From each matching style the search goes forward to the next d attribute, so it relies on the
  // style being written before the path data of the same element.
  for (auto at = text.find(style); at != std::string::npos; at = text.find(style, at + 1)) {
    const auto d = text.find(" d=\"", at);
    const auto end = text.find('"', d + 4);
    std::istringstream steps(text.substr(d + 4, end - d - 4));
    std::vector<std::pair<double, double>> points;
    // Path data is read as a letter and two numbers at a time: "M 1 2 L 3 4" gives two points.
    // Reading stops where that pattern breaks, for instance at a closing Z.
    std::string op;
    double x = 0, y = 0;
    while (steps >> op >> x >> y) points.emplace_back(x, y);
    paths.push_back(std::move(points));
  }
  return paths;
}

// Every dimension tick is a 45-degree stroke 2 mm long, centred on the end of its dimension
// line: 0.15 mm wide, the only marks of that width.
TEST_F(CadE2e, DimensionTicksAreFortyFiveDegreeStrokesTwoMillimetresLong) {
  auto out = vok_cad::draw(**cad_, {{"name", "ticks"}, {"building", house()}}, project(),
                           vok_os::sync::CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  const fs::path pdf =
      project() / "models" / "ticks" / (*out->output)["revision"].get<std::string>() / "ticks.pdf";
  constexpr double kPtPerMm = 72 / 25.4;
  // With the house's two sections, pages 2 and 3 are the sections and page 4 is the first
  // elevation.
  for (const int page : {1, 2, 4}) {  // the plan, a section and an elevation
    // The 0.15 mm stroke in points: 0.15 x 72 / 25.4 = 0.425197.
    const auto ticks = stroked_paths(pdf, page, "0.425197");
    // Without a minimum, a page on which no tick was found would pass, because the loop below
    // would have nothing to check.
    EXPECT_GE(ticks.size(), 4u) << "page " << page;
    for (const auto& tick : ticks) {
      ASSERT_EQ(tick.size(), 2u) << "page " << page;
      // A tick 2 mm long at 45 degrees covers about 1.414 mm in each direction. The signs are
      // dropped below, so either diagonal is accepted.
      const double dx = tick[1].first - tick[0].first;
      const double dy = tick[1].second - tick[0].second;
      // Within 0.01 mm: pdftocairo holds path points in steps of 1/256 pt.
      EXPECT_NEAR(std::hypot(dx, dy) / kPtPerMm, 2.0, 0.01) << "page " << page;
      EXPECT_NEAR(std::abs(dx) / kPtPerMm, std::abs(dy) / kPtPerMm, 0.01) << "page " << page;
    }
  }
}

// Four sections make nine sheets: the plan, the sections in their order, then the south, east,
// north and west elevations.
TEST_F(CadE2e, FourSectionsGiveNineSheets) {
  Value building = house();
  building["sections"].push_back({{"name", "C"}, {"axis", "x"}, {"position", 6000}});
  // Two letters is the longest name allowed, and the fractional position has to appear unrounded
  // in the sheet's caption.
  building["sections"].push_back({{"name", "DD"}, {"axis", "y"}, {"position", 4500.25}});
  auto out = vok_cad::draw(**cad_, {{"name", "nine"}, {"building", building}}, project(),
                           vok_os::sync::CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  const Value& checks = (*out->output)["checks"];
  EXPECT_EQ(checks["pages"], 9);
  EXPECT_EQ(checks["views"],
            (Value{"Floor plan | Cut +1200 mm", "Section A-A | Cut only | x=2500 mm",
                   "Section B-B | Cut only | y=3500 mm", "Section C-C | Cut only | x=6000 mm",
                   "Section DD-DD | Cut only | y=4500.25 mm", "South elevation", "East elevation",
                   "North elevation", "West elevation"}));
  // The height is the wall plus slab and roof: 2800 + 150 + 150 = 3100.
  EXPECT_EQ(checks["outside_dimensions"], (Value{8000.0, 6000.0, 3100.0}));
  EXPECT_EQ(checks["page_mm"], (Value{420, 297}));
}

// The building's rules at their edges, on the house with 300 mm exterior walls. A case that
// passes the rule it shows fails later at its sheet's scale, 100.0 (a fraction), so that no
// sheet is drawn.
TEST_F(CadE2e, TheBuildingsRulesAtTheirEdges) {
  // Getting this message shows that the building rules before it were passed, which works only
  // while the sheet's scale is checked after them.
  const std::string later = "Choose A4 or A3 paper and scale 50, 100 or 200";
  // The partition's ends move to the new inside faces, 300 and 6000 - 300 = 5700. Left at the
  // house's values, they would break the joining rule before the rule a case is about.
  auto thick = [] {
    Value b = house();
    b["wall_thickness"] = 300;
    b["partitions"][0]["start"] = {4000, 300};
    b["partitions"][0]["end"] = {4000, 5700};
    return b;
  };
  // At 250 the door is too near the wall's end; at 300 it is far enough away but touches the
  // junction; at 301 it passes both rules. Only a passing case needs the bad scale to stop it.
  auto south_door = [&](double offset, bool passing) {
    Value b = thick();
    b["openings"][0]["offset"] = offset;
    if (passing) b["sheet"]["scale"] = 100.0;
    return b;
  };
  // On this wall the limit lies between 599 and 600 mm, whereas on the south wall an offset of 300
  // already satisfies the rule on wall ends.
  auto west = [&](double offset) {
    Value b = thick();
    b["openings"].push_back({{"wall", "west"},
                             {"offset", offset},
                             {"width", 900},
                             {"height", 1200},
                             {"sill", 900},
                             {"kind", "window"}});
    b["sheet"]["scale"] = 100.0;
    return b;
  };
  struct Case {
    Value building;
    std::string want;
  };
  std::vector<Case> cases = {
      {[&] {
         Value b = thick();
         b["sheet"]["scale"] = 100.0;
         return b;
       }(),
       later},
      {[&] {
         Value b = thick();
         // The start stays at the old inside face, 100 mm within the thicker wall.
         b["partitions"][0]["start"] = {4000, 200};
         return b;
       }(),
       "Partition centerlines must join inside faces and stay inside exterior walls"},
      {south_door(250, false), "Keep openings at least one exterior wall thickness from wall ends"},
      {south_door(300, false), "An opening cannot cross a wall junction"},
      {south_door(301, true), later},
      {west(599), "Keep openings at least one exterior wall thickness from wall ends"},
      {west(600), later},
      {[&] {
         Value b = thick();
         // The north window of the house ends at 2000 + 1200 = 3200, so this one leaves a gap of
         // 40 mm.
         b["openings"].push_back({{"wall", "north"},
                                  {"offset", 3240},
                                  {"width", 600},
                                  {"height", 1200},
                                  {"sill", 900},
                                  {"kind", "window"}});
         return b;
       }(),
       "Openings in a wall need at least 50 mm between clear edges"},
      {[&] {
         Value b = thick();
         // p1 is 100 mm thick around x = 4000, so one face is at 4050 and the cut is 0.5 mm from
         // it.
         b["sections"][0]["position"] = 4050.5;
         return b;
       }(),
       "Move the section at least 1 mm away from wall or opening edges"},
      {[&] {
         Value b = thick();
         // Equal in value to 1, but a floating-point number in JSON, and refused for that.
         b["version"] = 1.0;
         return b;
       }(),
       "Use building version 1"},
      // A paper of the wrong JSON type is a paper that is not one of the sizes.
      {[&] {
         Value b = thick();
         b["sheet"]["paper"] = Value::array({"A4"});
         return b;
       }(),
       later},
      {[&] {
         Value b = thick();
         // The scale is still a valid 50 here, so the message comes from the paper. The valid size
         // name is present as a key, which must not be enough.
         b["sheet"]["paper"] = Value{{"A3", true}};
         return b;
       }(),
       later},
      {[&] {
         Value b = thick();
         b["sheet"]["title"] = "\u5bb6";
         return b;
       }(),
       "Text contains unsupported font characters; use supported letters for this exercise"},
  };
  for (const auto& c : cases) {
    auto out = vok_cad::draw(**cad_, {{"name", "edges"}, {"building", c.building}}, project(),
                             vok_os::sync::CancelToken::never());
    ASSERT_FALSE(out) << c.want;
    EXPECT_TRUE(out.error().message().starts_with("CAD output not changed: "))
        << out.error().message();
    EXPECT_NE(out.error().message().find(c.want), std::string::npos) << out.error().message();
  }
  // One name serves all the cases, so this single check covers them all.
  EXPECT_FALSE(fs::exists(project() / "models" / "edges"));
}

// Goes through the adapter rather than the build and draw functions. The actions are checked by
// position, so their order is part of what is fixed here, and the size is asserted first to keep
// the indexing in range.
TEST_F(CadE2e, AdapterOffersItsActionsAndRefusesOthers) {
  vok_cad::CadTools tools(*cad_);
  const auto actions = tools.actions();
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[2].name, "cad.draw");
  EXPECT_EQ(actions[0].name, "cad.prepare");
  EXPECT_TRUE(actions[0].ask_each_time);
  EXPECT_TRUE(actions[1].auto_eligible);
  const NoBlobs blobs;
  // No project folder is set on this context, which is what the build below is refused for; its
  // name and code are well formed.
  vok_tools::RunCtx ctx(blobs);
  auto unknown = tools.run("cad.export", Value::object(), ctx, vok_os::sync::CancelToken::never());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown action: cad.export");
  auto no_project = tools.run("cad.build", {{"name", "x"}, {"code", "result = None"}}, ctx,
                              vok_os::sync::CancelToken::never());
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().message(), "tool error: Select a project folder first");
}

// The inputs a build and a drawing refuse before any program runs, each with its own words;
// nothing is published for them.
TEST_F(CadE2e, RefusesBadInputsBeforeRunningAnything) {
  const std::string code = "result = None";
  // One byte more than 64 KiB (65536).
  const std::string too_long(65537, '#');
  struct Case {
    Value input;
    std::string want;
  };
  const std::string bounds = "Expected dimensions must be three positive finite numbers in mm";
  const std::string naming = "Use a short name containing letters, numbers, hyphens or underscores";
  // The refusals cover a missing name, a dot in it, 61 characters, and source that is missing,
  // blank or too long. Bounds fail on a zero, on two numbers instead of three, on a number given
  // as text, and on null, which counts as given.
  const Case cases[] = {
      {{{"code", code}}, naming},
      {{{"name", "a.b"}, {"code", code}}, naming},
      {{{"name", std::string(61, 'a')}, {"code", code}}, naming},
      {{{"name", "part"}}, "Provide CAD source up to 64 KiB"},
      {{{"name", "part"}, {"code", " \n\t "}}, "Provide CAD source up to 64 KiB"},
      {{{"name", "part"}, {"code", too_long}}, "Provide CAD source up to 64 KiB"},
      {{{"name", "part"}, {"code", code}, {"expected_bounds", {10, 20, 0}}}, bounds},
      {{{"name", "part"}, {"code", code}, {"expected_bounds", {10, 20}}}, bounds},
      {{{"name", "part"}, {"code", code}, {"expected_bounds", {10, "20", 30}}}, bounds},
      {{{"name", "part"}, {"code", code}, {"expected_bounds", nullptr}}, bounds},
  };
  for (const Case& c : cases) {
    auto out = build(c.input);
    ASSERT_FALSE(out) << c.input.dump();
    // The whole message is compared, without the "CAD output not changed: " prefix that the
    // failures in the other cases carry.
    EXPECT_EQ(out.error().message(), c.want) << c.input.dump();
  }
  // The building is a string that holds JSON text, not an object, and it is not parsed on the
  // caller's behalf.
  auto text_building = vok_cad::draw(**cad_, {{"name", "house"}, {"building", "{}"}}, project(),
                                     vok_os::sync::CancelToken::never());
  ASSERT_FALSE(text_building);
  EXPECT_EQ(text_building.error().message(), "Provide a building version 1 object");
  EXPECT_FALSE(fs::exists(project() / "cad" / "part"));
}

}  // namespace
