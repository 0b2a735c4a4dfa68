// The path data check, from one table of path texts.
#include <gtest/gtest.h>

#include "vok_design/model/path_data.hpp"

namespace {

using vok_design::model::path_has_arc;
using vok_design::model::valid_path;

// Runs path texts through valid_path, for syntax, coordinate range, segment count and text length,
// and through path_has_arc, for arcs that valid_path refuses.
std::string segments(int n) {
  std::string out = "M0 0";
  for (int i = 1; i < n; ++i) out += " L1 1";
  return out;
}

TEST(DesignPathData, Table) {
  struct Case {
    std::string data;
    bool valid;
  };
  // The range applies to computed points as well: 900000 moved by l200000 ends at 1100000 and
  // fails. S reflects the last control point about the current point, so control 900000 at 900000
  // gives 900000, while control -900000 gives 2 * 900000 + 900000 = 2700000. The move counts as a
  // segment, so segments(4'096) has 4,095 lines.
  const Case cases[] = {
      {"M0 0L10 10", true},
      {"m0 0 l10 10z", true},
      {"M0,0 10,10", true},
      {"M-.5.5 1e3,2E-2", true},
      {"M0 0 Q5 5 10 0 T20 0 S30 10 40 0 H50 V60 C1 2 3 4 5 6 Z", true},
      {"", false},
      {"   ", false},
      {"L10 10", false},
      {"M0 0 A5 5 0 0 1 10 10", false},
      {"M1000000 0", true},
      {"M1000001 0", false},
      {"M-1000000 0", true},
      {"M0 -0", false},
      {"M900000 0 l200000 0", false},
      {"M0 0 C900000 0 900000 0 900000 0 S0 0 0 0", true},
      {"M0 0 C0 0 -900000 0 900000 0 S0 0 0 0", false},
      {"M0 0 L1e400 0", false},
      {"M0 0 L10", false},
      {"M0 0 X", false},
      {"M0 0,", false},
      {segments(4'096), true},
      {segments(4'097), false},
      {"M0 0" + std::string(65'536 - 4, ' '), true},
      {"M0 0" + std::string(65'537 - 4, ' '), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_path(c.data), c.valid) << c.data.substr(0, 80);
}

TEST(DesignPathData, ArcsBeforeTheFirstError) {
  EXPECT_TRUE(path_has_arc("M0 0 A5 5 0 0 1 10 10"));
  // Reading stops at the first error, so the later X does not hide this arc, while an X in front
  // does.
  EXPECT_TRUE(path_has_arc("M0 0 L10 10 A5 5 0 0 1 10 10 X"));
  EXPECT_FALSE(path_has_arc("M0 0 X A5 5 0 0 1 10 10"));
  EXPECT_FALSE(path_has_arc("M0 0 L10 10"));
}

}  // namespace
