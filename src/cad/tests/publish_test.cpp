// Crash-safe publication: the checks record re-verified against the published bytes, new
// revisions beside the old ones, a process killed with SIGKILL at each step of a publication
// and the next recovery, and the refusals of a recovery that finds something changed.
#include "vok_cad/publish.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_cad::publish::commit;
using vok_cad::publish::Project;
using vok_cad::publish::recover;

// A stage as the export program leaves it: name.py, name.step, name.stl, name.json.
void stage_model(const fs::path& stage, const std::string& name, std::string units = "mm",
                 bool good_digest = true) {
  // The text is 19 characters, so 61 zero bytes bring it to the 80-byte header of a binary STL,
  // and the last four are a triangle count of 0. The header says mm whatever `units` is, so a
  // stage made with "cm" has a checks record that disagrees with its own preview.
  const std::string stl = "VOK_CAD_V1 UNITS=mm" + std::string(61, '\0') + std::string(4, '\0');
  vok_test::write_file(stage / (name + ".py"), "result = None\n");
  vok_test::write_file(stage / (name + ".step"), "ISO-10303-21;\n");
  vok_test::write_file(stage / (name + ".stl"), stl);
  // The numbers agree with each other (1 x 2 x 3 gives the volume 6). The digest is taken from the
  // very bytes written above; the bad one still has 64 digits, so it fails as a mismatch and not
  // by its length.
  nlohmann::ordered_json checks = {
      {"format", "vok.cad.v1"},
      {"units", units},
      {"parameters", {{"w", 1}}},
      {"bounds", {1.0, 2.0, 3.0}},
      {"valid", true},
      {"solids", 1},
      {"volume", 6.0},
      {"preview_sha256", good_digest ? vok_core::hash::sha256_hex(stl) : std::string(64, '0')}};
  vok_test::write_file(stage / (name + ".json"), checks.dump(2));
}

