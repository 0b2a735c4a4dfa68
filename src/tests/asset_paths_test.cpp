// The asset path rules: frame and worker paths, escaping, the development folder scan and
// the extension script line, from tables of cases.
#include "vok_desktop/assets/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vok_desktop::assets;

TEST(AssetPaths, FramePaths) {
  struct Case {
    const char* path;
    bool valid;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"file-frame.html", true},
           {"a/b/c/view.html", true},
           {".html", true},
           {"vues/é.html", true},
           {"", false},
           {"/abs.html", false},
           {"a//b.html", false},
           {"./a.html", false},
           {"a/../b.html", false},
           {"a/b.html/", false},
           {"a?.html", false},
           {"a#.html", false},
           {"a%20.html", false},
           {"c:.html", false},
           {"a\\b.html", false},
           {"a.htm", false},
           {"a.HTML", false},
       }) {
    EXPECT_EQ(valid_frame_path(c.path), c.valid) << c.path;
  }
  // A NUL byte would end the name the file system sees.
  EXPECT_FALSE(valid_frame_path(std::string_view("a\0b.html", 8)));
  EXPECT_FALSE(plain_pieces(std::string_view("js/a\0.js", 8)));
}

TEST(AssetPaths, WorkerPaths) {
  EXPECT_TRUE(valid_worker_path("w/worker.js"));
  EXPECT_TRUE(valid_worker_path(".js"));
  EXPECT_TRUE(valid_worker_path("ifc-worker.js"));
  // The ending includes its dot, so "worker.mjs" does not count as a .js file.
  EXPECT_FALSE(valid_worker_path("w/worker.mjs"));
  EXPECT_FALSE(valid_worker_path("w/worker.js/"));
  EXPECT_FALSE(valid_worker_path("/w.js"));
  EXPECT_FALSE(valid_worker_path("../w.js"));
}

TEST(AssetPaths, EscapeReplacesEachOnceAndLeavesQuotes) {
  EXPECT_EQ(escape("a<b&c>d \"q\" 'r'"), "a&lt;b&amp;c&gt;d \"q\" 'r'");
  // An ampersand is replaced even where it already begins an entity, so the text shows as it was
  // typed. The "&" that a replacement itself brings in is not escaped again: "<" gives "&lt;", not
  // "&amp;lt;".
  EXPECT_EQ(escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape(""), "");
}

TEST(AssetPaths, ExtensionScriptLines) {
  const std::vector<std::string> extensions{"tools/chart.js", "plain", "a<b.js"};
  // A listed script is labelled with the last piece of its path without ".js", so "tools/chart.js"
  // gives "chart".
  EXPECT_EQ(extension_script_line("tools/chart.js", extensions),
            "    <script type=\"module\" src=\"ext/tools/chart.js\" "
            "data-vok-extension=\"chart\"></script>\n");
  EXPECT_EQ(
      extension_script_line("plain", extensions),
      "    <script type=\"module\" src=\"ext/plain\" data-vok-extension=\"plain\"></script>\n");
  EXPECT_EQ(extension_script_line("a<b.js", extensions),
            "    <script type=\"module\" src=\"ext/a<b.js\" "
            "data-vok-extension=\"a&lt;b\"></script>\n");
  // A script that is not in the list gets a plain line without the data-vok-extension attribute.
  EXPECT_EQ(extension_script_line("other.js", extensions),
            "    <script type=\"module\" src=\"ext/other.js\"></script>\n");
}

TEST(AssetPaths, CollectFilesListsRegularFilesAndSkipsLinks) {
  vok_test::TempDir dir;
  dir.write("web/index.html", "12345");
  dir.write("web/js/app.js", "x");
  dir.write("outside/secret.txt", "s");
  // Both links lead to something real outside the folder, so following either one would add a
  // third entry.
  fs::create_symlink(dir / "outside/secret.txt", dir / "web/link.txt");
  fs::create_directory_symlink(dir / "outside", dir / "web/linked");
  std::vector<FileEntry> entries;
  collect_files(dir / "web", dir / "web", entries);
  // A folder is read in no fixed order, and the checks by index below need one.
  std::sort(entries.begin(), entries.end());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "index.html");
  EXPECT_EQ(entries[0].size, 5u);
  // This is a moment in 2020 in nanoseconds since 1970. A file just written lies after it, while a
  // time kept in seconds or milliseconds would fall far short.
  EXPECT_GT(entries[0].modified_ns, 1'600'000'000'000'000'000u);
  EXPECT_EQ(entries[1].path, "js/app.js");

  std::vector<FileEntry> none;
  // A folder that does not exist adds no entries and raises no exception.
  collect_files(dir / "missing", dir / "missing", none);
  EXPECT_TRUE(none.empty());
}

// A file time past what 64 bits of nanoseconds hold (2^35 s, in the year 3058) is kept whole.
TEST(AssetPaths, CollectFilesKeepsAFileTimePastSixtyFourBitsOfNanoseconds) {
  vok_test::TempDir dir;
  // 2^35 s is about 3.4 × 10^19 ns, above the 1.8 × 10^19 that 64 unsigned bits hold. The 7 ns
  // show that the fraction is added as well.
  const timespec late{.tv_sec = std::int64_t{1} << 35, .tv_nsec = 7};
  const auto keeps_late_times = [&](const fs::path& folder) {
    fs::create_directories(folder);
    vok_test::write_file(folder / "late.js", "x");
    const timespec times[2] = {late, late};
    struct stat st {};
    // The time is read back because a file system may accept the call and store a different time.
    return ::utimensat(AT_FDCWD, (folder / "late.js").c_str(), times, 0) == 0 &&
           ::stat((folder / "late.js").c_str(), &st) == 0 && st.st_mtim.tv_sec == late.tv_sec;
  };
  // Some file systems (ext4) cannot hold such a time; the memory one can.
  fs::path folder = dir / "web";
  const auto other = vok_test::other_file_system(dir);
  bool kept = keeps_late_times(folder);
  if (!kept && other) {
    folder = *other;
    kept = keeps_late_times(folder);
  }
  std::vector<FileEntry> entries;
  if (kept) collect_files(folder, folder, entries);
  // The second folder is not inside the TempDir, so it is removed here, after the scan that needs
  // it and before the skip and the assertion, both of which can leave the test.
  if (other) fs::remove_all(*other);
  if (!kept) GTEST_SKIP() << "no file system here keeps the time";
  ASSERT_EQ(entries.size(), 1u);
  // The cast comes before the multiplication, so the product is formed in the wide type and does
  // not wrap.
  const Nanoseconds expected = static_cast<Nanoseconds>(late.tv_sec) * 1'000'000'000u + 7;
  // The values are compared inside EXPECT_TRUE, and a failure prints the actual time as two 64-bit
  // halves; for the expected time the high half is 1.
  EXPECT_TRUE(entries[0].modified_ns == expected)
      << static_cast<std::uint64_t>(entries[0].modified_ns >> 64) << " "
      << static_cast<std::uint64_t>(entries[0].modified_ns);
}

}  // namespace
