// Staged uploads: ids, parts written at their offsets and skipped when repeated, the limit of
// one call checked before anything is written, the move into a folder under free names, the
// new project made from the staged folder, a cancel that leaves no file, and the sweep.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "../src/resource/uploads.hpp"
#include "vok_net/base64.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::upload {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kId = "drop-0123456789abcdef01234567";

Value part(std::string path, std::string_view bytes, std::uint64_t offset = 0) {
  return Value{{"path", std::move(path)}, {"offset", offset}, {"data", vok_net::base64(bytes)}};
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string error_of(const Result<Value>& r) {
  return r ? "(answered " + r->dump() + ")" : r.error().message();
}

TEST(Uploads, IdsAreEightToSixtyFourLettersDigitsOrDashes) {
  vok_test::TempDir dir;
  for (const std::string& id : {std::string("abcdefgh"), std::string(64, 'a'), std::string(kId)})
    EXPECT_TRUE(folder(dir.path(), id)) << id;
  for (const std::string& id :
       {std::string("abcdefg"), std::string(65, 'a'), std::string("abcdefgh.x"),
        std::string("abcd/efgh"), std::string("abcd_efgh")})
    EXPECT_EQ(error_of(put(dir.path(), id, Value())),
              "an upload id is 8 to 64 letters, digits or `-`")
        << id;
}

TEST(Uploads, PartsAreWrittenAtTheirOffsetsAndARepeatIsSkipped) {
  vok_test::TempDir dir;
  const fs::path staged = *folder(dir.path(), kId);
  EXPECT_EQ(*put(dir.path(), kId, Value::array()), (Value{{"written", 0}}));
  EXPECT_TRUE(fs::is_directory(staged));

  const std::string first(1000, 'a');
  EXPECT_EQ(*put(dir.path(), kId, Value{part(" docs/a.txt ", first)}), (Value{{"written", 1000}}));
  // The same part at offset 1000 twice: appended once.
  const Value second = Value{part("docs/a.txt", "bbb", 1000)};
  EXPECT_EQ(*put(dir.path(), kId, second), (Value{{"written", 3}}));
  EXPECT_EQ(*put(dir.path(), kId, second), (Value{{"written", 3}}));
  EXPECT_EQ(read(staged / "docs" / "a.txt"), first + "bbb");
  EXPECT_EQ(error_of(put(dir.path(), kId, Value{part("docs/a.txt", "c", 5000)})),
            "`docs/a.txt` has 1003 bytes here, not 5000; send it again from the start");
  // Offset 0 replaces the file.
  ASSERT_TRUE(put(dir.path(), kId, Value{part("docs/a.txt", "new")}));
  EXPECT_EQ(read(staged / "docs" / "a.txt"), "new");

  EXPECT_EQ(error_of(put(dir.path(), kId, Value{part("docs", "x")})), "`docs` is a folder");
  EXPECT_EQ(error_of(put(dir.path(), kId, Value{part("  ", "x")})), "a file needs a path");
  EXPECT_EQ(error_of(put(dir.path(), kId, Value{{"path", "x"}})), "`parts` is a list");
  EXPECT_NE(error_of(put(dir.path(), kId, Value{part("../x", "x")})).find("outside"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(staged.parent_path() / "x"));
  EXPECT_FALSE(put(dir.path(), kId, Value{{{"path", "b"}, {"data", "not base64!"}}}));
}

TEST(Uploads, ACallOverTheLimitWritesNothing) {
  vok_test::TempDir dir;
  const std::string half(kCallBytes / 2, 'x');
  const Value parts{part("one", half), part("two", half + "y")};
  EXPECT_EQ(error_of(put(dir.path(), kId, parts)), "a call carries at most 8388608 bytes");
  EXPECT_FALSE(fs::exists(*folder(dir.path(), kId)));
  EXPECT_EQ(*put(dir.path(), kId, Value{part("one", half), part("two", half)}),
            (Value{{"written", kCallBytes}}));
}

TEST(Uploads, AnAddTakesFreeNamesAndARepeatAnswersTheSame) {
  vok_test::TempDir dir;
  const fs::path target = dir.path() / "project";
  fs::create_directories(target / "notes");
  for (const char* name : {"report.pdf", "report 2.pdf", ".env"})
    std::ofstream(target / name) << "old";
  ASSERT_TRUE(put(dir.path(), kId,
                  Value{part("report.pdf", "new"), part(".env", "K=1"), part("notes/n.md", "#"),
                        part("plain", "p")}));
  const auto added = add(dir.path(), kId, target);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, (Value{{"added", {".env 2", "notes 2", "plain", "report 3.pdf"}},
                           {"as",
                            {{".env", ".env 2"},
                             {"notes", "notes 2"},
                             {"plain", "plain"},
                             {"report.pdf", "report 3.pdf"}}}}));
  EXPECT_EQ(read(target / "report 3.pdf"), "new");
  EXPECT_EQ(read(target / "notes 2" / "n.md"), "#");
  EXPECT_EQ(read(target / "report.pdf"), "old");
  EXPECT_FALSE(fs::exists(*folder(dir.path(), kId)));
  // Again: the same answer, nothing moved.
  EXPECT_EQ(*add(dir.path(), kId, target), *added);
  EXPECT_FALSE(fs::exists(target / "report 4.pdf"));
  // The add ended staging: any part after it, one it moved included, is refused before it is
  // read, and writes nothing.
  const Value cases[] = {
      Value(),
      Value::array(),
      Value{part("report.pdf", "new")},
      Value{part("notes/n.md", "#", 1), part("./plain", "p")},
      Value{part("report.pdf", "new"), part("other.txt", "o")},
      Value{part("../report.pdf", "x")},
      Value{part("report.pdf", std::string(kCallBytes + 1, 'x'))},
      Value{{"path", "x"}},
  };
  for (const Value& parts : cases)
    EXPECT_EQ(error_of(put(dir.path(), kId, parts)),
              "upload `drop-0123456789abcdef01234567` is a project already")
        << parts.dump().substr(0, 200);
  EXPECT_FALSE(fs::exists(*folder(dir.path(), kId)));
  EXPECT_FALSE(fs::exists(target / "other.txt"));
  EXPECT_EQ(read(target / "report 3.pdf"), "new");
  EXPECT_EQ(*add(dir.path(), kId, target), *added);
  EXPECT_EQ(error_of(add(dir.path(), "never-sent", target)),
            "there is no upload `never-sent`; start it again");
}

// An add killed (SIGKILL or SIGTERM) at a random moment and asked again, with the project on
// another file system than the store when this computer has one (/dev/shm): a person's name
// never holds a part of a file, and the repeat moves what is left to the names first chosen,
// so every file is there once and whole.
TEST(Uploads, AnAddKilledAtAnyMomentAndAskedAgainLandsEachFileOnceAndWhole) {
  vok_test::TempDir dir;
  const auto other = vok_test::other_file_system(dir);
  const bool other_fs = other.has_value();
  const fs::path elsewhere = other.value_or(dir.path() / "shm");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 30'000);  // microseconds
  const std::string big(4 << 20, 'x');
  int cut = 0;
  for (int round = 0; round < 12; ++round) {
    const int sig = round % 2 == 0 ? SIGKILL : SIGTERM;
    const int after = moment(random);
    SCOPED_TRACE(fmt::format("round {}: signal {} after {} us", round, sig, after));
    const fs::path target = elsewhere / fmt::format("project-{}", round);
    fs::create_directories(target);
    const std::string id = fmt::format("drop-round-{}", round);
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
      for (std::size_t at = 0; at < big.size(); at += kCallBytes)
        ASSERT_TRUE(put(dir.path(), id,
                        Value{part(name, std::string_view(big).substr(at, kCallBytes), at)}));
    const pid_t child = ::fork();
    if (child == 0) {
      (void)add(dir.path(), id, target);
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(after));
    ::kill(child, sig);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++cut;
    // Whatever the kill left: no person's name holds a part.
    for (const auto& entry : fs::directory_iterator(target)) {
      if (entry.path().filename().string().starts_with(".")) continue;
      EXPECT_EQ(fs::file_size(entry.path()), big.size()) << entry.path();
    }
    const auto again = add(dir.path(), id, target);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)["added"], (Value{"a.bin", "b.bin", "c.bin"}));
    std::vector<std::string> there;
    for (const auto& entry : fs::directory_iterator(target))
      there.push_back(entry.path().filename().string());
    std::ranges::sort(there);
    EXPECT_EQ(there, (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
      EXPECT_EQ(fs::file_size(target / name), big.size()) << name;
    fs::remove_all(target);
  }
  if (other_fs) fs::remove_all(elsewhere);
  // Most rounds kill the add before it is done; a test where none did shows nothing.
  EXPECT_GT(cut, 0);
}

// An add that failed part-way keeps the names it chose for its upload; once that upload is
// cancelled (or its staging folder is gone another way), a new upload under the same key is
// added under names chosen for it, and none of its files is dropped for the old ones.
TEST(Uploads, ANewUploadAfterAFailedAddAndACancelIsAddedItself) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "staging folder removed alone");
    vok_test::TempDir dir;
    const fs::path target = dir.path() / "project";
    const fs::path staged = *folder(dir.path(), kId);
    ASSERT_TRUE(put(dir.path(), kId, Value{part("three.txt", "3")}));
    // An entry no project folder takes ends the add before it moved anything.
    std::ofstream(staged / "a|b.txt") << "x";
    EXPECT_EQ(error_of(add(dir.path(), kId, target)),
              "`a|b.txt`: names cannot hold < > : \" / \\ | ? * or control characters");
    EXPECT_TRUE(fs::exists(staged / "three.txt"));
    if (cancelled) {
      ASSERT_TRUE(cancel(dir.path(), kId));
    } else {
      fs::remove_all(staged);
    }
    ASSERT_TRUE(put(dir.path(), kId, Value{part("four.txt", "4")}));
    const auto added = add(dir.path(), kId, target);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, (Value{{"added", {"four.txt"}}, {"as", {{"four.txt", "four.txt"}}}}));
    EXPECT_EQ(read(target / "four.txt"), "4");
    EXPECT_FALSE(fs::exists(target / "three.txt"));
    EXPECT_FALSE(fs::exists(staged));
    // Done: what stays is the marker alone.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path() / "uploads"))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{std::string(kId) + ".done"});
  }
}