// The three folders a publication works between, with a good "bracket" stage already in place.
// `tmp` must stay the first member, because the paths below are initialised from it in declaration
// order.
struct Fixture {
  vok_test::TempDir tmp;
  fs::path store = tmp / "exec";
  fs::path project = tmp / "project";
  fs::path stage = tmp / "stage";
  Fixture() {
    fs::create_directories(store);
    fs::create_directories(project);
    fs::create_directories(stage);
    stage_model(stage, "bracket");
  }
  // The names in the model's output folder, sorted because a directory is listed in no fixed
  // order. Hidden names count too, so a pending stage shows up here beside the finished revisions.
  std::vector<std::string> revisions() const {
    std::vector<std::string> out;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception, so an empty result means "no folder" as well as "nothing in it".
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(project / "models" / "bracket", ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(CadPublish, TwoBuildsGiveTwoRevisionsAndTheFirstStays) {
  Fixture f;
  auto project = Project::open(f.project);
  ASSERT_TRUE(project);
  auto first = commit(f.store, *project, "bracket", f.stage);
  ASSERT_TRUE(first) << first.error().message();
  const std::string rev = first->output->at("revision").get<std::string>();
  EXPECT_EQ(rev.size(), 32u);
  EXPECT_EQ(first->output->at("preview"), "models/bracket/" + rev + "/bracket.stl");
  EXPECT_EQ(first->output->at("files").size(), 4u);
  EXPECT_EQ(first->produced.size(), 4u);
  const fs::path kept = f.project / "models" / "bracket" / rev / "bracket.stl";
  const std::string before = vok_test::read_file(kept);
  EXPECT_EQ(vok_test::mode_of(kept), 0600);
  // The same stage is published again unchanged: a commit leaves its input in place, and the
  // revision name cannot follow from the content alone.
  auto second = commit(f.store, *project, "bracket", f.stage);
  ASSERT_TRUE(second);
  EXPECT_NE(second->output->at("revision"), first->output->at("revision"));
  EXPECT_EQ(f.revisions().size(), 2u);
  EXPECT_EQ(vok_test::read_file(kept), before);
  // The pending record lives only as long as the publication; one left behind would be taken for
  // an interrupted run by the next recovery.
  EXPECT_FALSE(fs::exists(f.store / "cad-pending.json"));
}

TEST(CadPublish, ChecksRecordIsVerifiedBeforeAnythingIsMade) {
  struct Case {
    std::string units;
    bool digest;
  };
  // Each case breaks one thing only: first the units with a right digest, then the digest with
  // right units. Both must end in the same message.
  for (const Case& c : {Case{"cm", true}, Case{"mm", false}}) {
    Fixture f;
    // Overwrites the good stage the fixture made.
    stage_model(f.stage, "bracket", c.units, c.digest);
    auto project = Project::open(f.project);
    ASSERT_TRUE(project);
    auto out = commit(f.store, *project, "bracket", f.stage);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "CAD output failed validation");
    // Not even the parent folder exists, which shows that the record is checked before the first
    // folder is made in the project.
    EXPECT_FALSE(fs::exists(f.project / "models"));
  }
  Fixture f;
  // The rest of this stage is good; a single empty file is refused by the size check, which names
  // the file.
  vok_test::write_file(f.stage / "bracket.py", "");
  auto project = Project::open(f.project);
  ASSERT_TRUE(project);
  EXPECT_EQ(commit(f.store, *project, "bracket", f.stage).error().message(),
            "Invalid CAD output size: bracket.py");
}

TEST(CadPublish, ExclusiveRenameRefusesAnExistingTarget) {
  vok_test::TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  // The file makes a replaced or merged target visible afterwards.
  vok_test::write_file(tmp / "b" / "keep", "k");
  auto dir = vok_cad::storage::Directory::root(tmp.path(), false);
  ASSERT_TRUE(dir);
  // Both names are relative to the open directory, not to the working directory.
  auto moved = vok_cad::publish::rename_exclusive(dir->fd(), "a", "b");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(fs::exists(tmp / "a"));
  EXPECT_EQ(vok_test::read_file(tmp / "b" / "keep"), "k");
}

// Runs a publication in a child process that kills itself with `signal` at `at` (a stop of
// the program, SIGTERM, is no cancel: it leaves what SIGKILL leaves).
void killed_at(const Fixture& f, const std::string& at, int signal = SIGKILL) {
  // The child gets its own copy of the fixture's paths and works on the same folders, so what it
  // leaves on disk is what the parent then examines.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto project = Project::open(f.project);
    // Both exits, 3 here and 4 after a commit that ran to its end, are normal ends and fail the
    // WIFSIGNALED check below. A step name that never comes up is therefore reported, not passed
    // over. `_exit` also keeps the child from running the parent's destructors and exit handlers.
    if (!project) ::_exit(3);
    (void)commit(f.store, *project, "bracket", f.stage, [&](std::string_view step) {
      // A process that signals itself gets the signal before `kill` returns, so nothing of the
      // publication after this step runs.
      if (step == at) ::kill(::getpid(), signal);
    });
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << at;
  // The exact signal is compared, so that a crash of the child does not pass for the intended
  // kill.
  ASSERT_EQ(WTERMSIG(status), signal);
}

TEST(CadPublish, KilledAfterTwoStagedFilesLeavesNoRevisionAndRecovers) {
  Fixture f;
  killed_at(f, "staged bracket.step");
  ASSERT_TRUE(fs::exists(f.store / "cad-pending.json"));
  const auto left = f.revisions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".vok-cad-pending-"));  // never under a final name
  ASSERT_TRUE(recover(f.store));
  // Recovery took the half-filled stage away together with its record; the commit below then shows
  // that the project can be published to again from the same input.
  EXPECT_TRUE(f.revisions().empty());
  EXPECT_FALSE(fs::exists(f.store / "cad-pending.json"));
  auto project = Project::open(f.project);
  ASSERT_TRUE(project);
  ASSERT_TRUE(commit(f.store, *project, "bracket", f.stage));
  EXPECT_EQ(f.revisions().size(), 1u);
}

TEST(CadPublish, StoppedWithSigtermMidwayRecoversAsAfterAKill) {
  Fixture f;
  // No handler is installed, so the default action ends the child without any cleanup, and
  // recovery finds the same kind of leftovers as after SIGKILL.
  killed_at(f, "staged bracket.stl", SIGTERM);
  ASSERT_EQ(f.revisions().size(), 1u);
  EXPECT_TRUE(f.revisions()[0].starts_with(".vok-cad-pending-"));
  ASSERT_TRUE(recover(f.store));
  EXPECT_TRUE(f.revisions().empty());
}

TEST(CadPublish, KilledAfterTheRenameKeepsTheRevision) {
  Fixture f;
  // This step lies after the rename to the final name and before the record is deleted. The
  // revision is complete by then, so recovery has only the record to clear.
  killed_at(f, "moved");
  ASSERT_TRUE(fs::exists(f.store / "cad-pending.json"));
  const auto left = f.revisions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].size(), 32u);
  ASSERT_TRUE(recover(f.store));
  EXPECT_EQ(f.revisions(), left);
  EXPECT_FALSE(fs::exists(f.store / "cad-pending.json"));
}

