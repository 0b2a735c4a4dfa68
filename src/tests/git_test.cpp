// The Git state's readings of git's own outputs: the branch header and the change records of
// `status --porcelain=v1 --branch -z`, and the counts after their markers.
#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_desktop/git/git.hpp"

namespace vok_desktop::git {
namespace {

using vok_core::json::Value;

TEST(GitState, TheBranchHeaderGivesBranchUpstreamAndCounts) {
  struct Case {
    std::string_view record;
    std::string branch;
    bool detached;
    std::string upstream;
    std::uint64_t ahead, behind;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"## main...origin/main [ahead 2, behind 1]", "main", false, "origin/main", 2, 1},
           {"## main...origin/main [gone]", "main", false, "origin/main", 0, 0},
           {"## main", "main", false, "", 0, 0},
           {"## No commits yet on main", "main", false, "", 0, 0},
           {"## HEAD (no branch)", "HEAD (no branch)", true, "", 0, 0},
           {"## feature/x...origin/feature/x [behind 3]", "feature/x", false, "origin/feature/x", 0,
            3},
           {"## main...origin/main [ahead 99999999999999999999]", "main", false, "origin/main", 0,
            0},
           {"#", "", false, "", 0, 0},
       }) {
    const Branch b = branch_header(k.record);
    EXPECT_EQ(b.branch, k.branch) << k.record;
    EXPECT_EQ(b.detached, k.detached) << k.record;
    EXPECT_EQ(b.upstream, k.upstream) << k.record;
    EXPECT_EQ(b.ahead, k.ahead) << k.record;
    EXPECT_EQ(b.behind, k.behind) << k.record;
  }
  EXPECT_EQ(count_marker("x ahead 18446744073709551615", "ahead "), 18446744073709551615u);
  EXPECT_EQ(count_marker("x ahead 18446744073709551616", "ahead "), 0u);
  EXPECT_EQ(count_marker("x ahead ", "ahead "), 0u);
}

TEST(GitState, ChangeRecordsGiveKindsAndConflicts) {
  bool conflicted = true;
  const Value files = changes({"R  new.txt", "old.txt", " M a.txt", "?? b.txt", "AM c.txt",
                               "AD d.txt", "M  e.txt", "C  f.txt", "f-source.txt", "x", ""},
                              conflicted);
  EXPECT_FALSE(conflicted);
  EXPECT_EQ(files.dump(),
            R"([{"path":"new.txt","index":"R","worktree":" ","kind":"renamed","staged":true},)"
            R"({"path":"a.txt","index":" ","worktree":"M","kind":"modified","staged":false},)"
            R"({"path":"b.txt","index":"?","worktree":"?","kind":"untracked","staged":false},)"
            R"({"path":"c.txt","index":"A","worktree":"M","kind":"added","staged":true},)"
            R"({"path":"d.txt","index":"A","worktree":"D","kind":"deleted","staged":true},)"
            R"({"path":"e.txt","index":"M","worktree":" ","kind":"modified","staged":true},)"
            R"({"path":"f.txt","index":"C","worktree":" ","kind":"modified","staged":true}])");
  for (std::string pair : {"AA", "AU", "DD", "DU", "UA", "UD", "UU"}) {
    const Value one = changes({pair + " x.txt"}, conflicted);
    EXPECT_TRUE(conflicted) << pair;
    EXPECT_EQ(one[0]["kind"], "conflict") << pair;
  }
}

}  // namespace
}  // namespace vok_desktop::git