TEST(Uploads, AFinishedFolderIsANewProjectWithAFreeName) {
  vok_test::TempDir dir;
  auto store = vok_store::Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  const fs::path root = store->root();
  for (const char* name : {"Site", "Site 2"})
    ASSERT_TRUE(store->projects().put(vok_core::Project::create(name, "")));
  ASSERT_TRUE(store->projects().put(
      vok_core::Project::create("Site 3", "").with_parent(vok_core::ProjectId::create())));
  ASSERT_TRUE(put(root, kId, Value{part("index.html", "<h1>"), part("css/a.css", "b{}")}));
  EXPECT_EQ(error_of(finish(*store, kId, "  ")), "a project needs a name");
  const auto made = finish(*store, kId, " Site ");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)["name"], "Site 3");
  const std::string id = (*made)["id"];
  const auto project = store->projects().get(id);
  ASSERT_TRUE(project && *project);
  EXPECT_EQ((*project)->name, "Site 3");
  EXPECT_FALSE((*project)->workspace);
  EXPECT_EQ(read(root / "workspaces" / id / "css" / "a.css"), "b{}");
  // Again: the same project, no second one.
  EXPECT_EQ(*finish(*store, kId, "Other"), *made);
  EXPECT_EQ(store->projects().list()->size(), 4U);
  EXPECT_EQ(error_of(add(root, kId, dir.path() / "t")),
            "upload `drop-0123456789abcdef01234567` is a project already");
  EXPECT_EQ(error_of(put(root, kId, Value{part("index.html", "<h1>")})),
            "upload `drop-0123456789abcdef01234567` is a project already");
  EXPECT_EQ(error_of(finish(*store, "never-sent", "X")),
            "there is no upload `never-sent`; start it again");
}