TEST(CadPublish, RecoveryKeepsAStageWithForeignFiles) {
  Fixture f;
  killed_at(f, "staged bracket.py");
  // The only entry is the pending stage, as the child died before the rename.
  const auto stage = f.project / "models" / "bracket" / f.revisions()[0];
  vok_test::write_file(stage / "other.txt", "x");
  auto recovered = recover(f.store);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message(),
            "The interrupted CAD folder contains other files; keep it for review");
  EXPECT_TRUE(fs::exists(stage / "other.txt"));
  // The record stays with the refused folder, so the interruption is not forgotten.
  EXPECT_TRUE(fs::exists(f.store / "cad-pending.json"));
}

TEST(CadPublish, RecoveryRefusesAMalformedRevision) {
  Fixture f;
  killed_at(f, "recorded");
  auto text = vok_test::read_file(f.store / "cad-pending.json");
  auto record = nlohmann::ordered_json::parse(text);
  // One character short of the 32 a revision has; the rest of the record is as the killed
  // publication wrote it.
  record["revision"] = std::string(31, 'a');
  vok_test::write_file(f.store / "cad-pending.json", record.dump());
  EXPECT_EQ(recover(f.store).error().message(), "Invalid CAD revision");
}

// A drawing set: the PDF must be one, its digest the record's, its pages 6 to 9.
TEST(CadPublish, DrawingsAreVerifiedAgainstTheirPdf) {
  struct Case {
    std::string pdf;
    // Kept as JSON and not as an int, so that a case can tell the integer 7 from the
    // floating-point 7.0, which is refused.
    nlohmann::ordered_json pages;
    std::string want;  // empty: published
  };
  const Case cases[] = {{"%PDF-1.4 sheets", 7, ""},
                        {"%PDF-1.4 sheets", 9, ""},
                        {"PDF-1.4 sheets", 7, "Drawing output failed validation"},
                        {"%PDF-1.4 sheets", 10, "Drawing output failed validation"},
                        {"%PDF-1.4 sheets", 5, "Drawing output failed validation"},
                        {"%PDF-1.4 sheets", 7.0, "Drawing output failed validation"}};
  for (const auto& c : cases) {
    Fixture f;
    // For drawings name.json is the source, so the checks record goes into name.checks.json,
    // unlike a model's.
    vok_test::write_file(f.stage / "house.json", R"({"version": 1})");
    vok_test::write_file(f.stage / "house.pdf", c.pdf);
    // The digest is computed from each case's own bytes and so is right in all of them; the
    // failing cases fail by the missing "%" or by the page count alone.
    const nlohmann::ordered_json checks = {{"format", "vok.drawings.v1"},
                                           {"units", "mm"},
                                           {"valid", true},
                                           {"pages", c.pages},
                                           {"pdf_sha256", vok_core::hash::sha256_hex(c.pdf)}};
    vok_test::write_file(f.stage / "house.checks.json", checks.dump(2));
    auto project = Project::open(f.project);
    ASSERT_TRUE(project);
    auto out = vok_cad::publish::commit_drawings(f.store, *project, "house", f.stage);
    if (c.want.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      const std::string rev = out->output->at("revision");
      EXPECT_EQ(out->output->at("preview"), "models/house/" + rev + "/house.pdf");
      EXPECT_EQ(out->output->at("source"), "models/house/" + rev + "/house.json");
      EXPECT_EQ(out->output->at("checks"), checks);
    } else {
      ASSERT_FALSE(out) << c.pdf << " " << c.pages.dump();
      EXPECT_EQ(out.error().message(), c.want);
      EXPECT_FALSE(fs::exists(f.project / "models"));
    }
  }
}

