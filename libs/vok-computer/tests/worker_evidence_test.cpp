// The native worker's own rules that need no desktop: how a look writes an element's texts and
// role, how a window picture is fitted to its limit, and the arguments refused before anything
// is queued.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "desktop/evidence.hpp"
#include "desktop/picture.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_core/tree/node.hpp"
#include "drovik_macos/system/desktop_ops.hpp"
#include "vok_computer/desktop/reduzuv.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_computer;
using namespace vok_computer::desktop;

TEST(WorkerEvidence, IdentityTextsAreOneNormalForm) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"  Send\u200b ", "Send"},                   // zero-width space dropped, then trimmed
      {"\u202aAda\u202c", "Ada"},                  // bidirectional embedding dropped
      {"\ufeffNotes\u2069", "Notes"},              // byte-order mark and isolate dropped
      {"New\u00a0chat\u202fnow", "New chat now"},  // no-break spaces are spaces
      {"+49 170 1234567", "+491701234567"},        // a telephone number in digit groups
      {"030 12 34 56 7", "0301234567"},            // without a plus sign
      {"+1 234", "+1 234"},                        // four digits are no number
      {"+49 17a 1234567", "+49 17a 1234567"},      // a letter among the digits
      {"1,234,567", "1,234,567"},                  // grouped by commas, no space
      {"1 234,567", "1234567"},                    // spaces and commas both go
      {"\u2009\u200a", ""},                        // only spaces
  };
  for (const auto& row : rows) EXPECT_EQ(identity_text(row.in), row.out) << row.in;
}

TEST(WorkerEvidence, RolesReadAsWordsAndNamesAreCutByCharacters) {
  EXPECT_EQ(role_text("tabitem"), "tab");
  EXPECT_EQ(role_text("textfield"), "text field");
  EXPECT_EQ(role_text("radiobutton"), "radio button");
  EXPECT_EQ(role_text("cell"), "cell");
  EXPECT_EQ(first_chars(std::string(150, 'a'), 120), std::string(120, 'a'));
  EXPECT_EQ(first_chars("\u00e9t\u00e9", 2), "\u00e9t");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

// A window's identifier is its own accessible id, cleaned; a window without one, or whose id
// holds nothing but white space or control characters, has none.
TEST(WorkerEvidence, AWindowsIdentifierIsItsCleanedAccessibleId) {
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } rows[] = {
      {std::nullopt, std::nullopt},
      {"main-window", "main-window"},
      {"chat\x07\x1b[0m", "chat[0m"},        // control characters removed
      {"a\tb\nc", "a\tb\nc"},                // tab and line feed kept
      {"\x01\x02\x7f\u0085", std::nullopt},  // nothing left after cleaning
      {"  \t ", std::nullopt},               // white space alone is no identifier
      {"", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(window_identifier(row.in), row.out) << row.in.value_or("<none>");
}

// A look refuses a window whose tree was cut short anywhere: an element the depth limit stopped
// at although it has children hides what those children show.
TEST(WorkerEvidence, AnElementWhoseChildrenWereCutShortIsTruncated) {
  drovik_core::AccessibilityNode leaf;
  EXPECT_FALSE(truncated(leaf));
  drovik_core::AccessibilityNode deep;  // the depth limit stopped here; its 3 children unread
  deep.omitted_children = 3;
  EXPECT_TRUE(truncated(deep));
  drovik_core::AccessibilityNode partial;  // something below was not read completely
  partial.children_incomplete = true;
  partial.children.push_back(leaf);
  EXPECT_TRUE(truncated(partial));
  drovik_core::AccessibilityNode whole;
  whole.children.push_back(leaf);
  EXPECT_FALSE(truncated(whole));
}

std::string png_of(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> rgb(std::size_t{width} * height * 3, 200);
  return drovik_macos::desktop_ops::encode_png(rgb, width, height);
}

TEST(WorkerPicture, APictureFillsItsLimitKeepingItsShape) {
  const struct {
    std::uint32_t w, h, limit, fitted_w, fitted_h;
  } rows[] = {
      {640, 480, 1280, 1280, 960},  // enlarged
      {2000, 1000, 1280, 1280, 640},
      {1, 5000, 4096, 1, 4096},  // never below one pixel
      {3, 3, 2, 2, 2},
      {5, 3, 4, 4, 2},  // 2.4 rounds to 2
      {3, 5, 2, 1, 2},  // 1.2 rounds to 1
  };
  for (const auto& r : rows) {
    const Picture p = fitted_size(r.w, r.h, r.limit);
    EXPECT_EQ(p.width, r.fitted_w) << r.w << "x" << r.h;
    EXPECT_EQ(p.height, r.fitted_h) << r.w << "x" << r.h;
  }
  auto fitted = fit_picture(png_of(40, 20), 80);
  ASSERT_TRUE(fitted) << fitted.error();
  EXPECT_EQ(fitted->width, 80u);
  EXPECT_EQ(fitted->height, 40u);
  EXPECT_EQ(drovik_core::parse_png_dimensions(fitted->png), (drovik_core::PngSize{80, 40}));
}

TEST(WorkerPicture, APictureTooLargeOrNotAPngIsRefused) {
  EXPECT_EQ(fit_picture(std::string(67'108'865, 'x'), 1280).error(),
            "Native picture exceeds input limit");
  EXPECT_EQ(fit_picture(std::string(67'108'864, 'x'), 1280).error(),
            "Native picture has invalid or excessive PNG geometry");
  EXPECT_EQ(fit_picture("not a picture", 1280).error(),
            "Native picture has invalid or excessive PNG geometry");
  // A sound header over broken data.
  std::string broken = png_of(4, 4);
  broken.resize(40);
  const auto decoded = fit_picture(broken, 1280);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().starts_with("Native picture decode failed: ")) << decoded.error();
}

// These answers come before anything is queued, so they need no desktop.
TEST(WorkerArguments, KeysScrollsAndPictureLimitsAreCheckedBeforeQueuing) {
  vok_test::TempDir dir;
  auto screen = Reduzuv::start(dir.path());
  const auto text = [](const Answer<void>& r) { return r ? "<queued>" : text_of(r.error()); };
  EXPECT_EQ(text(screen->keys("")), "A key is required");
  EXPECT_EQ(text(screen->keys("cmd+")), "A key is required");
  EXPECT_EQ(text(screen->keys("super+a")), "Unknown key modifier: super");
  EXPECT_EQ(text(screen->keys_in_window("Hyper+a", "w-1")), "Unknown key modifier: Hyper");
  const Frame area{0, 0, 10, 10};
  for (const double amount : {100.5, -100.5, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(text(screen->scroll(area, amount)), "Scroll amount is invalid") << amount;
  EXPECT_EQ(text_of(screen->capture("x", 0).error()),
            "Picture limit must be between 1 and 4096 pixels");
  EXPECT_EQ(text_of(screen->capture("x", 4097).error()),
            "Picture limit must be between 1 and 4096 pixels");
}

}  // namespace