TEST(Uploads, ACancelLeavesNoFileAndTheSweepTakesOldOnes) {
  vok_test::TempDir dir;
  ASSERT_TRUE(put(dir.path(), kId, Value{part("big.bin", std::string(4096, 'z'))}));
  ASSERT_TRUE(cancel(dir.path(), kId));
  EXPECT_TRUE(fs::is_empty(dir.path() / "uploads"));
  EXPECT_TRUE(cancel(dir.path(), "never-sent"));

  // One upload from two days ago, one from now, one in the future.
  ASSERT_TRUE(put(dir.path(), "old-upload", Value{part("a", "a")}));
  ASSERT_TRUE(put(dir.path(), "new-upload", Value{part("a", "a")}));
  ASSERT_TRUE(put(dir.path(), "future-upload", Value{part("a", "a")}));
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(*folder(dir.path(), "old-upload"), now - std::chrono::hours(48));
  fs::last_write_time(*folder(dir.path(), "future-upload"), now + std::chrono::hours(48));
  sweep(dir.path());
  EXPECT_FALSE(fs::exists(*folder(dir.path(), "old-upload")));
  EXPECT_TRUE(fs::exists(*folder(dir.path(), "new-upload")));
  EXPECT_TRUE(fs::exists(*folder(dir.path(), "future-upload")));
  sweep(dir.path() / "nothing-here");
}

}  // namespace
}  // namespace vok_host::upload
