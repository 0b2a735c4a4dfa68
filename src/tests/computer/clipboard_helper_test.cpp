// The computer's clipboard beside the built program: the build puts the packaged clipboard
// helper next to vok-desktop, where the computer service looks for it (beside the running
// executable, which this test's is too), and a clipboard operation goes through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "desktop.hpp"
#include "drovik_core/adapter/requests.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"

namespace {

TEST(ClipboardHelper, BesideTheProgramItSetsAndReadsTheClipboard) {
  EXPECT_TRUE(std::filesystem::is_regular_file(vok_test::beside_test("vok-desktop")));
  EXPECT_TRUE(std::filesystem::is_regular_file(vok_test::beside_test("drovik-macos-helper")));
  vok_test::EnvGuard env;
  env.unset("DROVIK_MACOS_HELPER_PATH");  // found by its place alone
  auto& platform = drovik_test::Desktop::get().platform();
  const std::string text = "beside vok-desktop";
  auto set = platform.set_clipboard_content({drovik_core::ClipboardText{text}},
                                            drovik_test::deadline_ms(5000));
  ASSERT_TRUE(set) << set.error().message();
  auto got = platform.get_clipboard_content(drovik_core::ClipboardKind::text,
                                            drovik_test::deadline_ms(5000));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const auto* read = std::get_if<drovik_core::ClipboardText>(&(*got)->value);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->text, text);
}

}  // namespace