// The output folder replaced between the staged files and the rename: the publication stops,
// its record stays, and recovery refuses to touch what is no longer the recorded folder.
TEST(CadPublish, AReplacedOutputFolderStopsThePublication) {
  Fixture f;
  auto project = Project::open(f.project);
  ASSERT_TRUE(project);
  const fs::path output = f.project / "models" / "bracket";
  // The hook runs once the last file is staged, just before the rename.
  auto out = commit(f.store, *project, "bracket", f.stage, [&](std::string_view step) {
    if (step != "staged bracket.json") return;
    // The old folder moves away with the stage inside it, and a new empty one takes its path. The
    // path alone looks unchanged, so only the folder's identity can give the exchange away.
    fs::rename(output, f.project / "models" / "moved");
    fs::create_directories(output);
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "The CAD output folder changed");
  // Nothing was published into the replacement.
  EXPECT_TRUE(fs::is_empty(output));
  EXPECT_TRUE(fs::exists(f.store / "cad-pending.json"));
  EXPECT_EQ(recover(f.store).error().message(), "The interrupted CAD output folder changed");
}

TEST(CadPublish, RecoveryRefusesAnOversizedRecordAndALinkInTheStage) {
  {
    Fixture f;
    // One byte more than 16 KiB (16 x 1024 = 16384).
    vok_test::write_file(f.store / "cad-pending.json", std::string(16385, ' '));
    EXPECT_EQ(recover(f.store).error().message(), "Invalid CAD pending record");
  }
  Fixture f;
  killed_at(f, "recorded");
  const auto stage = f.project / "models" / "bracket" / f.revisions()[0];
  // At this step no file is staged yet, so the name is free. The link bears a name recovery
  // expects there, so it is refused for its type and not as a foreign file.
  fs::create_symlink(f.stage / "bracket.py", stage / "bracket.py");
  EXPECT_EQ(recover(f.store).error().message(), "Interrupted CAD output is not a regular file");
  EXPECT_TRUE(fs::exists(f.stage / "bracket.py"));
}

// The pending record is read as exactly its form: "kind" one of the two kinds, each identity
// two numbers, every key present (others ignored). Each case edits the record a publication
// killed at a step left; recovery then settles it, or fails with the reader's error and leaves
// the record and the folders as they were, on both of its roads (the stage still there after
// "recorded", the revision in place after "moved"). A record that is no file is the read's
// own refusal.
TEST(CadPublish, RecoveryReadsOnlyThePendingForm) {
  using Record = nlohmann::ordered_json;
  struct Case {
    std::string at;
    std::function<void(Record&)> edit;
    std::string want;  // empty: settled
  };
  // The kind "drawings" on a model's record shows how the two roads differ: with the stage still
  // there the file list must fit the kind, while with the revision already in place the record is
  // simply settled.
  const Case cases[] = {
      {"moved", [](Record& r) { r["kind"] = "other"; },
       "unknown variant `other`, expected `model` or `drawings`"},
      {"recorded", [](Record& r) { r["kind"] = "other"; },
       "unknown variant `other`, expected `model` or `drawings`"},
      {"moved", [](Record& r) { r["kind"] = 1; },
       "invalid type: integer `1`, expected string or map"},
      {"moved", [](Record& r) { r["root"].push_back(0); },
       "invalid length 3, expected a tuple of size 2"},
      {"recorded", [](Record& r) { r["parent"].erase(1); },
       "invalid length 1, expected a tuple of size 2"},
      {"moved", [](Record& r) { r["directory"] = "x"; },
       "invalid type: string \"x\", expected a sequence"},
      {"moved", [](Record& r) { r.erase("kind"); }, "missing field `kind`"},
      {"recorded", [](Record& r) { r["kind"] = "drawings"; }, "Invalid CAD pending file list"},
      {"moved", [](Record& r) { r["kind"] = "drawings"; }, ""},
      {"moved", [](Record& r) { r["note"] = 1; }, ""},
      {"recorded", [](Record& r) { r["note"] = 1; }, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    killed_at(f, c.at);
    const fs::path record = f.store / "cad-pending.json";
    // The ordered JSON type keeps the keys in their order, so the rewritten record differs from
    // the original only by the edit.
    auto edited = Record::parse(vok_test::read_file(record));
    c.edit(edited);
    vok_test::write_file(record, edited.dump());
    const auto before = f.revisions();
    ASSERT_EQ(before.size(), 1u);
    const auto recovered = recover(f.store);
    // Success is mapped to the empty string, so one comparison covers both the settled and the
    // refused cases.
    EXPECT_EQ(recovered ? std::string() : recovered.error().message(), c.want)
        << c.at << " " << edited.dump();
    if (c.want.empty()) {
      EXPECT_FALSE(fs::exists(record));
      // Settling means keeping the revision after "moved" and removing the stage after "recorded".
      EXPECT_EQ(f.revisions(), c.at == "moved" ? before : std::vector<std::string>{});
    } else {
      // Compared byte for byte: a refused record must not be rewritten.
      EXPECT_EQ(vok_test::read_file(record), edited.dump());
      EXPECT_EQ(f.revisions(), before);
    }
  }
  Fixture f;
  // A folder in the record's place is neither read as "no record" nor removed.
  fs::create_directories(f.store / "cad-pending.json");
  EXPECT_EQ(recover(f.store).error().message(), "Invalid CAD storage file");
  EXPECT_TRUE(fs::is_directory(f.store / "cad-pending.json"));
}

}  // namespace
